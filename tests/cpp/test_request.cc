// Request building: targets, query strings, JSON bodies, headers and the refusals of the frame.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api/endpoints.h"
#include "api/request.h"
#include "log/log.h"
#include "log_capture.h"

namespace morvane::api {
namespace {

using morvane::testing::captured_events;
using morvane::testing::start_log_capture;
using morvane::testing::stop_log_capture;

class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Capture starts before any request is built, so a warning from the very first build in a test
    // is seen; TearDown stops it again.
    start_log_capture();
  }
  void TearDown() override { stop_log_capture(); }

  RequestContext ctx{"https", "api.example.com:8443", "morvane-pysdk/test", std::string("k1")};
};

// Commit body first, properties second: props({}, "gone") yields a body with only "commit_body",
// and an empty map adds no "commit_properties" key.
CommitFields props(StringMap m, std::optional<std::string> body = std::nullopt) {
  return CommitFields{std::move(body), std::move(m)};
}

// One row of the endpoint table. build takes the fixture's context, so a test can change ctx
// before the row runs.
struct BuildCase {
  const char* name;
  std::function<BuiltRequest(const RequestContext&)> build;
  Method method;
  std::string target;
  // When the body is set, the test also expects content-type and content-length headers; when it
  // is nullopt, it expects neither and an empty body.
  std::optional<std::string> body;  // nullopt: a request without body
};
// Without this overload, gtest would print the row byte by byte; this prints only its name.
void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.name; }

