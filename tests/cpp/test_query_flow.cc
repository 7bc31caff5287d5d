// The query flow of the client core against the stand-in's job service, with a recording stand-in
// for the Arrow library's fetch: option checks before any call, the request on the wire, each
// outcome's text, which announcement is fetched, the deadline with its cancellation, how the
// fetch's statuses become failures, and a scan as the query of its statement.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/query.h"
#include "log/log.h"
#include "job_test_support.h"

namespace morvane::client {
namespace {

using testing::runtime;
using testing::standin;

// The environment answers only MORVANE_API_ENDPOINT, pointing it at standin(); every other
// variable reads as unset, and the path lookup returns "/nonexistent". A build failure throws
// because no test here can go on without a client.
Client make_client(uint64_t timeout = 30) {
  ClientOptions options;
  options.api_key = "query-key";
  options.client_timeout = timeout;
  std::string endpoint = standin().endpoint();
  config::Environment env{[endpoint](const char* name) -> std::optional<std::string> {
                            if (std::string_view(name) == "MORVANE_API_ENDPOINT") return endpoint;
                            return std::nullopt;
                          },
                          []() -> std::optional<std::filesystem::path> { return "/nonexistent"; }};
  auto built = build_client(options, env);
  if (!built) throw std::runtime_error("client could not be built");
  return std::move(*built);
}

// What the fake fetch saw, and what it answers.
struct FetchRecord {
  // Filled in by fake_fetch on each call; `answer` and `text` are what the next fetch returns, and
  // the rest is what the last fetch was given.
  int calls = 0;
  std::string endpoint, token;
  bool has_max_rows = false;
  uint64_t max_rows = 0;
  double timeout = 0;
  bool trace = false;
  bool keeps_all = false;
  int answer = MORVANE_ARROW_OK;
  std::string text;
};
// Global because fake_fetch is a plain function pointer with no context argument; run() clears it
// before each query.
FetchRecord g_fetch;

// The endpoint and token are copied by their explicit sizes. On a non-OK answer the error text is
// allocated with strdup, which pairs with free_text's free. On success the stream gets only a
// release callback, which clears itself, so the stream can be released once.
int fake_fetch(const MorvaneFlightQuery* q, ArrowArrayStream* out, char** error) {
  g_fetch.calls++;
  g_fetch.endpoint.assign(q->endpoint, q->endpoint_size);
  g_fetch.token.assign(q->token, q->token_size);
  g_fetch.has_max_rows = q->has_max_rows != 0;
  g_fetch.max_rows = q->max_rows;
  g_fetch.timeout = q->timeout_seconds;
  g_fetch.trace = q->trace_context != nullptr;
  g_fetch.keeps_all = q->keeps_all != 0;
  if (g_fetch.answer != MORVANE_ARROW_OK) {
    *error = strdup(g_fetch.text.c_str());
    return g_fetch.answer;
  }
  out->release = [](ArrowArrayStream* s) { s->release = nullptr; };
  return MORVANE_ARROW_OK;
}

MorvaneArrowApi fake_arrow() {
  // Value-initialisation leaves every entry other than the four set below zeroed; the version and
  // table size describe this struct to the client.
  MorvaneArrowApi api{};
  api.abi_version = MORVANE_ARROW_ABI_VERSION;
  api.table_size = sizeof(MorvaneArrowApi);
  api.free_text = [](char* text) { free(text); };
  api.flight_fetch = &fake_fetch;
  return api;
}

// Both the log sink and the readers in CaptureLog take this lock before touching g_events.
std::mutex g_mutex;
std::vector<log::Event> g_events;
// Construction clears earlier events and installs the sink, and destruction uninstalls it, so only
// events logged while one CaptureLog is alive are kept. Because the sink and the events are
// global, two live instances would share them.
struct CaptureLog {
  CaptureLog() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events.clear();
    log::set_sink([](log::Event&& e) {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_events.push_back(std::move(e));
    });
  }
  ~CaptureLog() { log::set_sink(nullptr); }
  std::vector<std::string> messages(std::string_view target) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<std::string> out;
    for (const auto& e : g_events) {
      if (e.target == target) out.push_back(e.message);
    }
    return out;
  }
  std::vector<log::Event> events(std::string_view target) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<log::Event> out;
    for (const auto& e : g_events) {
      if (e.target == target) out.push_back(e);
    }
    return out;
  }
};

