// The frame of every REST request: target, query string, JSON body and checked headers.
#include "api/request.h"

#include <charconv>

#include "json/writer.h"
#include "log/log.h"

namespace morvane::api {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// Writes the high nibble, then the low one, in upper-case hex; '/' (0x2F) becomes "%2F".
void append_percent(std::string& out, unsigned char c) {
  out += '%';
  out += kUpperHex[c >> 4];
  out += kUpperHex[c & 0xF];
}

// Bytes that a path value cannot carry even percent-free: the request line would be malformed
// or the server would read the target differently.
bool forbidden_in_path(unsigned char c) {
  // Rejects control bytes, space, DEL and the three listed marks; bytes from 0x80 upward pass.
  return c < 0x20 || c == ' ' || c == 0x7F || c == '<' || c == '>' || c == '`';
}

bool is_valid_scheme(std::string_view s) { return s == "http" || s == "https"; }

// host[:port] as the configuration gives it; user information is never accepted because libcurl
// would turn it into credentials.
bool is_valid_authority(std::string_view a) {
  // An empty authority cannot address a request.
  if (a.empty()) return false;
  for (unsigned char c : a) {
    // Control bytes, space, DEL and every non-ASCII byte are refused.
    if (c <= 0x20 || c >= 0x7F) return false;
    switch (c) {
      // These would end the authority early, bring in user information or put marks into the
      // request line.
      case '/': case '?': case '#': case '@': case '\\': case '"': case '<': case '>':
      case '`': case '{': case '}': case '|': case '^':
        return false;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

std::string_view method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Delete: return "DELETE";
    case Method::Patch: return "PATCH";
  }
  // Reached only for a value outside the four cases, which falls back to "GET".
  return "GET";
}

// Returns the first header whose name matches byte for byte, so the comparison is case-sensitive;
// nullptr when there is none.
const std::string* Request::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (h.name == name) return &h.value;
  }
  return nullptr;
}

// Fixed pieces are appended unchecked, even after an error has been recorded.
PathBuilder& PathBuilder::fixed(std::string_view piece) {
  path_ += piece;
  return *this;
}

PathBuilder& PathBuilder::value(std::string_view v) {
  // The first error wins; later values are ignored, and finish reports that error.
  if (error_) return *this;
  // Dot segments are refused because they would be read as steps within the path rather than as a
  // name.
  if (v == "." || v == "..") {
    error_ = BuildError{"a path value may not be a dot segment"};
    return *this;
  }
  for (unsigned char c : v) {
    if (forbidden_in_path(c)) {
      error_ = BuildError{"a path value holds a character that a URI path cannot carry"};
      return *this;
    }
    // These four are percent-encoded so the value stays a single segment; "a/b" becomes "a%2Fb".
    if (c == '%' || c == '/' || c == '?' || c == '#') {
      append_percent(path_, c);
    } else {
      path_ += static_cast<char>(c);
    }
  }
  return *this;
}

Expected<std::string, BuildError> PathBuilder::finish() && {
  if (error_) return unexpected(std::move(*error_));
  return std::move(path_);
}

// Letters, digits and "-._*" stay as they are, a space becomes '+', and every other byte is
// percent-encoded; "a b&c" gives "a+b%26c".
std::string percent_encode_query(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '*';
    if (keep) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      append_percent(out, c);
    }
  }
  return out;
}

void QueryString::key(std::string_view k) {
  // '&' goes only before the second and later keys.
  if (!text_.empty()) text_ += '&';
  text_ += percent_encode_query(k);
  text_ += '=';
}

QueryString& QueryString::text(std::string_view k, const std::optional<std::string>& value) {
  if (value) {
    key(k);
    text_ += percent_encode_query(*value);
  }
  return *this;
}

QueryString& QueryString::number(std::string_view k, std::optional<uint64_t> value) {
  if (value) {
    key(k);
    char buf[24];
    // Twenty digits is the most a uint64_t needs, so the 24-byte buffer always fits.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *value);
    text_.append(buf, end);
  }
  return *this;
}

void JsonBody::member(std::string_view key) {
  // A comma goes before each member except the first: only once a member has been written has the
  // text grown past its single opening character.
  if (text_.size() > 1) text_ += ',';
  json::append_string(text_, key);
  text_ += ':';
}

JsonBody& JsonBody::text(std::string_view key, std::string_view value) {
  member(key);
  json::append_string(text_, value);
  return *this;
}

JsonBody& JsonBody::optional_text(std::string_view key, const std::optional<std::string>& value) {
  if (value) text(key, *value);
  return *this;
}

JsonBody& JsonBody::boolean(std::string_view key, bool value) {
  member(key);
  text_ += value ? "true" : "false";
  return *this;
}

JsonBody& JsonBody::string_map(std::string_view key, const StringMap& map) {
  // An empty map writes no member at all, not an empty object.
  if (map.empty()) return *this;
  member(key);
  text_ += json_object_text(map);
  return *this;
}

std::string JsonBody::finish() && {
  text_ += '}';
  return std::move(text_);
}

std::string json_object_text(const StringMap& map) {
  json::Writer w;
  w.begin_object();
  for (const auto& [k, v] : map) w.key(k).string(v);
  w.end_object();
  return std::move(w).take();
}

Expected<Request, BuildError> build_catalog_request(const RequestContext& ctx, Method method,
                                                    Expected<std::string, BuildError> path,
                                                    const QueryString* query,
                                                    std::optional<std::string> body) {
  // The target and the endpoint come first: a request that cannot be addressed logs nothing.
  if (!path) return unexpected(std::move(path).error());
  // The scheme must be exactly "http" or "https".
  if (!is_valid_scheme(ctx.scheme) || !is_valid_authority(ctx.authority)) {
    return unexpected(BuildError{"the API endpoint has no usable scheme and authority"});
  }

  Request req;
  req.method = method;
  req.origin = ctx.scheme + "://" + ctx.authority;
  req.target = std::move(path).value();
  if (query) {
    req.target += '?';
    req.target += query->str();
  }

  // Only the first bad header value is recorded, but every header is still added; the request is
  // returned only when none was refused.
  std::optional<BuildError> header_error;
  auto add = [&](std::string name, std::string value) {
    if (!header_error && !is_valid_header_value(value)) {
      header_error = BuildError{"the value of header " + name + " is not allowed"};
    }
    req.headers.push_back(Header{std::move(name), std::move(value)});
  };

  add("user-agent", ctx.user_agent);
  if (ctx.api_key) {
    add("authorization", "Bearer " + *ctx.api_key);
  } else {
    // Without a key the request is still built, carrying no authorization header.
    log::warn("morvane::api", "no API key provided");
  }
  if (body) {
    add("content-type", "application/json");
    // The length is the body's size in bytes.
    add("content-length", std::to_string(body->size()));
    req.body = std::move(*body);
  }
  if (header_error) return unexpected(std::move(*header_error));
  return req;
}

}  // namespace morvane::api
