// The REST catalog operations end to end against a scripted loopback server: what is sent, which
// failure case comes back, and which error kinds each operation swallows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "api/catalog.h"
#include "log/log.h"
#include "log_capture.h"
#include "loopback_http.h"

namespace morvane::api {
namespace {

using morvane::testing::captured_events;
using morvane::testing::start_log_capture;
using morvane::testing::stop_log_capture;

using morvane::testing::http_response;
using morvane::testing::LoopbackServer;
using morvane::testing::ReceivedRequest;
using morvane::testing::Session;

// The context argument is spliced in as raw JSON, so callers pass an object literal; the message
// is always "m", which ErrorResponseKeepsStatusKindAndMessage checks.
std::string error_body(const std::string& type, const std::string& context) {
  return R"({"error":{"type":")" + type + R"(","message":"m","context":)" + context + "}}";
}

// Ref objects spliced into error contexts; through describe_ref kTagRef reads as "tag v1@h1" and
// kBranchRef as "branch main@h9", the outcomes the swallow cases expect.
const std::string kTagRef = R"({"type":"TAG","name":"v1","hash":"h1"})";
const std::string kBranchRef = R"({"type":"BRANCH","name":"main","hash":"h9"})";

// Answers by "METHOD target"; anything unscripted is a 500 with a non-JSON body.
class CatalogTest : public ::testing::Test {
 protected:
  // The handler runs while tests may still be scripting answers, so every lookup holds mu_.
  CatalogTest()
      : server_([this](Session& s, const ReceivedRequest& req) {
          std::lock_guard g(mu_);
          // The key is the exact method and target including the query, so "GET
          // /catalog/v0/branches?" with its trailing "?" differs from the same path without it.
          auto it = answers_.find(req.method + " " + req.target);
          if (it == answers_.end()) {
            // Any unscripted request gets a 500 whose body is not JSON, so a wrong route shows up
            // as a failure rather than a hang.
            s.write(http_response(500, "unscripted"));
          } else {
            s.write(it->second.raw);
            // Closing after a raw answer lets a head that promises more body than is written end
            // as a cut body instead of waiting on the client's timeout.
            if (it->second.close) s.close();
          }
        }) {
    // The tests expect this key as "Bearer key" in the authorization header and this user agent
    // sent verbatim.
    ctx_ = RequestContext{"http", server_.authority(), "morvane-pysdk/test", std::string("key")};
    agent_ = HttpAgent::create(10);
  }

  void SetUp() override {
    // Capture starts per test so captured_events holds only this test's events; several tests
    // count them exactly.
    start_log_capture();
  }
  void TearDown() override { stop_log_capture(); }

  // A later answer for the same key replaces the earlier one.
  void answer(const std::string& key, int status, const std::string& body) {
    std::lock_guard g(mu_);
    answers_[key] = Answer{http_response(status, body), false};
  }
  // Writes `raw` and closes the connection.
  void answer_and_close(const std::string& key, std::string raw) {
    std::lock_guard g(mu_);
    answers_[key] = Answer{std::move(raw), true};
  }