Outcome<ResultStream> run(const QueryRequest& request, uint64_t timeout = 30) {
  // Everything is reset except answer and text, so a test can set the fetch's answer before
  // calling run, as FetchStatusesBecomeFailures does.
  g_fetch = FetchRecord{.answer = g_fetch.answer, .text = g_fetch.text};
  Client client = make_client(timeout);
  MorvaneArrowApi arrow = fake_arrow();
  return execute_query(client, arrow, request);
}

std::string event(const std::string& job_id, const std::string& member) {
  // Wraps a runner_event member in a log message for `job_id`, the shape the SubscribeLogs stream
  // delivers.
  return R"({"message": {"job_id": ")" + job_id + R"(", "runner_event": )" + member + "}}";
}
std::string announce(const std::string& endpoint, const std::string& token) {
  return R"({"flight_server_start": {"endpoint": ")" + endpoint + R"(", "magic_token": ")" + token + R"("}})";
}
const char kSuccess[] = R"({"job_completion": {"success": {"msg": "ok"}}})";

// QueryRun answers `job_id`; SubscribeLogs for it streams `events`, then `tail` (extra plan members).
void script_job(const std::string& job_id, const std::vector<std::string>& events, const std::string& tail = "") {
  standin().script(R"({"method": "QueryRun", "response": {"job_response_common": {"job_id": ")" + job_id + R"("}}})");
  std::string plan = R"({"method": "SubscribeLogs", "match": {"job_id": ")" + job_id + R"("}, "events": [)";
  // Events are comma-joined into the JSON array. `tail` is spliced in after the array inside the
  // same plan object; tests use it to hold the stream open or to end it with a status.
  for (size_t i = 0; i < events.size(); ++i) plan += (i ? ", " : "") + event(job_id, events[i]);
  standin().script_stream(plan + "]" + tail + "}");
}

class QueryFlow : public ::testing::Test {
 protected:
  // Resets the shared fetch answer, so a failing answer set by one test cannot leak into the next.
  void SetUp() override {
    standin().reset();
    g_fetch.answer = MORVANE_ARROW_OK;
  }
};

TEST_F(QueryFlow, BadOptionsFailBeforeAnyCall) {
  struct Case {
    std::optional<uint64_t> priority;
    std::optional<std::string> cache;
    const char* text;
  } cases[] = {
      {0, std::nullopt, "priority must be between 1 and 10"},
      {11, "bad", "priority must be between 1 and 10"},
      {4294967295ull, std::nullopt, "priority must be between 1 and 10"},
      {10, "ON", "cache must be 'on' or 'off'"},
      {std::nullopt, "", "cache must be 'on' or 'off'"},
  };
  for (const auto& c : cases) {
    QueryRequest request{.sql = "SELECT 1", .cache = c.cache, .priority = c.priority};
    auto got = run(request);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, Failure::Code::InvalidArgument);
    EXPECT_EQ(got.error().message, c.text);
  }
  EXPECT_TRUE(standin().calls().empty());
}

