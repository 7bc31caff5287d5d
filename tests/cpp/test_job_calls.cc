// The unary calls of the job service: which carry a deadline on the wire, how a call without one
// is still bounded, CancelJob's outcomes, the common part of job requests, and the stub seam.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/job_listing.h"
#include "config/uri.h"
#include "jobs/calls.h"
#include "jobs/commander.h"
#include "jobs/job_wait.h"
#include "fake_stub.h"
#include "jobs/stub.h"
#include "job_test_support.h"

namespace morvane::jobs {
namespace {

using std::chrono::seconds;

using testing::runtime;
using testing::standin;

// Every call in this file authenticates with "calls-key", which
// DeadlineTravelsOnlyOnInspectionCalls expects back as "Bearer calls-key"; the timeout is in
// seconds.
std::shared_ptr<CommanderClient> client(uint64_t timeout = 30) {
  return testing::commander_client("calls-key", timeout);
}

TEST(Calls, DeadlineTravelsOnlyOnInspectionCalls) {
  auto c = client(30);
  struct Case {
    const char* method;
    std::function<bool()> call;  // true when the call succeeded
    bool deadline;
  };
  const Case cases[] = {
      {"GetJobs", [&] { return call_get_jobs(*c, {}, std::nullopt).has_value(); }, true},
      {"GetLogs", [&] { return call_get_logs(*c, {}, std::nullopt).has_value(); }, true},
      {"GetJobContext", [&] { return call_get_job_context(*c, {}, std::nullopt).has_value(); }, true},
      {"GetMorvaneInfo", [&] { return call_get_morvane_info(*c, {}, std::nullopt).has_value(); }, true},
      // The run's organization-key lookup sends no deadline of its own.
      {"GetMorvaneInfo", [&] { return call_get_morvane_info_untimed(*c, runtime(), {}).has_value(); }, false},
      {"CancelJob", [&] { return call_cancel_job(*c, runtime(), {}).has_value(); }, false},
      {"QueryRun", [&] { return call_query_run(*c, runtime(), {}).has_value(); }, false},
      {"CodeSnapshotRun", [&] { return call_code_snapshot_run(*c, runtime(), {}).has_value(); }, false},
      {"ExternalTableCreate", [&] { return call_external_table_create(*c, runtime(), {}).has_value(); }, false},
      {"TableCreatePlan", [&] { return call_table_create_plan(*c, runtime(), {}).has_value(); }, false},
      {"TableCreatePlanApply", [&] { return call_table_create_plan_apply(*c, runtime(), {}).has_value(); }, false},
      {"TableDataImport", [&] { return call_table_data_import(*c, runtime(), {}).has_value(); }, false},
  };
  for (const Case& k : cases) {
    ASSERT_TRUE(k.call()) << k.method;
    json::Value call = standin().last_call(k.method);
    auto left = testing::remaining_deadline(call);
    EXPECT_EQ(left.has_value(), k.deadline) << k.method;
    if (left) {
      EXPECT_GT(*left, 25.0) << k.method;
      EXPECT_LE(*left, 30.0 * 1.02) << k.method;
    }
    EXPECT_EQ(testing::metadata_values(call, "authorization"), std::vector<std::string>{"Bearer calls-key"})
        << k.method;
  }
}

TEST(Calls, CallWithoutDeadlineIsCutOffAtTheRequestTimeout) {
  auto c = client(1);
  for (std::string method : {"QueryRun", "CancelJob", "GetMorvaneInfo"}) {
    standin().script(R"({"method": ")" + method + R"(", "delay": 20})");
    auto start = std::chrono::steady_clock::now();
    Status failed = method == "QueryRun"    ? call_query_run(*c, runtime(), {}).error()
                    : method == "CancelJob" ? call_cancel_job(*c, runtime(), {}).error()
                                            : call_get_morvane_info_untimed(*c, runtime(), {}).error();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(failed, (Status{StatusCode::Cancelled, "Timeout expired", {}})) << method;
    EXPECT_GE(took, std::chrono::milliseconds(950)) << method;
    EXPECT_LT(took, seconds(5)) << method;
    EXPECT_FALSE(testing::remaining_deadline(standin().last_call(method))) << method;
  }
  // A quick answer is not disturbed by its timer, and a later call starts a new one.
  ASSERT_TRUE(call_query_run(*c, runtime(), {}));
  ASSERT_TRUE(call_query_run(*c, runtime(), {}));
}

// When the answer lacks grpc-status, the code comes from the HTTP status and the message names it;
// for example 429 gives Unavailable and "...mapped from HTTP status code 429"; both the
// deadline-carrying and the untimed call map the same way.
TEST(Calls, AnswerWithoutGrpcStatusIsMappedFromTheHttpStatus) {
  const std::pair<int, StatusCode> cases[] = {
      {400, StatusCode::Internal},    {401, StatusCode::Unauthenticated}, {403, StatusCode::PermissionDenied},
      {404, StatusCode::Unimplemented}, {429, StatusCode::Unavailable},   {502, StatusCode::Unavailable},
      {503, StatusCode::Unavailable}, {504, StatusCode::Unavailable},     {418, StatusCode::Unknown},
  };
  for (const auto& [http, code] : cases) {
    standin().script_http2(http);
    auto c = client();  // a new connection, which the scripted front answers
    Status expected{code, "grpc-status header missing, mapped from HTTP status code " + std::to_string(http), {}};
    EXPECT_EQ(call_get_jobs(*c, {}, std::nullopt).error(), expected) << http;
    EXPECT_EQ(call_query_run(*c, runtime(), {}).error(), expected) << http;
  }
}

// A status sent by the service on a submission comes back unchanged, its details as the message
// and no metadata.
TEST(Calls, ServiceStatusOnASubmissionIsPassedOn) {
  auto c = client();
  standin().script(R"({"method": "TableDataImport", "status": "CANCELLED", "details": "proxy reset"})");
  EXPECT_EQ(call_table_data_import(*c, runtime(), {}).error(), (Status{StatusCode::Cancelled, "proxy reset", {}}));
}

// An error reply yields its status text, a response without the common part yields "response
// missing job ID", and any present common part yields no failure.
TEST(Calls, SubmissionFailureSaysWhyNoJobIsNamed) {
  Status refused{StatusCode::Unavailable, "down", {}};
  v2::QueryRunResponse named;
  named.mutable_job_response_common();  // an empty id still names the job
  v2::QueryRunResponse with_id;
  with_id.mutable_job_response_common()->set_job_id("j1");
  const std::pair<Reply<v2::QueryRunResponse>, std::optional<std::string>> cases[] = {
      {unexpected(refused), status_text(refused)},
      {v2::QueryRunResponse(), "response missing job ID"},
      {named, std::nullopt},
      {with_id, std::nullopt},
  };
  for (const auto& [reply, expected] : cases) EXPECT_EQ(submission_failure(reply), expected);
}

// The status keeps the head's metadata before the trailer's, in that order.
TEST(Calls, StatusAfterTheHeadCarriesTheHeadsHeadersToo) {
  auto c = client();
  standin().script(R"({"method": "GetLogs", "status": "ABORTED", "details": "late",
                       "initial_metadata": [["x-head", "h"]], "trailing_metadata": [["x-tail", "t"]]})");
  Status failed = call_get_logs(*c, {}, std::nullopt).error();
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(failed, (Status{StatusCode::Aborted, "late", {Pair{"x-head", "h"}, Pair{"x-tail", "t"}}}));
  // A trailers-only answer has no head.
  standin().script(R"({"method": "GetLogs", "status": "ABORTED", "details": "early", "trailing_metadata": [["x-tail", "t"]]})");
  EXPECT_EQ(call_get_logs(*c, {}, std::nullopt).error(), (Status{StatusCode::Aborted, "early", {Pair{"x-tail", "t"}}}));
  // A status made on the client side carries nothing.
  auto quick = client(1);
  standin().script(R"({"method": "GetLogs", "delay": 20})");
  EXPECT_EQ(call_get_logs(*quick, {}, std::nullopt).error(), (Status{StatusCode::Cancelled, "Timeout expired", {}}));
}

// A 5 MiB string field exceeds the 4194304-byte limit named in the text; only the text's start and
// its limit part are pinned, not the size found in between.
TEST(Calls, OversizedAnswerFailsWithTheSizeLimitText) {
  auto c = client();
  std::string big(5 * 1024 * 1024, 'x');
  standin().script(R"({"method": "GetMorvaneInfo", "response": {"user": ")" + big + R"("}})");
  auto reply = call_get_morvane_info(*c, {}, std::nullopt);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, StatusCode::OutOfRange);
  EXPECT_EQ(reply.error().message.rfind("Error, decoded message length too large: found ", 0), 0u)
      << reply.error().message;
  EXPECT_NE(reply.error().message.find(" bytes, the limit is: 4194304 bytes"), std::string::npos)
      << reply.error().message;
}

