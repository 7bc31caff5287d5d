// The job wait against the stand-in service: events in the orders the service may send them, each
// outcome's text, early ends, the deadline with its cancellation, and statuses that are not a
// timeout. Also the runner-event stream's request on the wire, and a run's record of the task
// starts and stops that the events bring.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/run.h"
#include "config/uri.h"
#include "jobs/calls.h"
#include "jobs/channel.h"
#include "jobs/commander.h"
#include "jobs/job_wait.h"
#include "jobs/stub.h"
#include "log/log.h"
#include "cpu_time.h"
#include "job_test_support.h"
#include "same_hash_names.h"

namespace morvane::jobs {
namespace {

using std::chrono::seconds;

using testing::runtime;
using testing::standin;

// Every wait in this file builds its client here, so every recorded call carries the key
// "wait-key", and the first test checks for that key as "Bearer wait-key" in the authorization
// metadata. The timeout is the client's own, separate from the wait's.
std::shared_ptr<CommanderClient> client(uint64_t timeout = 30) {
  return testing::commander_client("wait-key", timeout);
}

// Every access to g_events happens under this mutex, so a sink call made while a test reads the
// events cannot race the read.
std::mutex g_mutex;
std::vector<log::Event> g_events;
// The sink that CaptureLog installs: it appends each log event, in arrival order, to the shared
// list.
void record(log::Event&& e) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_events.push_back(std::move(e));
}
// There is only one shared list, so only one CaptureLog should be alive at a time.
struct CaptureLog {
  // Clearing before installing the sink drops events left from earlier tests, so counts start at
  // zero for this capture.
  CaptureLog() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events.clear();
    log::set_sink(record);
  }
  // Passing nullptr removes the sink, so events logged after the capture ends are not recorded.
  ~CaptureLog() { log::set_sink(nullptr); }
  // Returns a copy taken under the lock, so callers can inspect it while more events arrive.
  std::vector<log::Event> events() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_events;
  }
};

// What one wait gave: the handler's events by kind, and the result.
struct Waited {
  // The kind names from kind_of, in the order the handler received the events.
  std::vector<std::string> handled;
  // The default is a success value; wait always overwrites it with wait_for_job's result.
  Expected<JobOutcome, JobWaitError> result = JobOutcome{};
  // Wall time of the wait_for_job call alone, measured on the steady clock so clock changes cannot
  // skew it.
  std::chrono::steady_clock::duration took{};
};

// Other events return their member name, for example "global_liveliness_heartbeat". Every other
// kind is looked up by its variant index, so kNames must follow the order of RunnerEventRecord's
// alternatives. Some table names differ from the JSON member, as "table_create_plan_done" does for
// "table_create_plan_done_event".
std::string kind_of(const RunnerEventRecord& e) {
  static constexpr const char* kNames[] = {"task_start", "task_completion", "job_completion", "runtime_user_log",
                                           "flight_server_start", "table_create_plan_done",
                                           "table_create_plan_apply_done_event"};
  if (auto* other = std::get_if<OtherRunnerEvent>(&e)) return other->member;
  return kNames[e.index()];
}

// Each call makes a fresh client with the default 30-second client timeout. The timeout argument
// goes only to wait_for_job as the wait's deadline, which the deadline tests set to 1.
Waited wait(const std::string& job_id, uint64_t timeout = 30) {
  auto c = client();
  Waited w;
  auto start = std::chrono::steady_clock::now();
  w.result = wait_for_job(*c, runtime(), job_id, timeout,
                          [&](const RunnerEventRecord& e) { w.handled.push_back(kind_of(e)); });
  w.took = std::chrono::steady_clock::now() - start;
  return w;
}