const std::vector<BuildCase>& build_cases() {
  // A function-local static, built once on first use; ValuesIn copies the rows when the suite is
  // instantiated. The lambdas take auto&, so each one is called with a const RequestContext.
  static const std::vector<BuildCase> cases = {
      // Listings: the "?" is always there, pairs in record order, absent fields left out.
      {"tags_bare", [](auto& c) { return build_list_tags_request(c, {}); }, Method::Get,
       "/catalog/v0/tags?", std::nullopt},
      {"tags_space_and_limit",
       [](auto& c) { return build_list_tags_request(c, {"a b", std::nullopt, 10}); }, Method::Get,
       "/catalog/v0/tags?filter_by_name=a+b&max_records=10", std::nullopt},
      {"tags_encoding",
       [](auto& c) { return build_list_tags_request(c, {"x&y=z", "\xC3\xA9~*-._/", 0}); },
       Method::Get,
       "/catalog/v0/tags?filter_by_name=x%26y%3Dz&pagination_token=%C3%A9%7E*-._%2F&max_records=0",
       std::nullopt},
      {"tags_empty_value", [](auto& c) { return build_list_tags_request(c, {"", "", {}}); },
       Method::Get, "/catalog/v0/tags?filter_by_name=&pagination_token=", std::nullopt},
      {"tags_max_u64",
       [](auto& c) {
         // The largest uint64_t is written out in full decimal digits, with no wrap or sign.
         return build_list_tags_request(c, {std::nullopt, std::nullopt, 18446744073709551615ull});
       },
       Method::Get, "/catalog/v0/tags?max_records=18446744073709551615", std::nullopt},
      {"branches_by_name", [](auto& c) { return build_list_branches_request(c, {"dev"}); },
       Method::Get, "/catalog/v0/branches?filter_by_name=dev", std::nullopt},
      {"branches_all",
       [](auto& c) { return build_list_branches_request(c, {"n", "u", "tok", 5}); }, Method::Get,
       "/catalog/v0/branches?filter_by_name=n&filter_by_user=u&pagination_token=tok&max_records=5",
       std::nullopt},
      {"namespaces_all",
       [](auto& c) { return build_list_namespaces_request(c, {"main@abc", "s", "t", 3}); },
       Method::Get,
       "/catalog/v0/refs/main@abc/namespaces?filter_by_name=s&pagination_token=t&max_records=3",
       std::nullopt},
      {"tables_all",
       [](auto& c) { return build_list_tables_request(c, {"main", "o", "sales", "t", 2}); },
       Method::Get,
       "/catalog/v0/refs/main/tables?filter_by_name=o&filter_by_namespace=sales"
       "&pagination_token=t&max_records=2",
       std::nullopt},
      {"tables_bare", [](auto& c) { return build_list_tables_request(c, {"main"}); }, Method::Get,
       "/catalog/v0/refs/main/tables?", std::nullopt},
      {"commits_all_filters",
       [](auto& c) {
         CommitsQuery q;
         q.ref = "main";
         // The filter fields are positional. The expected target fixes their order: message,
         // author username, author name, author email, authored date, start, end, parent hash,
         // properties, then filter.
         q.filter = {"^fix.*$", "alice", "Alice A", "a@x.io", "2024-01-01",
                     "2024-01-01T00:00:00+00:00", "2024-02-01", "abc123",
                     StringMap{{"b", "2"}, {"a", "1"}}, "x > 1"};
         q.pagination_token = "tok";
         q.max_records = 7;
         return build_list_commits_request(c, q);
       },
       Method::Get,
       "/catalog/v0/refs/main/commits?filter_by_message=%5Efix.*%24&filter_by_author_username=alice"
       "&filter_by_author_name=Alice+A&filter_by_author_email=a%40x.io"
       "&filter_by_authored_date=2024-01-01"
       "&filter_by_authored_date_start_at=2024-01-01T00%3A00%3A00%2B00%3A00"
       "&filter_by_authored_date_end_at=2024-02-01&filter_by_parent_hash=abc123"
       "&filter_by_properties=%7B%22a%22%3A%221%22%2C%22b%22%3A%222%22%7D&filter=x+%3E+1"
       "&pagination_token=tok&max_records=7",
       std::nullopt},
      {"commits_empty_properties",
       [](auto& c) {
         CommitsQuery q;
         q.ref = "main";
         // An empty map that is present is still sent, as "{}" (%7B%7D). Properties that are
         // absent leave the pair out.
         q.filter.properties = StringMap{};
         return build_list_commits_request(c, q);
       },
       Method::Get, "/catalog/v0/refs/main/commits?filter_by_properties=%7B%7D", std::nullopt},
      {"commits_filter_last",
       [](auto& c) {
         CommitsQuery q;
         q.ref = "main";
         // filter is assigned before message, yet the target puts filter_by_message first and
         // filter last: the builder sets the order, not the assignment.
         q.filter.filter = "f";
         q.filter.message = "m";
         q.max_records = 1;
         return build_list_commits_request(c, q);
       },
       Method::Get, "/catalog/v0/refs/main/commits?filter_by_message=m&filter=f&max_records=1",
       std::nullopt},

      // Single objects.
      {"get_tag", [](auto& c) { return build_get_tag_request(c, "v1"); }, Method::Get,
       "/catalog/v0/tags/v1", std::nullopt},
      {"get_branch", [](auto& c) { return build_get_branch_request(c, "u.feature"); }, Method::Get,
       "/catalog/v0/branches/u.feature", std::nullopt},
      {"get_namespace", [](auto& c) { return build_get_namespace_request(c, "sales", "main"); },
       Method::Get, "/catalog/v0/refs/main/namespaces/sales", std::nullopt},
      {"get_table_namespace",
       [](auto& c) { return build_get_table_request(c, "orders", "main", "sales"); }, Method::Get,
       "/catalog/v0/refs/main/tables/orders?namespace=sales", std::nullopt},
      {"get_table_no_namespace",
       [](auto& c) { return build_get_table_request(c, "orders", "main@h1", std::nullopt); },
       Method::Get, "/catalog/v0/refs/main@h1/tables/orders?", std::nullopt},

      // Writing requests.
      {"create_tag", [](auto& c) { return build_create_tag_request(c, "v1", "main@abc"); },
       Method::Post, "/catalog/v0/tags", R"({"tag_name":"v1","from_ref":"main@abc"})"},
      {"delete_tag", [](auto& c) { return build_delete_tag_request(c, "v1"); }, Method::Delete,
       "/catalog/v0/tags/v1", std::nullopt},
      {"rename_tag", [](auto& c) { return build_rename_tag_request(c, "v1", "v2"); }, Method::Patch,
       "/catalog/v0/tags/v1", R"({"tag_name":"v2"})"},
      {"create_branch", [](auto& c) { return build_create_branch_request(c, "dev", "@h1"); },
       Method::Post, "/catalog/v0/branches", R"({"branch_name":"dev","from_ref":"@h1"})"},
      {"delete_branch", [](auto& c) { return build_delete_branch_request(c, "dev"); },
       Method::Delete, "/catalog/v0/branches/dev", std::nullopt},
      {"rename_branch", [](auto& c) { return build_rename_branch_request(c, "dev", "dev2"); },
       Method::Patch, "/catalog/v0/branches/dev", R"({"branch_name":"dev2"})"},
      {"merge_bare",
       [](auto& c) { return build_merge_request(c, "dev", "main", std::nullopt, {}); },
       Method::Post, "/catalog/v0/refs/dev/merge/main", "{}"},
      {"merge_properties_sorted",
       [](auto& c) {
         // Properties sort by key in the body too: "a" comes before "b", whatever order they were
         // given in.
         return build_merge_request(c, "dev@h", "main", std::nullopt,
                                    props({{"b", "1"}, {"a", "2"}}));
       },
       Method::Post, "/catalog/v0/refs/dev@h/merge/main",
       R"({"commit_properties":{"a":"2","b":"1"}})"},
      {"merge_all",
       [](auto& c) { return build_merge_request(c, "dev", "main", "", props({{"k", "v"}}, "b")); },
       Method::Post, "/catalog/v0/refs/dev/merge/main",
       R"({"commit_message":"","commit_body":"b","commit_properties":{"k":"v"}})"},
      {"create_namespace_bare",
       [](auto& c) { return build_create_namespace_request(c, "sales", "main", {}); },
       Method::Post, "/catalog/v0/branches/main/namespaces", R"({"namespace_name":"sales"})"},
      {"create_namespace_commit",
       [](auto& c) {
         return build_create_namespace_request(c, "sales", "main", props({{"k", "v"}}, "c"));
       },
       Method::Post, "/catalog/v0/branches/main/namespaces",
       R"({"namespace_name":"sales","commit_body":"c","commit_properties":{"k":"v"}})"},
      {"delete_namespace_bare",
       [](auto& c) { return build_delete_namespace_request(c, "sales", "main", {}); },
       Method::Delete, "/catalog/v0/branches/main/namespaces/sales", "{}"},
      {"delete_table_no_namespace",
       [](auto& c) { return build_delete_table_request(c, "t", "main", std::nullopt, {}); },
       Method::Delete, "/catalog/v0/branches/main/tables/t?", "{}"},
      {"delete_table_namespace",
       [](auto& c) {
         return build_delete_table_request(c, "t", "main", "ns", props({}, "gone"));
       },
       Method::Delete, "/catalog/v0/branches/main/tables/t?namespace=ns",
       R"({"commit_body":"gone"})"},
      {"revert_bare",
       [](auto& c) {
         // "replace" is always written, false included, and it comes before any commit fields (see
         // the next row).
         return build_revert_table_request(c, "t", "main@abc", "dev", std::nullopt, {}, false);
       },
       Method::Post, "/catalog/v0/refs/main@abc/tables/t/revert/dev", R"({"replace":false})"},
      {"revert_replace_first",
       [](auto& c) {
         return build_revert_table_request(c, "t", "main", "dev", std::nullopt,
                                           props({{"k", "v"}}, "x"), true);
       },
       Method::Post, "/catalog/v0/refs/main/tables/t/revert/dev",
       R"({"replace":true,"commit_body":"x","commit_properties":{"k":"v"}})"},
      {"revert_namespace",
       [](auto& c) { return build_revert_table_request(c, "t", "main", "dev", "ns", {}, false); },
       Method::Post, "/catalog/v0/refs/main/tables/t/revert/dev?namespace=ns",
       R"({"replace":false})"},
      {"register_table",
       [](auto& c) {
         // Name, metadata location, ref, namespace, overwrite: the ref and namespace go into the
         // iceberg path, and the other three go into the body.
         return build_register_table_request(c, {"t", "s3://b/m.json", "dev", "ns", false});
       },
       Method::Post, "/iceberg/v1/dev/namespaces/ns/register",
       R"({"name":"t","metadata-location":"s3://b/m.json","overwrite":false})"},
      {"register_table_overwrite",
       [](auto& c) { return build_register_table_request(c, {"t", "m", "-", "ns", true}); },
       Method::Post, "/iceberg/v1/-/namespaces/ns/register",
       R"({"name":"t","metadata-location":"m","overwrite":true})"},
  };
  return cases;
}

// Combines the fixture's log capture and ctx with the table's rows.
class BuildTable : public RequestTest, public ::testing::WithParamInterface<BuildCase> {};

TEST_P(BuildTable, TargetBodyAndHeaders) {
  const BuildCase& c = GetParam();
  BuiltRequest r = c.build(ctx);
  // On failure, error().detail is streamed, so a refused row shows why it was refused.
  ASSERT_TRUE(r.has_value()) << r.error().detail;
  EXPECT_EQ(r->method, c.method);
  EXPECT_EQ(r->origin, "https://api.example.com:8443");
  EXPECT_EQ(r->target, c.target);
  EXPECT_EQ(r->url(), "https://api.example.com:8443" + c.target);

  // Headers are compared in order: user-agent, then authorization, then the two body headers,
  // appended only when a body is expected.
  std::vector<Header> want = {{"user-agent", "morvane-pysdk/test"}, {"authorization", "Bearer k1"}};
  if (c.body) {
    EXPECT_EQ(r->body, *c.body);
    want.push_back({"content-type", "application/json"});
    // content-length is the body's byte count; for the body "{}" it is "2".
    want.push_back({"content-length", std::to_string(c.body->size())});
  } else {
    EXPECT_EQ(r->body, "");
  }
  // ASSERT and not EXPECT, so the loop below never indexes past r->headers.
  ASSERT_EQ(r->headers.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(r->headers[i].name, want[i].name);
    EXPECT_EQ(r->headers[i].value, want[i].value);
  }
  // With a key present, building a request logs nothing.
  EXPECT_TRUE(captured_events().empty());
}

INSTANTIATE_TEST_SUITE_P(Endpoints, BuildTable, ::testing::ValuesIn(build_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RequestTest, BodyStringEscaping) {
  CommitFields commit{std::string("q\" b\\ n\n t\t r\r f\f bs\b c\x01 u\x1f del\x7f / \xC3\xA9"),
                      StringMap{{"k\"", "\xE2\x82\xAC"}}};
  BuiltRequest r = build_delete_namespace_request(ctx, "ns", "main", commit);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body,
            "{\"commit_body\":\"q\\\" b\\\\ n\\n t\\t r\\r f\\f bs\\b c\\u0001 u\\u001f del\x7f / "
            "\xC3\xA9\",\"commit_properties\":{\"k\\\"\":\"\xE2\x82\xAC\"}}");
  // content-length counts the escaped body, which is longer than the input text.
  EXPECT_EQ(*r->header("content-length"), std::to_string(r->body.size()));
}

TEST_F(RequestTest, JsonObjectTextOrdersByBytes) {
  // An empty map still yields an object, "{}".
  EXPECT_EQ(json_object_text({}), "{}");
  // Byte order: "B" (0x42) < "a" (0x61) < "\xC3\xA9" (non-ASCII sorts last).
  EXPECT_EQ(json_object_text({{"\xC3\xA9", "3"}, {"a", "2"}, {"B", "1"}}),
            "{\"B\":\"1\",\"a\":\"2\",\"\xC3\xA9\":\"3\"}");
}

// Path values: ordinary names keep their bytes; "%", "/", "?", "#" are encoded; dot segments
// and characters a URI path cannot carry refuse the request.
struct PathCase {
  std::string value;
  // nullopt marks a value that makes the build fail; otherwise this is the exact segment expected
  // after "/catalog/v0/tags/".
  std::optional<std::string> sent;  // nullopt: not buildable
};
// PrintToString escapes control and NUL bytes, so rows such as "a\0b" are readable in failure
// output.
void PrintTo(const PathCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.value); }