// Status 1 is success and its message is dropped, 2 gives "failed to cancel job: " plus the
// message, other values give "unexpected cancel status: " plus the message (empty when absent),
// and an RPC error gives the transport error text with status, details and metadata.
TEST(CancelJob, OutcomesAndTheirTexts) {
  auto c = client();
  struct Case {
    const char* script;
    std::optional<std::string> text;  // nullopt: success
  };
  const Case cases[] = {
      {R"({"method": "CancelJob", "response": {"status": 1, "message": "not shown"}})", std::nullopt},
      {R"({"method": "CancelJob", "response": {"status": 2, "message": "already done"}})",
       "failed to cancel job: already done"},
      {R"({"method": "CancelJob", "response": {"status": 0}})", "unexpected cancel status: "},
      {R"({"method": "CancelJob", "response": {"status": 3, "message": "m"}})", "unexpected cancel status: m"},
      {R"({"method": "CancelJob", "status": "NOT_FOUND", "details": "no job j", "trailing_metadata": [["k", "v"]]})",
       "transport error: status: 'Some requested entity was not found', self: \"no job j\", metadata: {\"k\": \"v\"}"},
  };
  for (const Case& k : cases) {
    standin().script(k.script);
    auto result = cancel_job(*c, runtime(), "job-7");
    // Every case, the refused ones included, must still have sent job-7.
    EXPECT_EQ(standin().last_call("CancelJob").find("request")->find("job")->find("job_id")->as_string(), "job-7");
    if (!k.text) {
      EXPECT_TRUE(result) << k.script;
      continue;
    }
    ASSERT_FALSE(result) << k.script;
    EXPECT_EQ(cancel_error_text(result.error()), *k.text);
  }
  // Only the job id is on the wire.
  json::Value request = *standin().last_call("CancelJob").find("request");
  // After the loop, the last request holds one member, "job", which holds only the job id.
  EXPECT_EQ(request.as_object().size(), 1u);
  EXPECT_EQ(request.find("job")->as_object().size(), 1u);
}