TEST_F(QueryFlow, RequestOnTheWireAndTheFetchOfTheLastAnnouncement) {
  // Two announcements arrive, and only the last one ("second:2", "t2") is fetched. An event that
  // is neither an announcement nor a completion does not disturb the wait.
  script_job("q-wire", {announce("http://first:1", "t1"), R"({"task_start": {"task_id": "a"}})",
                        announce("second:2", "t2"), kSuccess});
  CaptureLog log;
  QueryRequest request{.sql = "SELECT 1", .ref = "", .max_rows = 5, .cache = "on", .args = {{"k", "v"}},
                       .priority = 3, .client_timeout = 7};
  auto got = run(request);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(g_fetch.calls, 1);
  EXPECT_EQ(g_fetch.endpoint, "second:2");  // normalised by the fetch itself
  EXPECT_EQ(g_fetch.token, "t2");
  EXPECT_TRUE(g_fetch.has_max_rows);
  EXPECT_EQ(g_fetch.max_rows, 5u);
  // The request's client_timeout of 7 takes precedence over the client's 30 for both the fetch and
  // the log subscription's deadline.
  EXPECT_EQ(g_fetch.timeout, 7.0);
  EXPECT_FALSE(g_fetch.trace);
  json::Value sent = standin().last_call("QueryRun");
  const json::Value* body = sent.find("request");
  // An empty ref is still sent as a field, while a namespace that was never set is omitted
  // entirely.
  EXPECT_EQ(body->find("ref")->as_string(), "");
  EXPECT_EQ(body->find("sql_query")->as_string(), "SELECT 1");
  EXPECT_EQ(body->find("cache")->as_string(), "on");
  EXPECT_EQ(body->find("namespace"), nullptr);
  EXPECT_EQ(body->find("job_request_common")->find("priority")->as_unsigned(), 3u);
  EXPECT_FALSE(testing::remaining_deadline(sent).has_value());  // the submission carries no deadline
  auto deadline = testing::remaining_deadline(standin().last_call("SubscribeLogs"));
  ASSERT_TRUE(deadline);
  // The deadline is read after the call, so some time has passed; it must fall a little below 7
  // seconds, with a small margin above.
  EXPECT_GT(*deadline, 5.0);
  EXPECT_LE(*deadline, 7.1);
  EXPECT_EQ(log.messages("morvane::python::query"), std::vector<std::string>{"successfully planned query"});
}