// A stream script for `job_id` with the given events (JSON of RunnerEvent members) and tail.
std::string stream_plan(const std::string& job_id, const std::vector<std::string>& events,
                        const std::string& tail = "") {
  // Example: stream_plan("j", {"{}"}) gives {"method": "SubscribeLogs", "match": {"job_id": "j"},
  // "events": [{"message": {"job_id": "j", "runner_event": {}}}]}. The tail goes between the
  // events array's ']' and the final '}', so a non-empty tail must begin with a comma, as in `,
  // "hold": true`.
  std::string plan = R"({"method": "SubscribeLogs", "match": {"job_id": ")" + job_id + R"("}, "events": [)";
  for (size_t i = 0; i < events.size(); ++i) {
    if (i) plan += ", ";
    plan += R"({"message": {"job_id": ")" + job_id + R"(", "runner_event": )" + events[i] + "}}";
  }
  return plan + "]" + tail + "}";
}

// A failed wait is only a non-fatal expectation here. The status name and the optional error text
// come from job_outcome_status.
std::pair<std::string, std::optional<std::string>> status_of(const Waited& w) {
  EXPECT_TRUE(w.result) << w.result.error().message;
  return job_outcome_status(*w.result);
}

// The script puts a task_start after the completion. Because the wait stops reading at the
// completion, that event never reaches the handler and is never traced.
TEST(JobWait, HandsEveryEventButTheCompletionInOrderAndLogsThemFirst) {
  standin().script_stream(stream_plan("j-order", {R"({"task_start": {"task_id": "t1", "timestamp": "2024-05-01T00:00:00Z"}})",
                                                  R"({"runtime_user_log": {"msg": "hi", "type": 2, "level": 4, "output_stream": 1}})",
                                                  R"({"global_liveliness_heartbeat": {}})",
                                                  R"({"job_completion": {"job_id": "j-order", "success": {"msg": "ok"}}})",
                                                  R"({"task_start": {"task_id": "never read"}})"}));
  // Made after the script is set and before the wait starts, so the first captured event is the
  // wait's own "running job".
  CaptureLog log;
  std::vector<std::string> logged_before_handling;
  auto c = client();
  std::vector<TaskStarted> starts;
  auto result = wait_for_job(*c, runtime(), "j-order", 30, [&](const RunnerEventRecord& e) {
    // Records how many log events exist at the moment each event is handled. The first handled
    // event sees 2: "running job" plus that event's trace.
    logged_before_handling.push_back(std::to_string(log.events().size()));
    // Only the one task_start before the completion can land here.
    if (auto* t = std::get_if<TaskStarted>(&e)) starts.push_back(*t);
    if (auto* l = std::get_if<RuntimeLog>(&e)) {
      EXPECT_EQ(l->message, "hi");
      ASSERT_TRUE(l->user_line);
      EXPECT_EQ(l->user_line->message, "hi");
      EXPECT_EQ(l->user_line->stream, JobLogStream::Stdout);
    }
  });
  ASSERT_TRUE(result) << result.error().message;
  // A success carries no error text, so the second member is an empty optional.
  EXPECT_EQ(job_outcome_status(*result), std::make_pair(std::string("SUCCESS"), std::optional<std::string>()));
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].task_id, "t1");
  // The event's "Z" timestamp string becomes whole seconds since the epoch with zero nanoseconds.
  EXPECT_EQ(starts[0].at, (common::DateTime{1714521600, 0}));
  // "running job", then each event's trace before the handler sees it.
  EXPECT_EQ(logged_before_handling, (std::vector<std::string>{"2", "3", "4"}));
  auto events = log.events();
  // One info event plus four traces: three for the handled events and one for the completion. The
  // task_start after the completion adds none.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].message, "running job");
  EXPECT_EQ(events[0].level, log::Level::Info);
  for (size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(events[i].message, "received runner event");
    EXPECT_EQ(events[i].level, log::Level::Trace);
    // The first field is the job id and the second is the event's text, which for the completion
    // names job_completion.
    ASSERT_EQ(events[i].fields.size(), 2u);
    EXPECT_EQ(events[i].fields[0].value, "j-order");
  }
  EXPECT_NE(events[4].fields[1].value.find("job_completion"), std::string::npos) << events[4].fields[1].value;
  // The stream's request: the job id, the deadline, the client's authorization.
  json::Value call = standin().last_call("SubscribeLogs");
  EXPECT_EQ(call.find("request")->find("job_id")->as_string(), "j-order");
  // The deadline the client sent on the stream must lie between 25 seconds and 2% above the
  // 30-second wait timeout.
  auto left = testing::remaining_deadline(call);
  ASSERT_TRUE(left);
  EXPECT_GT(*left, 25.0);
  EXPECT_LE(*left, 30.0 * 1.02);
  EXPECT_EQ(testing::metadata_values(call, "authorization"), std::vector<std::string>{"Bearer wait-key"});
}