class PathValues : public RequestTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(PathValues, InTagPath) {
  const PathCase& c = GetParam();
  BuiltRequest r = build_get_tag_request(ctx, c.value);
  if (c.sent) {
    ASSERT_TRUE(r.has_value()) << r.error().detail;
    EXPECT_EQ(r->target, "/catalog/v0/tags/" + *c.sent);
  } else {
    EXPECT_FALSE(r.has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, PathValues,
    ::testing::Values(PathCase{"main", "main"}, PathCase{"main@abc", "main@abc"},
                      PathCase{"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
                      PathCase{"a\"{}|\\^[]~!$&'()*+,;=:", "a\"{}|\\^[]~!$&'()*+,;=:"},
                      PathCase{"50%", "50%25"}, PathCase{"a/b", "a%2Fb"},
                      PathCase{"a?x=1", "a%3Fx=1"}, PathCase{"a#f", "a%23f"},
                      PathCase{"%2F", "%252F"}, PathCase{"...", "..."},
                      PathCase{".hidden", ".hidden"}, PathCase{"", ""},
                      PathCase{".", std::nullopt}, PathCase{"..", std::nullopt},
                      PathCase{"a b", std::nullopt}, PathCase{"a\tb", std::nullopt},
                      PathCase{"a\nb", std::nullopt}, PathCase{std::string("a\0b", 3), std::nullopt},
                      PathCase{"a\x7f", std::nullopt}, PathCase{"<a>", std::nullopt},
                      PathCase{"a>", std::nullopt}, PathCase{"`a", std::nullopt}));

TEST_F(RequestTest, EveryPathValueIsChecked) {
  // A bad value in any slot refuses the request, also behind a good one.
  EXPECT_FALSE(build_merge_request(ctx, "dev", "..", std::nullopt, {}).has_value());
  // The bad value here is the third argument, a later slot than the good values before it.
  EXPECT_FALSE(build_revert_table_request(ctx, "t", "main", "a b", std::nullopt, {}, false)
                   .has_value());
  EXPECT_FALSE(build_register_table_request(ctx, {"t", "m", ".", "ns", false}).has_value());
  // The first field of CommitsQuery is the ref, so CR LF lands in the path and refuses the
  // request.
  EXPECT_FALSE(build_list_commits_request(ctx, {"a\r\nb"}).has_value());
  // The name comes before the ref. Both hold slashes, which are encoded, so "a/../b" is one
  // segment and no dot segment survives.
  BuiltRequest dots = build_get_namespace_request(ctx, "a/../b", "x/y");
  ASSERT_TRUE(dots.has_value());
  EXPECT_EQ(dots->target, "/catalog/v0/refs/x%2Fy/namespaces/a%2F..%2Fb");
}

TEST_F(RequestTest, UnbuildablePathLogsNoWarning) {
  ctx.api_key.reset();
  EXPECT_FALSE(build_get_branch_request(ctx, "a b").has_value());
  EXPECT_TRUE(captured_events().empty());
}

TEST_F(RequestTest, WithoutApiKeyEachRequestWarnsAndSendsNoAuthorization) {
  ctx.api_key.reset();
  // Two builds log two warnings: the missing key is reported on every request, not once.
  for (int i = 0; i < 2; ++i) {
    BuiltRequest r = build_get_tag_request(ctx, "v1");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->header("authorization"), nullptr);
    // Only user-agent is left: no authorization header is sent, and this GET sends no body
    // headers.
    ASSERT_EQ(r->headers.size(), 1u);
  }
  ASSERT_EQ(captured_events().size(), 2u);
  for (const log::Event& e : captured_events()) {
    EXPECT_EQ(e.level, log::Level::Warn);
    EXPECT_EQ(e.target, "morvane::api");
    EXPECT_EQ(e.message, "no API key provided");
  }
}

TEST_F(RequestTest, EmptyApiKeyKeepsTrailingSpace) {
  // An empty key is still present, so the header is "Bearer " with a trailing space and nothing is
  // logged. Only an absent key warns.
  ctx.api_key = "";
  BuiltRequest r = build_get_tag_request(ctx, "v1");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r->header("authorization"), "Bearer ");
  EXPECT_TRUE(captured_events().empty());
}

// Header values: controls other than tab and DEL are refused, in the key and the agent.
struct HeaderCase {
  std::string user_agent;
  std::optional<std::string> key;
  bool buildable;
};
void PrintTo(const HeaderCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.user_agent) << " " << ::testing::PrintToString(c.key);
}