  // One scripted reply: the full raw HTTP bytes and whether the connection is closed after writing
  // them.
  struct Answer {
    std::string raw;
    bool close;
  };
  // Guards answers_ between the test thread and the server's handler.
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  // Declared after mu_ and answers_ so both are constructed before the handler can first run;
  // moving it above them would let a request reach unconstructed members.
  LoopbackServer server_;
  RequestContext ctx_;
  std::shared_ptr<HttpAgent> agent_;
};

// Success maps to size_t(-1), which no failure case index equals, so a test expecting a failure
// case fails when the call succeeds.
template <class T>
size_t case_of(const ApiResult<T>& r) {
  return r.has_value() ? size_t(-1) : r.error().case_index();
}

TEST_F(CatalogTest, FetchTagSendsOneAuthorizedGet) {
  answer("GET /catalog/v0/tags/v1", 200, R"({"data":{"name":"v1","hash":"h1"},"metadata":{}})");
  auto r = fetch_tag(ctx_, *agent_, "v1");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->name, "v1");
  EXPECT_EQ(r->hash, "h1");
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(*reqs[0].header("authorization"), "Bearer key");
  EXPECT_EQ(*reqs[0].header("user-agent"), "morvane-pysdk/test");
}

// The name filter "a b" must be form-encoded as "a+b", the unset middle field must be left out of
// the query, and the next token comes from metadata.pagination_token.
TEST_F(CatalogTest, PagesCarryTheQueryAndTheNextToken) {
  answer("GET /catalog/v0/tags?filter_by_name=a+b&max_records=2", 200,
         R"({"data":[{"name":"a b","hash":"1"}],"metadata":{"pagination_token":"t2"}})");
  auto r = fetch_tags_page(ctx_, *agent_, TagsQuery{"a b", std::nullopt, 2});
  ASSERT_TRUE(r.has_value()) << r.error().case_index();
  ASSERT_EQ(r->items.size(), 1u);
  EXPECT_EQ(r->items[0].name, "a b");
  EXPECT_EQ(r->next_token, "t2");
}

// A name with a space, a ".." namespace and an API key holding a newline all fail with case 32
// while the request is built, so the server must see no request at all.
TEST_F(CatalogTest, BuildFailureSendsNothing) {
  auto r = fetch_branch(ctx_, *agent_, "has space");
  EXPECT_EQ(case_of(r), 32u);
  auto d = delete_namespace(ctx_, *agent_, "..", "main", {}, true);
  EXPECT_EQ(case_of(d), 32u);
  ctx_.api_key = "bad\nkey";
  EXPECT_EQ(case_of(fetch_tag(ctx_, *agent_, "v1")), 32u);
  EXPECT_TRUE(server_.requests().empty());
}

// The inner server is destroyed when the block ends, so nothing listens at its authority and the
// call fails with case 33, whose text must be non-empty.
TEST_F(CatalogTest, TransportFailureCarriesTheText) {
  RequestContext closed = ctx_;
  {
    LoopbackServer gone([](Session&, const ReceivedRequest&) {});
    closed.authority = gone.authority();
  }
  auto r = fetch_tag(closed, *agent_, "v1");
  ASSERT_EQ(case_of(r), 33u);
  const auto& t = std::get<ApiRequestError::Transport>(r.error().v);
  EXPECT_FALSE(t.text.empty());
}

// Both heads promise 80 body bytes but send fewer and close; each call must fail as Undecodable
// (31), keep its head's status (200 or 502) and log one Error event.
TEST_F(CatalogTest, BodyCutAfterTheHeadIsUndecodableWithOneEvent) {
  answer_and_close("GET /catalog/v0/branches/main",
                   "HTTP/1.1 200 OK\r\ncontent-length: 80\r\n\r\n{\"data\":");
  // The trailing "?" is the target fetch_branches_page sends for an empty query.
  answer_and_close("GET /catalog/v0/branches?", "HTTP/1.1 502 Bad\r\ncontent-length: 80\r\n\r\n[");

  auto one = fetch_branch(ctx_, *agent_, "main");
  ASSERT_EQ(case_of(one), 31u);
  EXPECT_EQ(std::get<ApiRequestError::Undecodable>(one.error().v).status, 200);
  auto page = fetch_branches_page(ctx_, *agent_, {});
  ASSERT_EQ(case_of(page), 31u);
  EXPECT_EQ(std::get<ApiRequestError::Undecodable>(page.error().v).status, 502);

  // One event per failed call; the page call logs under its own "morvane::api::paginate" target.
  ASSERT_EQ(captured_events().size(), 2u);
  EXPECT_EQ(captured_events()[0].level, log::Level::Error);
  EXPECT_EQ(captured_events()[0].target, "morvane::api");
  EXPECT_EQ(captured_events()[0].message.rfind("Failed to parse API response: ", 0), 0u)
      << captured_events()[0].message;
  EXPECT_EQ(captured_events()[1].target, "morvane::api::paginate");
  EXPECT_EQ(captured_events()[1].message.rfind("Failed to parse API response: ", 0), 0u);
}

// Which kinds each operation turns into a result, and which stay failures.
struct SwallowCase {
  const char* name;
  // Also checked as the one request the operation sends.
  std::string route;  // "METHOD target" the operation sends
  int status;
  std::string body;
  // Runs the operation and turns its result into a comparable string through outcome.
  std::function<std::string(const RequestContext&, HttpAgent&)> run;  // describes the outcome
  std::string outcome;
};
// Makes gtest print only the case name instead of the bytes of the std::function member.
void PrintTo(const SwallowCase& c, std::ostream* os) { *os << c.name; }

// A ref that is neither branch nor tag is taken as detached; std::get throws if it holds anything
// else.
std::string describe_ref(const CatalogRef& ref) {
  if (auto* b = std::get_if<BranchRef>(&ref)) return "branch " + b->name + "@" + b->hash;
  if (auto* t = std::get_if<TagRef>(&ref)) return "tag " + t->name + "@" + t->hash;
  return "detached @" + std::get<DetachedRef>(ref).hash;
}

// A failure renders as "error " plus its case index, for example BRANCH_NOT_FOUND as "error 16",
// so the expected outcomes depend on those indices staying fixed.
template <class T, class F>
std::string outcome(const ApiResult<T>& r, F describe) {
  if (!r) return "error " + std::to_string(r.error().case_index());
  return describe(*r);
}

std::string yes_no(bool b) { return b ? "true" : "false"; }

// Built once as a function-local static so the vector outlives the parameter generator that reads
// it.
const std::vector<SwallowCase>& swallow_cases() {
  static const std::vector<SwallowCase> cases = {
      {"has_tag_not_found", "GET /catalog/v0/tags/v1", 404,
       error_body("TAG_NOT_FOUND", R"({"tag_name":"v1"})"),
       [](auto& c, auto& a) { return outcome(has_tag(c, a, "v1"), yes_no); }, "false"},
      {"has_tag_not_a_tag", "GET /catalog/v0/tags/v1", 400,
       error_body("NOT_A_TAG_REF", R"({"input_ref":"v1"})"),
       [](auto& c, auto& a) { return outcome(has_tag(c, a, "v1"), yes_no); }, "false"},
      {"has_tag_other_kind_raised", "GET /catalog/v0/tags/v1", 404,
       error_body("BRANCH_NOT_FOUND", R"({"branch_name":"v1"})"),
       [](auto& c, auto& a) { return outcome(has_tag(c, a, "v1"), yes_no); }, "error 16"},
      {"has_tag_found", "GET /catalog/v0/tags/v1", 200,
       R"({"data":{"name":"v1","hash":"h"},"metadata":{}})",
       [](auto& c, auto& a) { return outcome(has_tag(c, a, "v1"), yes_no); }, "true"},
      {"has_branch_not_a_branch", "GET /catalog/v0/branches/t", 400,
       error_body("NOT_A_BRANCH_REF", R"({"input_ref":"t"})"),
       [](auto& c, auto& a) { return outcome(has_branch(c, a, "t"), yes_no); }, "false"},
      {"has_branch_unauthorized_raised", "GET /catalog/v0/branches/t", 401, "",
       [](auto& c, auto& a) { return outcome(has_branch(c, a, "t"), yes_no); }, "error 31"},
      {"has_namespace_missing", "GET /catalog/v0/refs/main/namespaces/ns", 404,
       error_body("NAMESPACE_NOT_FOUND",
                  R"({"namespace_name":"ns","input_ref":"main","ref":)" + kBranchRef + "}"),
       [](auto& c, auto& a) { return outcome(has_namespace(c, a, "ns", "main"), yes_no); },
       "false"},
      {"has_namespace_ref_missing_raised", "GET /catalog/v0/refs/nope/namespaces/ns", 404,
       error_body("REF_NOT_FOUND", R"({"input_ref":"nope"})"),
       [](auto& c, auto& a) { return outcome(has_namespace(c, a, "ns", "nope"), yes_no); },
       "error 18"},
      {"has_table_missing", "GET /catalog/v0/refs/main/tables/t?", 404,
       error_body("TABLE_NOT_FOUND",
                  R"({"table_name":"t","input_ref":"main","ref":)" + kBranchRef + "}"),
       [](auto& c, auto& a) { return outcome(has_table(c, a, "t", "main", std::nullopt), yes_no); },
       "false"},
      {"has_table_bare_404_raised", "GET /catalog/v0/refs/main/tables/t?namespace=ns", 404,
       "not found",
       [](auto& c, auto& a) { return outcome(has_table(c, a, "t", "main", "ns"), yes_no); },
       "error 31"},
      {"create_tag_exists_as_tag", "POST /catalog/v0/tags", 409,
       error_body("TAG_EXISTS", R"({"tag_name":"v1","ref":)" + kTagRef + "}"),
       [](auto& c, auto& a) {
         // With the flag set, TAG_EXISTS whose context ref is a tag is swallowed and that ref
         // becomes the result, v1 at h1.
         return outcome(create_tag(c, a, "v1", "main", true),
                        [](const Tag& t) { return "tag " + t.name + "@" + t.hash; });
       },
       "tag v1@h1"},
      {"create_tag_exists_as_branch_raised", "POST /catalog/v0/tags", 409,
       error_body("TAG_EXISTS", R"({"tag_name":"v1","ref":)" + kBranchRef + "}"),
       [](auto& c, auto& a) {
         // The same kind is still a failure (29) when the existing ref is a branch.
         return outcome(create_tag(c, a, "v1", "main", true), [](const Tag&) { return "tag"; });
       },
       "error 29"},
      {"create_tag_exists_without_flag_raised", "POST /catalog/v0/tags", 409,
       error_body("TAG_EXISTS", R"({"tag_name":"v1","ref":)" + kTagRef + "}"),
       [](auto& c, auto& a) {
         // Without the flag TAG_EXISTS stays failure 29 even with a tag ref.
         return outcome(create_tag(c, a, "v1", "main", false), [](const Tag&) { return "tag"; });
       },
       "error 29"},
      {"create_branch_exists_as_branch", "POST /catalog/v0/branches", 409,
       error_body("BRANCH_EXISTS", R"({"branch_name":"main","ref":)" + kBranchRef + "}"),
       [](auto& c, auto& a) {
         // The existing branch from the context, main at h9, is the result.
         return outcome(create_branch(c, a, "main", "dev", true),
                        [](const Branch& b) { return "branch " + b.name + "@" + b.hash; });
       },
       "branch main@h9"},
      {"create_branch_exists_as_tag_raised", "POST /catalog/v0/branches", 409,
       error_body("BRANCH_EXISTS", R"({"branch_name":"main","ref":)" + kTagRef + "}"),
       [](auto& c, auto& a) {
         // An existing tag under the branch name stays failure 21.
         return outcome(create_branch(c, a, "main", "dev", true),
                        [](const Branch&) { return "branch"; });
       },
       "error 21"},
      {"delete_tag_missing", "DELETE /catalog/v0/tags/v1", 404,
       error_body("TAG_NOT_FOUND", R"({"tag_name":"v1"})"),
       [](auto& c, auto& a) { return outcome(delete_tag(c, a, "v1", true), yes_no); }, "false"},
      {"delete_tag_not_a_tag_raised", "DELETE /catalog/v0/tags/v1", 400,
       error_body("NOT_A_TAG_REF", R"({"input_ref":"v1"})"),
       [](auto& c, auto& a) { return outcome(delete_tag(c, a, "v1", true), yes_no); }, "error 2"},
      {"delete_tag_undecodable_data_raised", "DELETE /catalog/v0/tags/v1", 200,
       R"({"data":{"name":"v1"},"metadata":{}})",
       [](auto& c, auto& a) { return outcome(delete_tag(c, a, "v1", false), yes_no); },
       "error 31"},
      {"delete_branch_missing", "DELETE /catalog/v0/branches/b", 404,
       error_body("BRANCH_NOT_FOUND", R"({"branch_name":"b"})"),
       [](auto& c, auto& a) { return outcome(delete_branch(c, a, "b", true), yes_no); }, "false"},
      {"delete_branch_missing_without_flag", "DELETE /catalog/v0/branches/b", 404,
       error_body("BRANCH_NOT_FOUND", R"({"branch_name":"b"})"),
       [](auto& c, auto& a) { return outcome(delete_branch(c, a, "b", false), yes_no); },
       "error 16"},
      {"delete_branch_done", "DELETE /catalog/v0/branches/b", 200,
       R"({"data":{"name":"b","hash":"h"},"metadata":{}})",
       [](auto& c, auto& a) { return outcome(delete_branch(c, a, "b", false), yes_no); }, "true"},
      {"create_namespace_exists", "POST /catalog/v0/branches/main/namespaces", 409,
       error_body("NAMESPACE_EXISTS", R"({"namespace_name":"Sales","ref":)" + kBranchRef + "}"),
       [](auto& c, auto& a) {
         // The result's name comes from the context ("Sales"), not from the requested "sales".
         return outcome(create_namespace(c, a, "sales", "main", {}, true),
                        [](const Namespace& n) { return "namespace " + n.name; });
       },
       "namespace Sales"},
      {"delete_namespace_missing", "DELETE /catalog/v0/branches/main/namespaces/ns", 404,
       error_body("NAMESPACE_NOT_FOUND",
                  R"({"namespace_name":"ns","input_ref":"main","ref":)" + kBranchRef + "}"),
       [](auto& c, auto& a) {
         // With the flag, a missing namespace yields the context's ref instead of a failure.
         return outcome(delete_namespace(c, a, "ns", "main", {}, true), describe_ref);
       },
       "branch main@h9"},
      {"delete_namespace_done", "DELETE /catalog/v0/branches/main/namespaces/ns", 200,
       R"({"data":null,"metadata":{},"ref":{"type":"DETACHED","hash":"d1"}})",
       [](auto& c, auto& a) {
         // On success the ref is read from the envelope's top-level "ref" field, here detached at
         // d1.
         return outcome(delete_namespace(c, a, "ns", "main", {}, false), describe_ref);
       },
       "detached @d1"},
      {"delete_table_missing", "DELETE /catalog/v0/branches/main/tables/t?namespace=ns", 404,
       error_body("TABLE_NOT_FOUND",
                  R"({"table_name":"t","input_ref":"main","ref":)" + kBranchRef + "}"),
       [](auto& c, auto& a) {
         // The namespace goes into the query; the context's ref is the result.
         return outcome(delete_table(c, a, "t", "main", "ns", {}, true), describe_ref);
       },
       "branch main@h9"},
      {"delete_table_missing_without_flag", "DELETE /catalog/v0/branches/main/tables/t?", 404,
       error_body("TABLE_NOT_FOUND",
                  R"({"table_name":"t","input_ref":"main","ref":)" + kBranchRef + "}"),
       [](auto& c, auto& a) {
         // Without the flag the same miss stays failure 19; with no namespace the target still
         // ends with "?".
         return outcome(delete_table(c, a, "t", "main", std::nullopt, {}, false), describe_ref);
       },
       "error 19"},
      {"delete_table_branch_missing_raised", "DELETE /catalog/v0/branches/x/tables/t?", 404,
       error_body("BRANCH_NOT_FOUND", R"({"branch_name":"x"})"),
       [](auto& c, auto& a) {
         // A missing branch is not swallowed even with the flag set.
         return outcome(delete_table(c, a, "t", "x", std::nullopt, {}, true), describe_ref);
       },
       "error 16"},
      {"merge_without_ref_undecodable", "POST /catalog/v0/refs/dev/merge/main", 200,
       R"({"data":null,"metadata":{}})",
       [](auto& c, auto& a) {
         // A successful merge answer with no ref cannot be decoded, failure 31.
         return outcome(merge_branch(c, a, "dev", "main", std::nullopt, {}), describe_ref);
       },
       "error 31"},
      {"revert_returns_ref", "POST /catalog/v0/refs/main@abc/tables/t/revert/dev", 200,
       R"({"data":{},"metadata":{},"ref":{"type":"BRANCH","name":"dev","hash":"r1"}})",
       [](auto& c, auto& a) {
         // The ref "main@abc" goes into the path as given; the result comes from the envelope's
         // ref.
         return outcome(revert_table(c, a, "t", "main@abc", "dev", std::nullopt, {}, false),
                        describe_ref);
       },
       "branch dev@r1"},
  };
  return cases;
}

class Swallow : public CatalogTest, public ::testing::WithParamInterface<SwallowCase> {};

// Only the case's route is scripted, so checking one request on that route also shows no other
// call was made.
TEST_P(Swallow, Outcome) {
  const SwallowCase& c = GetParam();
  answer(c.route, c.status, c.body);
  EXPECT_EQ(c.run(ctx_, *agent_), c.outcome);
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].target, c.route);
}