// The cases show that any order of events is handled. A task_completion before its task_start is
// still handed on, and anything after the completion is dropped, such as the trailing start in the
// second case. A stream without a completion, as in the last case, fails.
TEST(JobWait, EventsInAnyOrderReachTheHandlerUntilTheCompletion) {
  const std::string start = R"({"task_start": {"task_id": "a"}})";
  const std::string stop = R"({"task_completion": {"task_id": "a", "success": {}}})";
  const std::string log = R"({"runtime_user_log": {"msg": "m", "type": 1}})";
  const std::string beat = R"({"global_liveliness_heartbeat": {}})";
  const std::string plan = R"({"table_create_plan_done_event": {"plan_as_yaml": "p", "can_auto_apply": true}})";
  const std::string flight = R"({"flight_server_start": {"endpoint": "e"}})";
  const std::string done = R"({"job_completion": {"success": {}}})";
  struct Case {
    std::vector<std::string> events;
    std::vector<std::string> handled;
    const char* status;
  };
  const Case cases[] = {
      {{done}, {}, "SUCCESS"},
      {{beat, beat, done, start}, {"global_liveliness_heartbeat", "global_liveliness_heartbeat"}, "SUCCESS"},
      {{stop, start, log, plan, flight, done},
       {"task_completion", "task_start", "runtime_user_log", "table_create_plan_done", "flight_server_start"},
       "SUCCESS"},
      {{log, beat}, {"runtime_user_log", "global_liveliness_heartbeat"}, "FAILED"},
  };
  // A distinct job id per case keeps each script matched to its own wait only.
  int n = 0;
  for (const Case& c : cases) {
    std::string job = "j-any-order-" + std::to_string(n++);
    standin().script_stream(stream_plan(job, c.events));
    Waited w = wait(job);
    EXPECT_EQ(w.handled, c.handled) << job;
    EXPECT_EQ(status_of(w).first, c.status) << job;
  }
}

// The job comes from a real submission with an empty request, not from a script, so the service's
// own stream for that id must end in success.
TEST(JobWait, AJobTheStandInRanCompletes) {
  auto c = client();
  auto submitted = call_query_run(*c, runtime(), {});
  ASSERT_TRUE(submitted);
  std::string job_id = submitted->job_response_common().job_id();
  ASSERT_FALSE(job_id.empty());
  Waited w = wait(job_id);
  EXPECT_EQ(status_of(w).first, "SUCCESS");
}