class HeaderValues : public RequestTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderValues, Checked) {
  const HeaderCase& c = GetParam();
  ctx.user_agent = c.user_agent;
  ctx.api_key = c.key;
  // Create-tag carries a body, so the header checks run on a request with content headers too.
  BuiltRequest r = build_create_tag_request(ctx, "v1", "main");
  EXPECT_EQ(r.has_value(), c.buildable);
  if (r) {
    EXPECT_EQ(*r->header("user-agent"), c.user_agent);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, HeaderValues,
    ::testing::Values(HeaderCase{"ua/1", "key\twith tab", true},
                      HeaderCase{"ua/1", "k\xC3\xA9y", true},
                      HeaderCase{"ua/1 (x; y)", "k", true},
                      HeaderCase{"ua/1", "key\n", false}, HeaderCase{"ua/1", "a\rb", false},
                      HeaderCase{"ua/1", "k\x7f", false},
                      HeaderCase{"ua/1", std::string("k\0", 2), false},
                      HeaderCase{"ua/1", "k\x1b", false}, HeaderCase{"ua\n", "k", false},
                      HeaderCase{"ua\x7f", std::nullopt, false}));

TEST_F(RequestTest, RejectedHeaderStillFollowsTheWarningOrder) {
  // Without a key, a bad user agent refuses the request after the warning of the missing key.
  ctx.user_agent = "bad\n";
  ctx.api_key.reset();
  EXPECT_FALSE(build_get_tag_request(ctx, "v1").has_value());
  // Exactly one event, the missing-key warning: the user agent is checked only after that warning
  // is logged.
  EXPECT_EQ(captured_events().size(), 1u);
}

struct EndpointCase {
  std::string scheme;
  std::string authority;
  bool buildable;
};
void PrintTo(const EndpointCase& c, std::ostream* os) { *os << c.scheme << "://" << c.authority; }

class Endpoints : public RequestTest, public ::testing::WithParamInterface<EndpointCase> {};

TEST_P(Endpoints, SchemeAndAuthority) {
  const EndpointCase& c = GetParam();
  ctx.scheme = c.scheme;
  ctx.authority = c.authority;
  BuiltRequest r = build_get_tag_request(ctx, "v1");
  EXPECT_EQ(r.has_value(), c.buildable);
  if (r) {
    // url() is scheme + "://" + authority + target, with the authority passed through unchanged.
    EXPECT_EQ(r->url(), c.scheme + "://" + c.authority + "/catalog/v0/tags/v1");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Frame, Endpoints,
    ::testing::Values(EndpointCase{"https", "api.example.com", true},
                      EndpointCase{"http", "127.0.0.1:8080", true},
                      EndpointCase{"https", "[::1]:443", true}, EndpointCase{"ftp", "h", false},
                      EndpointCase{"", "h", false}, EndpointCase{"https", "", false},
                      EndpointCase{"https", "user:pw@h", false},
                      EndpointCase{"https", "h/path", false},
                      EndpointCase{"https", "h h", false}));

TEST(QueryEncoding, ByteByByte) {
  std::string all;
  // Every byte except 0 goes into one string, so a single comparison covers the whole table.
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  std::string enc = percent_encode_query(all);
  std::string want;
  for (int c = 1; c < 256; ++c) {
    // std::isalnum on values of 128 and above depends on the locale; the c < 128 test below keeps
    // only ASCII, so locale-dependent matches fall through to percent-encoding.
    bool keep = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*';
    // ASCII letters and digits, '-', '.', '_' and '*' are kept. Space becomes '+'. Everything else
    // becomes %XX in uppercase hex: '~' (0x7E) becomes "%7E", and 0xC3 becomes "%C3".
    if (c < 128 && keep) {
      want += static_cast<char>(c);
    } else if (c == ' ') {
      want += '+';
    } else {
      // Four bytes hold '%', two hex digits and the terminating NUL that snprintf writes.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      want += buf;
    }
  }
  EXPECT_EQ(enc, want);
}

}  // namespace
}  // namespace morvane::api