INSTANTIATE_TEST_SUITE_P(Operations, Swallow, ::testing::ValuesIn(swallow_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The failure must keep the HTTP status, the kind's wire tag and the message, and the merge body
// must carry only the commit message.
TEST_F(CatalogTest, ErrorResponseKeepsStatusKindAndMessage) {
  answer("POST /catalog/v0/refs/dev/merge/main", 409,
         error_body("MERGE_CONFLICT",
                    R"({"source_ref":)" + kBranchRef + R"(,"destination_ref":)" + kTagRef + "}"));
  auto r = merge_branch(ctx_, *agent_, "dev", "main", "msg", {});
  ASSERT_FALSE(r.has_value());
  const auto& e = std::get<ApiRequestError::ErrorResponse>(r.error().v);
  EXPECT_EQ(e.status, 409);
  EXPECT_EQ(std::string(e.error.kind.info().wire_tag), "MERGE_CONFLICT");
  EXPECT_EQ(e.error.message, "m");
  EXPECT_EQ(server_.requests()[0].body, R"({"commit_message":"msg"})");
}

// Gives an empty string if the file cannot be read, which the test asserts against before using
// it.
std::string minimal_metadata() {
  std::ifstream in(std::filesystem::path(MORVANE_TEST_DATA_DIR) / "iceberg" / "accept_v2_minimal.json");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Branch "dev" and namespace "ns" place the registration at kRegisterRoute.
const RegisterTableInput kRegister{"t", "s3://b/metadata/v1.json", "dev", "ns", false};
const std::string kRegisterRoute = "POST /iceberg/v1/dev/namespaces/ns/register";

// The registration answer decodes, so the table is then read at the same branch and namespace;
// that read's TABLE_NOT_FOUND (19) becomes the result, with no log events.
TEST_F(CatalogTest, ExternalTableIsRegisteredThenReadAtTheSameBranch) {
  const std::string metadata = minimal_metadata();
  ASSERT_FALSE(metadata.empty());
  answer(kRegisterRoute, 200, R"({"metadata":)" + metadata + R"(,"config":null})");
  answer("GET /catalog/v0/refs/dev/tables/t?namespace=ns", 404,
         error_body("TABLE_NOT_FOUND",
                    R"({"table_name":"t","input_ref":"dev","ref":)" + kBranchRef + "}"));
  auto r = create_external_table_from_metadata(ctx_, *agent_, kRegister);
  // The registration read fine, so the table was read next; its answer is the result.
  EXPECT_EQ(case_of(r), 19u);
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, R"({"name":"t","metadata-location":"s3://b/metadata/v1.json","overwrite":false})");
  EXPECT_EQ(*reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[1].method + " " + reqs[1].target, "GET /catalog/v0/refs/dev/tables/t?namespace=ns");
  EXPECT_TRUE(captured_events().empty());
}

struct RegisterCase {
  const char* name;
  std::string raw;  // the whole answer; the connection is closed after it
  size_t failure_case;
  bool iceberg_event;
};
void PrintTo(const RegisterCase& c, std::ostream* os) { *os << c.name; }

class RegisterAnswers : public CatalogTest, public ::testing::WithParamInterface<RegisterCase> {};

// Every answer here fails the registration, so no table read follows; only undecodable answers log
// one iceberg event.
TEST_P(RegisterAnswers, FailureCaseAndNoTableRead) {
  const RegisterCase& c = GetParam();
  answer_and_close(kRegisterRoute, c.raw);
  auto r = create_external_table_from_metadata(ctx_, *agent_, kRegister);
  EXPECT_EQ(case_of(r), c.failure_case);
  EXPECT_EQ(server_.requests().size(), 1u);
  if (c.iceberg_event) {
    ASSERT_EQ(captured_events().size(), 1u);
    EXPECT_EQ(captured_events()[0].target, "morvane::api::iceberg");
    EXPECT_EQ(captured_events()[0].message.rfind("Failed to parse iceberg response: ", 0), 0u)
        << captured_events()[0].message;
  } else {
    EXPECT_TRUE(captured_events().empty());
  }
}

// An error envelope keeps its kind (17); an empty 409, a success envelope under 500 and a cut 5xx
// give case 30 with no event; a 200 without metadata or a cut 2xx give 31 with an event.
INSTANTIATE_TEST_SUITE_P(
    Iceberg, RegisterAnswers,
    ::testing::Values(
        RegisterCase{"error_envelope", http_response(409, error_body("NAMESPACE_NOT_FOUND",
                     R"({"namespace_name":"ns","input_ref":"dev","ref":)" + kBranchRef + "}")),
                     17, false},
        RegisterCase{"empty_409", http_response(409, ""), 30, false},
        RegisterCase{"success_envelope_500", http_response(500, R"({"data":1,"metadata":{}})"), 30,
                     false},
        RegisterCase{"no_metadata", http_response(200, R"({"config":{}})"), 31, true},
        RegisterCase{"cut_2xx", "HTTP/1.1 200 OK\r\ncontent-length: 50\r\n\r\n{\"metadata\":", 31,
                     true},
        RegisterCase{"cut_5xx", "HTTP/1.1 503 No\r\ncontent-length: 50\r\n\r\n{\"error\":", 30,
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

// A given argument wins even when empty; otherwise the active branch is used, and with neither the
// result is "-".
TEST(RegisterBranch, ArgumentThenActiveBranchThenHyphen) {
  EXPECT_EQ(resolve_register_branch(std::string("b"), std::string("dev")), "b");
  EXPECT_EQ(resolve_register_branch(std::string(""), std::string("dev")), "");
  EXPECT_EQ(resolve_register_branch(std::nullopt, std::string("dev")), "dev");
  EXPECT_EQ(resolve_register_branch(std::nullopt, std::nullopt), "-");
}

}  // namespace
}  // namespace morvane::api
