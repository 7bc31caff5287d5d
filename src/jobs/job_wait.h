// Following a submitted job: the runner-event stream, the job wait with its outcomes, and the
// cancellation of a job. Plain C++ records only; the protocol stays inside src/jobs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/values.h"
#include "jobs/commander.h"
#include "jobs/job_errors.h"
#include "jobs/job_records.h"
#include "jobs/call_status.h"
#include "util/expected.h"
#include "util/runtime.h"

namespace morvane::jobs {

// ---- runner events as the callers of the job wait see them ----

struct TaskStarted {
  std::string task_id;
  std::optional<common::DateTime> at;  // none when the event has no valid time
};
struct TaskCompleted {
  std::string task_id;
  std::optional<common::DateTime> at;
};
// A log line of the job: the line as a JobLogEvent when the user's code wrote it and it converts
// (none otherwise: a system line, or an unspecified or unknown level or stream), and its text.
struct RuntimeLog {
  std::optional<JobLogEvent> user_line;
  std::string message;
};
struct FlightServerStarted {
  std::string endpoint;
  std::string job_id;
  std::string task_id;
  int32_t num_rows = 0;
  bool use_tls = false;
  std::string magic_token;
};
struct TablePlanDone {
  std::string plan_as_yaml;
  bool success = false;
  std::string error_message;
  std::vector<std::string> files_to_be_imported;
  bool can_auto_apply = false;
};
// A plan apply's report on itself.
struct TablePlanApplied {
  bool success = false;
  std::string error_message;
};
// The members nobody reads today: import plan created, apply plan done, the liveliness heartbeat.
// `member` is the protocol's member name.
struct OtherRunnerEvent {
  std::string member;
};
struct JobCompleted {
  std::string job_id;
  // Success, or why the job did not succeed.
  std::optional<JobOutcomeError> outcome_error;
};

using RunnerEventRecord = std::variant<TaskStarted, TaskCompleted, JobCompleted, RuntimeLog, FlightServerStarted,
                                       TablePlanDone, TablePlanApplied, OtherRunnerEvent>;

// One step of a runner-event stream: an event, the end, or the status the stream failed with.
struct ReceivedEvent {
  RunnerEventRecord event;
  std::string debug_text;  // for log events; secrets (a Flight token) are shown as "<redacted>"
};
struct StreamEnd {};
using RunnerEventPoll = std::variant<ReceivedEvent, StreamEnd, Status>;

// The runner events of one job over SubscribeLogs. The call is made on the first poll, with
// `timeout_seconds` as its deadline ("grpc-timeout"), which also bounds it on the client. Each poll
// blocks until the next event, the end or a failure; after the end or a failure every poll gives
// the end. Dropping the stream abandons the call; it does not cancel the job.
class RunnerEventStream {
 public:
  RunnerEventStream(const CommanderClient& client, std::string job_id, uint64_t timeout_seconds);
  ~RunnerEventStream();
  RunnerEventStream(const RunnerEventStream&) = delete;
  RunnerEventStream& operator=(const RunnerEventStream&) = delete;

  RunnerEventPoll poll();

  // The deadline the call carries; nullopt when the timeout is beyond what the clock holds.
  std::optional<Deadline> deadline() const { return deadline_; }

 private:
  struct Call;
  CommanderClient client_;
  std::string job_id_;
  std::optional<Deadline> deadline_;
  std::unique_ptr<Call> call_;
  bool finished_ = false;
};

// ---- outcome texts ----

// ("SUCCESS", none) for success; else the status name ("FAILED", "CANCELLED", "REJECTED",
// "TIMEOUT", "HEARTBEAT_FAILURE", "UNKNOWN") and the error's text.
std::pair<std::string, std::optional<std::string>> job_outcome_status(const std::optional<JobOutcomeError>& error);

// ---- cancellation ----

// Sends CancelJob for `job_id` (no deadline on the wire; bounded on the client by the request
// timeout) and classifies the answer: status 1 is success, 2 Failed, anything else
// UnexpectedStatus; a failed call is Transport.
[[nodiscard]] Expected<Ok, CancelJobError> cancel_job(const CommanderClient& client, Runtime& runtime,
                                                      std::string_view job_id);

// ---- the job wait ----

// Why the job wait failed (not the job's own outcome): the text of the error raised to the user,
// or the caller's interrupt check having stopped the wait.
struct JobWaitError {
  std::string message;
  bool interrupted = false;
};

// The job's outcome: success (no error) or why it did not succeed.
using JobOutcome = std::optional<JobOutcomeError>;

// What a job wait says and how it reads the stream's end. The defaults are those of the run and
// table job flows; the query flow follows its job in its own words.
struct JobWaitOptions {
  const char* log_target = "morvane::python::run";
  // "running job" (INFO) before the first read, "received runner event" (TRACE) for each event.
  bool log_progress = true;
  // The end of the stream before a completion is success instead of the Failed outcome
  // "stream ended without completion".
  bool end_is_success = false;
  // At the deadline: the log line (ERROR) before cancelling, the failure's text once cancelled,
  // the text put before the cancellation's own when it fails, and the line logged (ERROR) then
  // (none: not logged).
  const char* timeout_log = "timeout reached, cancelling job";
  const char* timed_out = "client timed out";
  const char* cancel_failed_prefix = "failed to cancel job: ";
  const char* cancel_failed_log = nullptr;
  // When interrupted: the log line (WARN) before cancelling, and the line (ERROR) when that fails.
  const char* interrupted_log = "interrupted, cancelling job";
  const char* interrupted_cancel_failed_log = "failed to cancel interrupted job";
};

// Follows `job_id` to its end, in the words of `options` (quoted here with their defaults): logs
// "running job" (INFO), reads the runner events under the deadline `timeout_seconds`, logs each at
// TRACE ("received runner event") and hands every one except the completion to `on_event`, in
// order, before the next is read. Ends with:
// - the completion's outcome;
// - Failed "stream ended without completion" when the stream ends first (success when the options
//   say so);
// - at the deadline (a DEADLINE_EXCEEDED or CANCELLED status once the deadline has passed by the
//   local clock): logs "timeout reached, cancelling job" (ERROR), cancels the job and fails with
//   "client timed out", or "failed to cancel job: " and the cancellation's text;
// - any other status, a CANCELLED before the deadline included: fails with the status's text;
// - when the caller's interrupt check stops the wait (interrupt.h): logs "interrupted, cancelling
//   job" (WARN), cancels the job as at the deadline (shielded from the check, bounded by the
//   request timeout; a failed cancellation is logged) and fails as interrupted. A completion read
//   as the check fired leaves nothing to cancel.
// Cancellation failures are logged with the job id and the cancellation's text.
[[nodiscard]] Expected<JobOutcome, JobWaitError> wait_for_job(
    const CommanderClient& client, Runtime& runtime, const std::string& job_id, uint64_t timeout_seconds,
    const std::function<void(const RunnerEventRecord&)>& on_event, const JobWaitOptions& options = {});

}  // namespace morvane::jobs