TEST_F(QueryFlow, EachEndOfTheWait) {
  struct Case {
    std::vector<std::string> events;
    Failure::Code kind;
    const char* text;  // nullptr: the fetch runs
  } cases[] = {
      {{announce("e", "t"), R"({"job_completion": {"failure": {"error_message": "boom", "error_code": 7}}})"},
       Failure::Code::QueryFailed, "job failed: boom (Unspecified)"},
      {{R"({"job_completion": {"rejected": {"reason": "busy"}}})"}, Failure::Code::QueryFailed,
       "job rejected: busy"},
      {{R"({"job_completion": {"job_id": "x"}})"}, Failure::Code::QueryFailed, "empty outcome"},
      {{kSuccess, announce("e", "t")}, Failure::Code::Service, "query completed, but no results available"},
      {{}, Failure::Code::Service, "query completed, but no results available"},
      {{announce("e", "t")}, Failure::Code::QueryFailed, nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string job = "q-end-" + std::to_string(n++);
    script_job(job, c.events);
    auto got = run(QueryRequest{.sql = "SELECT 1"});
    if (c.text == nullptr) {
      EXPECT_TRUE(got) << job;
      EXPECT_EQ(g_fetch.calls, 1) << job;
      continue;
    }
    ASSERT_FALSE(got) << job;
    EXPECT_EQ(got.error().code, c.kind) << job;
    EXPECT_EQ(got.error().message, c.text) << job;
    EXPECT_EQ(g_fetch.calls, 0) << job;
  }
  // None of these endings cancels the job.
  EXPECT_TRUE(standin().calls("CancelJob").empty());
}

TEST_F(QueryFlow, MissingJobIdAndSubmissionStatus) {
  // A response without a job ID, and a failing status on the submission, both stop before
  // SubscribeLogs. The status's details appear in the message.
  standin().script(R"({"method": "QueryRun", "response": {}})");
  auto got = run(QueryRequest{.sql = "SELECT 1"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "response missing job ID");
  standin().script(R"({"method": "QueryRun", "status": "UNAVAILABLE", "details": "down"})");
  got = run(QueryRequest{.sql = "SELECT 1"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, Failure::Code::QueryFailed);
  EXPECT_NE(got.error().message.find("down"), std::string::npos);
  EXPECT_TRUE(standin().calls("SubscribeLogs").empty());
}

TEST_F(QueryFlow, DeadlineCancelsTheJob) {
  struct Case {
    const char* cancel;
    const char* text;
    std::vector<std::string> logged;
  } cases[] = {
      {R"({"method": "CancelJob", "response": {"status": 1}})", "query execution timed out",
       {"successfully planned query", "query timed out, cancelling execution"}},
      {R"({"method": "CancelJob", "response": {"status": 2, "message": "gone"}})", "failed to cancel job: gone",
       {"successfully planned query", "query timed out, cancelling execution", "failed to cancel timed out query"}},
      {R"({"method": "CancelJob", "response": {"status": 5, "message": "odd"}})", "unexpected cancel status: odd",
       {"successfully planned query", "query timed out, cancelling execution", "failed to cancel timed out query"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string job = "q-late-" + std::to_string(n++);
    standin().script(c.cancel);
    script_job(job, {announce("e", "t")}, R"(, "hold": true)");
    CaptureLog log;
    auto got = run(QueryRequest{.sql = "SELECT 1", .client_timeout = 1});
    ASSERT_FALSE(got) << job;
    EXPECT_EQ(got.error().code, Failure::Code::QueryFailed);
    EXPECT_EQ(got.error().message, c.text);
    EXPECT_EQ(log.messages("morvane::python::query"), c.logged);
    EXPECT_EQ(standin().last_call("CancelJob").find("request")->find("job")->find("job_id")->as_string(), job);
    EXPECT_EQ(g_fetch.calls, 0);
  }
}

TEST_F(QueryFlow, EarlyStreamStatusesCancelNothing) {
  // The stream ends with a status before any event. Even DEADLINE_EXCEEDED, with the 20-second
  // timeout far from expired, is reported as a query failure carrying the details, not as a
  // timeout, and no cancel is sent.
  for (const char* status : {"CANCELLED", "UNAVAILABLE", "DEADLINE_EXCEEDED"}) {
    std::string job = std::string("q-status-") + status;
    script_job(job, {}, std::string(R"(, "status": ")") + status + R"(", "details": "reset")");
    auto got = run(QueryRequest{.sql = "SELECT 1", .client_timeout = 20});
    ASSERT_FALSE(got) << status;
    EXPECT_EQ(got.error().code, Failure::Code::QueryFailed);
    EXPECT_NE(got.error().message.find("reset"), std::string::npos) << got.error().message;
  }
  EXPECT_TRUE(standin().calls("CancelJob").empty());
}

TEST_F(QueryFlow, FetchStatusesBecomeFailures) {
  struct Case {
    int status;
    Failure::Code kind;
  } cases[] = {
      {MORVANE_ARROW_INVALID_ENDPOINT, Failure::Code::Service},
      {MORVANE_ARROW_QUERY_ERROR, Failure::Code::QueryFailed},
      {MORVANE_ARROW_TLS_SETUP, Failure::Code::Internal},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string job = "q-fetch-" + std::to_string(n++);
    script_job(job, {announce("e", "t"), kSuccess});
    g_fetch.answer = c.status;
    g_fetch.text = "text " + job;
    auto got = run(QueryRequest{.sql = "SELECT 1"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.kind);
    EXPECT_EQ(got.error().message, "text " + job);
  }
}

// A scan is the query of its statement: the statement on the wire, the scan's options with it, the
// namespace both in the statement and in the request, no row cap, the result kept whole.
TEST_F(QueryFlow, ScanRunsAsTheQueryOfItsStatement) {
  script_job("q-scan", {announce("e", "t"), kSuccess});
  CaptureLog log;
  // The query's own sql ("ignored") is replaced by the built statement. The table is qualified by
  // the namespace, "Amount" appears as "amount" in the statement, and the keywords and parentheses
  // are kept as written.
  ScanRequest scan{.table = "orders", .columns = std::vector<std::string>{"id", "x.y"},
                   .filters = "Amount > 50 AND (paid OR id IS NULL)", .limit = 5,
                   .query = {.sql = "ignored", .ref = "main", .namespace_name = "sales", .max_rows = 3,
                             .cache = "off", .args = {{"k", "v"}}, .priority = 9, .client_timeout = 11}};
  auto query = scan_query(std::move(scan));
  ASSERT_TRUE(query) << query.error().message;
  const char statement[] = "SELECT id, x.y FROM sales.orders WHERE amount > 50 AND (paid OR id IS NULL) LIMIT 5";
  EXPECT_EQ(query->sql, statement);
  // Building the statement logs exactly one Debug event, whose only field is the statement under
  // "sql".
  auto built = log.events("morvane::python::query");
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0].level, log::Level::Debug);
  EXPECT_EQ(built[0].message, "built SQL query");
  ASSERT_EQ(built[0].fields.size(), 1u);
  EXPECT_EQ(built[0].fields[0].key, "sql");
  EXPECT_EQ(built[0].fields[0].value, statement);

  auto got = run(*query);
  ASSERT_TRUE(got) << got.error().message;
  // The scan's max_rows of 3 is not passed on: the fetch gets no row cap and keeps the whole
  // result, and the limit lives in the statement instead.
  EXPECT_FALSE(g_fetch.has_max_rows);
  EXPECT_TRUE(g_fetch.keeps_all);
  EXPECT_EQ(g_fetch.timeout, 11.0);
  json::Value sent = standin().last_call("QueryRun");
  const json::Value* body = sent.find("request");
  EXPECT_EQ(body->find("sql_query")->as_string(), statement);
  EXPECT_EQ(body->find("namespace")->as_string(), "sales");
  EXPECT_EQ(body->find("ref")->as_string(), "main");
  EXPECT_EQ(body->find("cache")->as_string(), "off");
  EXPECT_EQ(body->find("job_request_common")->find("priority")->as_unsigned(), 9u);
  EXPECT_EQ(log.messages("morvane::python::query"),
            (std::vector<std::string>{"built SQL query", "successfully planned query"}));
}

// The statement's failures are the caller's: InvalidArgument, columns checked before the filter, and
// both before the options (a bad priority waits for execute_query); nothing is logged or sent.
TEST_F(QueryFlow, ScanStatementFailuresComeFirst) {
  struct Case {
    std::optional<std::vector<std::string>> columns;
    std::optional<std::string> filters;
    std::optional<uint64_t> priority;
    const char* text;
  } cases[] = {
      {std::vector<std::string>{}, std::nullopt, std::nullopt, "Empty column list"},
      {std::vector<std::string>{}, "a;", 0, "Empty column list"},
      {std::nullopt, "1 = 1; DROP TABLE cities", std::nullopt, "Invalid SQL filter"},
      {std::vector<std::string>{"id"}, "a FROM cities", 11, "Invalid SQL filter"},
      {std::nullopt, "", std::nullopt, "Invalid SQL filter"},
      {std::nullopt, "$2222222222", std::nullopt, "Invalid SQL filter"},
  };
  CaptureLog log;
  for (const auto& c : cases) {
    auto got = scan_query(ScanRequest{.table = "cities", .columns = c.columns, .filters = c.filters,
                                      .query = {.priority = c.priority}});
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().code, Failure::Code::InvalidArgument);
    EXPECT_EQ(got.error().message, c.text);
  }
  EXPECT_TRUE(log.events("morvane::python::query").empty());
  EXPECT_TRUE(standin().calls().empty());
}

}  // namespace
}  // namespace morvane::client