// The failure cases map error_code 2 to RuntimeInternalError and 1 to RuntimeTaskUserError. Codes
// such as 9 and -1 fall back to Unspecified.
TEST(JobWait, EachOutcomeHasItsStatusAndText) {
  struct Case {
    const char* completion;
    const char* status;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {R"({})", "UNKNOWN", "empty outcome"},
      {R"({"success": {}})", "SUCCESS", std::nullopt},
      {R"({"failure": {"error_message": "boom", "error_code": 2}})", "FAILED", "job failed: boom (RuntimeInternalError)"},
      {R"({"failure": {"error_message": "boom", "error_code": 1}})", "FAILED", "job failed: boom (RuntimeTaskUserError)"},
      {R"({"failure": {"error_message": "boom", "error_code": 9}})", "FAILED", "job failed: boom (Unspecified)"},
      {R"({"failure": {"error_message": "boom", "error_code": -1}})", "FAILED", "job failed: boom (Unspecified)"},
      {R"({"rejected": {"reason": "quota"}})", "REJECTED", "job rejected: quota"},
      {R"({"cancellation": {"reason": "by user"}})", "CANCELLED", "job cancelled"},
      {R"({"timeout": {"msg": "slow"}})", "TIMEOUT", "job hit server timeout"},
      {R"({"heartbeat_failure": {}})", "HEARTBEAT_FAILURE", "internal server error"},
      // A completion that names another job still ends the wait.
      {R"({"job_id": "someone-else", "success": {}})", "SUCCESS", std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string job = "j-outcome-" + std::to_string(n++);
    // Wraps each completion body as {"job_completion": ...}, the stream's only event. That is why
    // the handler must stay empty.
    standin().script_stream(stream_plan(job, {std::string(R"({"job_completion": )") + c.completion + "}"}));
    Waited w = wait(job);
    EXPECT_EQ(status_of(w), std::make_pair(std::string(c.status), c.error)) << c.completion;
    EXPECT_TRUE(w.handled.empty());
  }
}

// With no completion, the wait reports a failed outcome rather than an error result.
TEST(JobWait, StreamThatEndsWithoutCompletionFails) {
  // Without a script the stream of an unknown job ends at once.
  Waited w = wait("j-ends-at-once");
  EXPECT_EQ(status_of(w), std::make_pair(std::string("FAILED"), std::optional<std::string>(
                                                                    "job failed: stream ended without completion (Unspecified)")));
  // Here the stream sends a task_start and an empty RunnerEvent, and then ends.
  standin().script_stream(stream_plan("j-ends-later", {R"({"task_start": {"task_id": "a"}})", "{}"}));
  w = wait("j-ends-later");
  EXPECT_EQ(status_of(w).second, "job failed: stream ended without completion (Unspecified)");
  EXPECT_EQ(w.handled, std::vector<std::string>{"task_start"});  // the empty RunnerEvent is skipped
}

TEST(JobWait, DeadlineCancelsTheJob) {
  // Seeds a running job with this id before the wait, so the CancelJob sent at the deadline names
  // a job the service knows.
  standin().seed_jobs(R"({"jobs": [{"id": "j-stall", "status": "RUNNING"}]})");
  // The hold tail keeps the stream open after its one event, so only the 1-second deadline can end
  // the wait.
  standin().script_stream(stream_plan("j-stall", {R"({"task_start": {"task_id": "a"}})"}, R"(, "hold": true)"));
  CaptureLog log;
  // The service records calls across tests, so the check counts new CancelJob calls against this
  // baseline.
  size_t cancels_before = standin().calls("CancelJob").size();
  Waited w = wait("j-stall", 1);
  ASSERT_FALSE(w.result);
  EXPECT_EQ(w.result.error().message, "client timed out");
  // The 1-second deadline with 50 ms of slack below it. The upper bound only catches a wait that
  // hangs.
  EXPECT_GE(w.took, std::chrono::milliseconds(950));
  EXPECT_LT(w.took, seconds(10));
  EXPECT_EQ(w.handled, std::vector<std::string>{"task_start"});
  auto cancels = standin().calls("CancelJob");
  // Exactly one cancellation per timed-out wait.
  ASSERT_EQ(cancels.size(), cancels_before + 1);
  EXPECT_EQ(cancels.back().find("request")->find("job")->find("job_id")->as_string(), "j-stall");
  EXPECT_FALSE(testing::remaining_deadline(cancels.back()));  // a cancellation carries no deadline
  bool logged = false;
  for (const auto& e : log.events()) {
    if (e.message == "timeout reached, cancelling job") {
      logged = true;
      EXPECT_EQ(e.level, log::Level::Error);
    }
  }
  EXPECT_TRUE(logged);
}

// A cancellation that fails at the deadline replaces "client timed out" with the cancellation's
// error. Its text differs for a reply with status 2, a reply with another status such as 7, and a
// transport failure.
TEST(JobWait, FailedCancellationAtTheDeadlineIsReported) {
  struct Case {
    const char* cancel_script;
    const char* text;
  };
  const Case cases[] = {
      {R"({"method": "CancelJob", "response": {"status": 2, "message": "too late"}})",
       "failed to cancel job: failed to cancel job: too late"},
      {R"({"method": "CancelJob", "response": {"status": 7, "message": "odd"}})",
       "failed to cancel job: unexpected cancel status: odd"},
      {R"({"method": "CancelJob", "status": "UNAVAILABLE", "details": "down"})",
       "failed to cancel job: transport error: status: 'The service is currently unavailable', self: \"down\""},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string job = "j-cancel-fails-" + std::to_string(n++);
    // The CancelJob script is set before each held stream, so the one cancellation of each case
    // gets that case's reply.
    standin().script(c.cancel_script);
    standin().script_stream(stream_plan(job, {}, R"(, "hold": true)"));
    Waited w = wait(job, 1);
    ASSERT_FALSE(w.result) << c.text;
    EXPECT_EQ(w.result.error().message, c.text);
  }
}

// Each stream sends one event and then ends with the tail's gRPC status. The wait's error is that
// status's text and details, with no cancellation.
TEST(JobWait, StatusesBeforeTheDeadlineAreReportedAndTheJobLeftAlone) {
  struct Case {
    const char* tail;
    const char* text;
  };
  const Case cases[] = {
      // A reset by the server or a proxy long before the deadline is not a timeout.
      {R"(, "status": "CANCELLED", "details": "reset")", "status: 'The operation was cancelled', self: \"reset\""},
      {R"(, "status": "DEADLINE_EXCEEDED", "details": "server gave up")",
       "status: 'Deadline expired before operation could complete', self: \"server gave up\""},
      {R"(, "status": "UNAVAILABLE", "details": "gone")", "status: 'The service is currently unavailable', self: \"gone\""},
      {R"(, "status": "NOT_FOUND", "details": "no such job")",
       "status: 'Some requested entity was not found', self: \"no such job\""},
  };
  // A single baseline serves all four cases, since none of them may add a CancelJob call.
  size_t cancels_before = standin().calls("CancelJob").size();
  int n = 0;
  for (const Case& c : cases) {
    std::string job = "j-status-" + std::to_string(n++);
    standin().script_stream(stream_plan(job, {R"({"task_start": {"task_id": "a"}})"}, c.tail));
    Waited w = wait(job);
    ASSERT_FALSE(w.result) << c.text;
    EXPECT_EQ(w.result.error().message, c.text);
    EXPECT_EQ(w.handled, std::vector<std::string>{"task_start"});
  }
  EXPECT_EQ(standin().calls("CancelJob").size(), cancels_before);
}

// Standard base64 with '=' padding: each group of up to three bytes becomes a 24-bit number and
// then four 6-bit digits. Example: "ab" gives n = 0x616200 and digits 24, 22, 8, so the output is
// "YWI=".
std::string base64(const std::string& bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Casting through uint8_t first stops a char of 0x80 or above from sign-extending and setting
    // high bits of n.
    uint32_t n = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 2]);
    out += kDigits[n >> 18 & 63];
    out += kDigits[n >> 12 & 63];
    // A missing second or third input byte turns its digit into '='.
    out += i + 1 < bytes.size() ? kDigits[n >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[n & 63] : '=';
  }
  return out;
}

