// The frame of every REST request: target, query string, JSON body and checked headers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"
#include "util/http_header.h"

namespace morvane::api {

// What a request needs of the client's configuration. The Python layer fills it from
// `ClientConfig`: the endpoint's scheme and authority (host and optional port; its path and
// query are never used), the user agent and the optional API key.
struct RequestContext {
  std::string scheme;
  std::string authority;
  std::string user_agent;
  std::optional<std::string> api_key;
};

enum class Method { Get, Post, Delete, Patch };

// "GET", "POST", "DELETE", "PATCH".
std::string_view method_name(Method m);

struct Header {
  std::string name;  // lower case
  std::string value;
};

// A built request, ready for HttpAgent::send.
struct Request {
  Method method = Method::Get;
  std::string origin;  // scheme "://" authority
  std::string target;  // path and query exactly as they go on the request line
  std::vector<Header> headers;  // in sending order
  std::string body;             // empty for requests without a body

  std::string url() const { return origin + target; }
  // Value of the first header with this (lower-case) name, or nullptr.
  const std::string* header(std::string_view name) const;
};

// Why a request could not be built. Only diagnostics read `detail`; callers report the failure
// as "error building request".
struct BuildError {
  std::string detail;
};

// Text to text, iterated in ascending byte order of the keys.
using StringMap = std::map<std::string, std::string>;

// Forms a request path from fixed pieces and path values. A value keeps its bytes (raw UTF-8
// and "@" included) except that "%", "/", "?" and "#" are percent-encoded, so that a value can
// neither add segments nor start the query or a fragment. A value that is "." or "..", or that
// holds a byte a URI path cannot carry (controls, space, DEL, "<", ">", "`"), makes the path
// unbuildable.
class PathBuilder {
 public:
  explicit PathBuilder(std::string_view fixed) : path_(fixed) {}
  PathBuilder& fixed(std::string_view piece);
  PathBuilder& value(std::string_view v);
  Expected<std::string, BuildError> finish() &&;

 private:
  std::string path_;
  std::optional<BuildError> error_;
};

// A query record written in field order. An absent field writes nothing; keys and texts are
// percent-encoded (see percent_encode_query) and numbers written in decimal.
class QueryString {
 public:
  QueryString& text(std::string_view key, const std::optional<std::string>& value);
  QueryString& number(std::string_view key, std::optional<uint64_t> value);
  // The pairs joined by "&", without the leading "?".
  const std::string& str() const { return text_; }

 private:
  void key(std::string_view k);
  std::string text_;
};

// Query-value encoding: ASCII letters, digits and "-", ".", "_", "*" unchanged, space as "+",
// every other byte as "%" and two uppercase hexadecimal digits.
std::string percent_encode_query(std::string_view s);

// A compact JSON object written member by member in call order. Optional members that are
// absent, and maps that are empty, write nothing; with no member written the text is "{}".
class JsonBody {
 public:
  JsonBody& text(std::string_view key, std::string_view value);
  JsonBody& optional_text(std::string_view key, const std::optional<std::string>& value);
  JsonBody& boolean(std::string_view key, bool value);
  JsonBody& string_map(std::string_view key, const StringMap& map);
  std::string finish() &&;

 private:
  void member(std::string_view key);
  std::string text_ = "{";
};

// `map` as one compact JSON object, members in key order; "{}" when empty.
std::string json_object_text(const StringMap& map);

// Builds one request: the endpoint's scheme and authority, then `path` (from PathBuilder) and,
// when `query` is given, "?" and the query text (the "?" also when the query is empty). Headers,
// in order: user-agent; authorization "Bearer <key>" when the context holds a key (without one
// the warning "no API key provided" is logged and no authorization is sent); and with a body,
// content-type "application/json" and content-length. Fails when the endpoint has no usable
// scheme or authority, or a header value is not allowed.
Expected<Request, BuildError> build_catalog_request(const RequestContext& ctx, Method method,
                                                    Expected<std::string, BuildError> path,
                                                    const QueryString* query = nullptr,
                                                    std::optional<std::string> body = std::nullopt);

}  // namespace morvane::api