// A priority given is set as is, none leaves it unset; the version, args and this machine's
// hostname are always filled in.
TEST(JobRequestCommon, PriorityHostAndArgs) {
  for (int32_t good : {1, 10}) {
    auto r = build_job_request_common(good, {});
    EXPECT_TRUE(r.has_priority());
    EXPECT_EQ(r.priority(), good);
  }
  std::map<std::string, std::string> args{{"a", ""}};
  auto common = build_job_request_common(std::nullopt, args);
  auto* r = &common;
  EXPECT_FALSE(r->has_priority());
  EXPECT_EQ(r->client_version(), "0.1.3");
  EXPECT_EQ(r->unused_4(), 0);
  EXPECT_EQ(r->args().size(), 1u);
  // The zeroed buffer and the size minus one keep the result NUL-terminated even if the name is
  // cut short.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(r->hostname(), host);
  // The record's wire form: version, host, one args entry that holds only its key.
  std::string expected = std::string("\x0a\x05") + "0.1.3" + "\x12" + static_cast<char>(r->hostname().size()) +
                         r->hostname() + std::string("\x1a\x03\x0a\x01" "a", 5);
  EXPECT_EQ(job_request_common_wire(*r), expected);
}

// Each case lists only the bytes after the version field, showing which empty key, value, host or
// unset priority is left out; an entry whose key and value are both empty still appears, as a
// two-byte entry.
TEST(JobRequestCommon, WireFormLeavesOutEmptyFields) {
  struct Case {
    std::map<std::string, std::string> args;
    std::optional<int32_t> priority;
    std::string host;
    std::string wire;  // after the version field
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {{{"a", ""}}, std::nullopt, "", "\x1a\x03\x0a\x01" "a"s},
      {{{"", "x"}}, std::nullopt, "", "\x1a\x03\x12\x01" "x"s},
      {{{"", ""}}, std::nullopt, "", "\x1a\x00"s},
      {{{"k", "v"}}, std::nullopt, "", "\x1a\x06\x0a\x01k\x12\x01v"s},
      {{}, 10, "h", "\x12\x01h\x28\x0a"s},
      {{}, 1, "", "\x28\x01"s},
  };
  for (const Case& c : cases) {
    v2::JobRequestCommon common;
    common.set_client_version("0.1.3");
    common.set_hostname(c.host);
    for (const auto& [k, v] : c.args) (*common.mutable_args())[k] = v;
    if (c.priority) common.set_priority(*c.priority);
    // The failure message shows the wire length, since the bytes themselves don't print readably.
    EXPECT_EQ(job_request_common_wire(common), "\x0a\x05" "0.1.3"s + c.wire) << c.wire.size();
  }
  // Two entries, in the map's own order.
  v2::JobRequestCommon two;
  (*two.mutable_args())["a"] = "";
  (*two.mutable_args())[""] = "x";
  // With two entries, the test checks the total size and that each entry's bytes appear somewhere,
  // not their exact order.
  std::string wire = job_request_common_wire(two);
  EXPECT_EQ(wire.size(), 10u);
  EXPECT_NE(wire.find("\x1a\x03\x0a\x01" "a"s), std::string::npos);
  EXPECT_NE(wire.find("\x1a\x03\x12\x01" "x"s), std::string::npos);
}