// In every case, one good task_start arrives and is handled, and then raw bytes that fail to
// decode end the wait. The failure shows up as an Internal status wrapping the decoder's text, and
// no cancellation follows.
TEST(JobWait, UndecodableEventFailsTheWaitWithoutCancelling) {
  // Encoded SubscribeLogsResponse messages, each sent after one good event.
  std::string deep_groups = std::string(101, '\x7b') + std::string(101, '\x7c');  // unknown number 15
  struct Case {
    std::string bytes;
    std::string text;  // after "failed to decode Protobuf message: "
  };
  const Case cases[] = {
      {"\x10\x05", "SubscribeLogsResponse.runner_event: invalid wire type: Varint (expected LengthDelimited)"},
      {"\x0a\x01\xff", "SubscribeLogsResponse.job_id: invalid string value: data is not UTF-8 encoded"},
      {"\x12\x05\x0a", "SubscribeLogsResponse.runner_event: buffer underflow"},
      {"\x12\x0f\x0a\x0d\x12\x0b\x08" + std::string(9, '\xff') + "\x02",
       "Timestamp.seconds: TaskStartEvent.timestamp: RunnerEvent.event: SubscribeLogsResponse.runner_event: "
       "invalid varint"},
      {"\x12\x01\x0f", "SubscribeLogsResponse.runner_event: invalid wire type value: 7"},
      {std::string("\x12\x01\x00", 3), "SubscribeLogsResponse.runner_event: invalid tag value: 0"},
      {"\x1c", "unexpected end group tag"},
      {deep_groups, "recursion limit reached"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string job = "j-bad-" + std::to_string(n++);
    size_t cancels_before = standin().calls("CancelJob").size();
    std::string plan = stream_plan(job, {R"({"task_start": {"task_id": "a"}})"});
    // With an empty tail, the plan's last ']' closes the events array, so the raw entry lands
    // right after the good event.
    plan.insert(plan.rfind(']'), R"(, {"raw_b64": ")" + base64(c.bytes) + R"("})");
    standin().script_stream(plan);
    Waited w = wait(job);
    ASSERT_FALSE(w.result) << c.text;
    EXPECT_EQ(w.result.error().message,
              "status: 'Internal error', self: \"failed to decode Protobuf message: " + c.text + "\"");
    EXPECT_EQ(w.handled, std::vector<std::string>{"task_start"});
    EXPECT_EQ(standin().calls("CancelJob").size(), cancels_before);
  }
}

// The client refuses the gzip-compressed message, so the wait ends with an Unimplemented status
// and the handler sees nothing.
TEST(JobWait, ACompressedEventEndsTheWaitUnread) {
  // One event of 1 MiB, about 1 KiB compressed: the whole stream, its end included, may arrive
  // before its head is looked at.
  standin().control("POST", "/config", R"({"grpc_compression": "gzip"})");
  // 1 << 20 'a' characters make the 1 MiB task id.
  std::string event = R"({"task_start": {"task_id": ")" + std::string(1 << 20, 'a') + R"("}})";
  standin().script_stream(stream_plan("j-gzip", {event}));
  Waited w = wait("j-gzip");
  // Compression is turned off before any assertion can stop the test, so later tests never get
  // gzip streams.
  standin().control("POST", "/config", R"({"grpc_compression": null})");
  ASSERT_FALSE(w.result);
  EXPECT_EQ(w.result.error().message,
            "status: 'Operation is not implemented or not supported', self: \"Compression algorithm 'gzip' is "
            "disabled.\"");
  EXPECT_TRUE(w.handled.empty());
}

// Polls the stream directly instead of through wait_for_job. The decoded event keeps the token as
// sent, while debug_text replaces it with "<redacted>".
TEST(RunnerEventStream, FlightTokenIsRedactedInTheDebugText) {
  standin().script_stream(stream_plan("j-flight", {R"({"flight_server_start": {"endpoint": "e", "magic_token": "s3cret"}})"}));
  auto c = client();
  RunnerEventStream stream(*c, "j-flight", 30);
  RunnerEventPoll first = stream.poll();
  auto* received = std::get_if<ReceivedEvent>(&first);
  ASSERT_NE(received, nullptr);
  EXPECT_EQ(std::get<FlightServerStarted>(received->event).magic_token, "s3cret");
  EXPECT_EQ(received->debug_text.find("s3cret"), std::string::npos) << received->debug_text;
  EXPECT_NE(received->debug_text.find("<redacted>"), std::string::npos) << received->debug_text;
  // Once the stream has ended, further polls keep returning StreamEnd instead of failing.
  EXPECT_TRUE(std::holds_alternative<StreamEnd>(stream.poll()));
  EXPECT_TRUE(std::holds_alternative<StreamEnd>(stream.poll()));
}

// Task ids chosen to share one std::hash are recorded in about the time that as many random ids of
// the same length take, though a hash table of them would be one chain that every event walks.
// Each task starts, starts again (the later time is kept) and stops.
TEST(RunEvents, TaskIdsSharingOneHashAreRecordedAtOnce) {
  using morvane::testing::least_cpu_time, morvane::testing::names_sharing_one_hash, morvane::testing::random_names;
  // Ids can only be built to collide under libstdc++'s std::hash, so the test skips elsewhere.
  if (!morvane::testing::std_hash_is_libstdcxx()) {
    GTEST_SKIP() << "std::hash is not libstdc++'s: no ids can be made to share it";
  }
  // 8,000 ids, each started twice and stopped once.
  constexpr size_t kIds = 8'000;
  constexpr std::string_view kCharacters = morvane::testing::kPrintableCharacters;
  constexpr int64_t kFirst = 1'700'000'000;  // 2023-11-14: inside what a Python datetime holds
  struct Row {
    const char* what;
    std::vector<std::string> ids;
    std::chrono::nanoseconds took{};
  };
  // Row 0's ids share one hash and row 1's ids are random ones drawn from the same characters, so
  // the timings compare only the effect of the collisions.
  Row rows[] = {{"sharing one hash", names_sharing_one_hash(kIds, kCharacters)},
                {"random", random_names(kIds, kCharacters)}};
  // Confirms that the generator really made every id hash like the first one. Otherwise the timing
  // comparison would prove nothing.
  for (const auto& id : rows[0].ids) {
    ASSERT_EQ(std::hash<std::string_view>{}(id), std::hash<std::string_view>{}(rows[0].ids[0])) << id;
  }
  // Each id gets its own 10-second slot. For i = 2, the start is kFirst + 20, the restart kFirst +
  // 21 and the stop kFirst + 25.
  auto at = [](int64_t i, int64_t later) { return DateTime{kFirst + 10 * i + later, 0}; };
  for (Row& row : rows) {
    RunState state;
    // state is reset inside the timed lambda, so every run of it starts empty and the checks below
    // see one run's records.
    row.took = least_cpu_time([&] {
      state = RunState{};
      for (size_t i = 0; i < row.ids.size(); ++i) client::record_run_event(TaskStarted{row.ids[i], at(i, 0)}, state);
      for (size_t i = 0; i < row.ids.size(); ++i) client::record_run_event(TaskStarted{row.ids[i], at(i, 1)}, state);
      for (size_t i = 0; i < row.ids.size(); ++i) client::record_run_event(TaskCompleted{row.ids[i], at(i, 5)}, state);
    });
    // The second start of an id replaces its entry instead of adding one, so both maps hold kIds
    // entries.
    ASSERT_EQ(state.tasks_started.size(), kIds) << row.what;
    ASSERT_EQ(state.tasks_stopped.size(), kIds) << row.what;
    for (size_t i = 0; i < row.ids.size(); ++i) {
      const auto started = state.tasks_started.find(row.ids[i]);
      const auto stopped = state.tasks_stopped.find(row.ids[i]);
      // The start that was kept is the restart at offset 1.
      ASSERT_TRUE(started != state.tasks_started.end() && started->second == at(i, 1)) << row.what << ": " << row.ids[i];
      ASSERT_TRUE(stopped != state.tasks_stopped.end() && stopped->second == at(i, 5)) << row.what << ": " << row.ids[i];
    }
  }
  // The colliding ids may take at most five times the CPU time of the random ones.
  EXPECT_LT(rows[0].took, 5 * rows[1].took)
      << "ids sharing one hash took " << rows[0].took.count() << " ns, random ones " << rows[1].took.count();
}

}  // namespace
}  // namespace morvane::jobs