// With 30 seeded jobs and pages of at most 10, a limit of 25 asks for 25, then 15, then 5 as each
// page of 10 is subtracted; no limit sends no field; a limit above 32 bits is sent as 2147483647
// and yields all 30; a limit of 0 makes one request without a limit and yields nothing.
TEST(JobListing, LimitBudgetAndSaturatedPageSizes) {
  // The reset gives each run a clean job set and clean call records.
  standin().reset();
  standin().seed_jobs(R"({"count": 30, "max_page_size": 10})");
  auto c = client();
  struct Case {
    std::optional<uint64_t> limit;
    size_t count;
    std::vector<int64_t> sizes;  // the limit field of each request (0: none)
  };
  const Case cases[] = {
      {25, 25, {25, 15, 5}},
      {std::nullopt, 30, {0, 0, 0}},
      {(uint64_t{1} << 32) + 5, 30, {2147483647, 2147483647, 2147483647}},
      {0, 0, {0}},
  };
  for (const Case& k : cases) {
    // Only calls made after this count belong to the current case.
    size_t before = standin().calls("GetJobs").size();
    auto pager = client::start_job_listing(c, {}, k.limit, 30);
    ASSERT_TRUE(pager);
    size_t n = 0;
    while (pager->next().kind == client::JobPager::Step::Kind::kItem) ++n;
    EXPECT_EQ(n, k.count);
    auto calls = standin().calls("GetJobs");
    std::vector<int64_t> sizes;
    for (size_t i = before; i < calls.size(); ++i) {
      const json::Value* limit = calls[i].find("request")->find("limit");
      // A request without a limit field is recorded as 0, matching the cases' convention.
      sizes.push_back(limit ? static_cast<int64_t>(limit->as_unsigned()) : 0);
    }
    EXPECT_EQ(sizes, k.sizes);
  }
}

// A fake service behind the stub seam: answers GetJobs from a list and counts the calls.
class FakeStub final : public testing::UnansweringStub {
 public:
  // Atomic, since it may be updated from the call's thread while the test reads it.
  std::atomic<int> get_jobs_calls{0};

  ::grpc::Status GetJobs(::grpc::ClientContext*, const v2::GetJobsRequest& request,
                         WireMessage* response) override {
    ++get_jobs_calls;
    v2::GetJobsResponse answer;
    // Each requested id comes back with "-found" appended, so the test can tell the answer came
    // from this fake.
    for (const auto& id : request.filter_by_ids()) answer.add_jobs()->set_id(id + "-found");
    *response = wire_message(answer.SerializeAsString());
    return ::grpc::Status::OK;
  }
  // GetLogs answers with the bytes given.
  std::string logs_answer;
  ::grpc::Status GetLogs(::grpc::ClientContext*, const v2::GetLogsRequest&, WireMessage* response) override {
    // With no bytes set, GetLogs fails as UNIMPLEMENTED "fake"; otherwise the given bytes are
    // returned for the call to decode.
    if (logs_answer.empty()) return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "fake");
    *response = wire_message(logs_answer);
    return ::grpc::Status::OK;
  }
};

TEST(StubSeam, CallsReachAFakeService) {
  auto fake = std::make_shared<FakeStub>();
  // Calls made through this client go to the fake stub in place of a network channel.
  auto c = client_over_stub(fake, 30);
  v2::GetJobsRequest request;
  request.add_filter_by_ids("j");
  auto reply = call_get_jobs(*c, request, std::nullopt);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->jobs_size(), 1);
  EXPECT_EQ(reply->jobs(0).id(), "j-found");
  EXPECT_EQ(fake->get_jobs_calls.load(), 1);
  // The stub's UNIMPLEMENTED status reaches the caller as Unimplemented with the stub's message
  // and no metadata.
  EXPECT_EQ(call_get_logs(*c, {}, std::nullopt).error(), (Status{StatusCode::Unimplemented, "fake", {}}));
  // The answer's bytes are decoded by the call: GetLogsResponse.events[0].task_start.task_id not UTF-8.
  fake->logs_answer = std::string("\x0a\x06\x0a\x04\x1a\x02\xc3\x28", 8);
  // The decode error names the path from the innermost message outward, ending in the reason.
  EXPECT_EQ(call_get_logs(*c, {}, std::nullopt).error(),
            (Status{StatusCode::Internal,
                    "failed to decode Protobuf message: TaskStartEvent.task_id: RunnerEvent.event: GetLogsResponse.events: "
                    "invalid string value: data is not UTF-8 encoded",
                    {}}));
}

}  // namespace
}  // namespace morvane::jobs
