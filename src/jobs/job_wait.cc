// The runner-event stream over SubscribeLogs, the job wait and the cancellation of a job.
#include "jobs/job_wait.h"

#include <chrono>
#include <utility>

#include "jobs/calls.h"
#include "jobs/channel.h"
#include "jobs/decode_check.h"
#include "jobs/job_convert.h"
#include "jobs/log_convert.h"
#include "jobs/stub.h"
#include "log/log.h"
#include "util/interrupt.h"

namespace morvane::jobs {
namespace {

std::optional<common::DateTime> timestamp_at(const google::protobuf::Timestamp& ts) {
  return datetime_from_timestamp(ts);
}

// Nullopt means success; each other outcome member maps to one JobOutcomeError alternative, and a
// completion with no outcome set becomes EmptyOutcome.
std::optional<JobOutcomeError> outcome_from_completion(const v2::JobCompleteEvent& done) {
  using E = JobOutcomeError;
  switch (done.outcome_case()) {
    case v2::JobCompleteEvent::kSuccess:
      return std::nullopt;
    case v2::JobCompleteEvent::kFailure: {
      // The code as unsigned: negative and unknown codes read as Unspecified.
      auto code = static_cast<uint32_t>(done.failure().error_code());
      // For example an error_code of -1 reads as 4294967295, which is above 2, so the Failed
      // outcome carries Unspecified; 1 and 2 keep their enumerators.
      return E{E::Failed{done.failure().error_message(),
                         code <= 2 ? static_cast<JobErrorCode>(code) : JobErrorCode::Unspecified}};
    }
    case v2::JobCompleteEvent::kCancellation:
      return E{E::Cancelled{}};
    case v2::JobCompleteEvent::kTimeout:
      return E{E::ServerTimeout{}};
    case v2::JobCompleteEvent::kRejected:
      return E{E::Rejected{done.rejected().reason()}};
    case v2::JobCompleteEvent::kHeartbeatFailure:
      return E{E::HeartbeatFailure{}};
    case v2::JobCompleteEvent::OUTCOME_NOT_SET:
      break;
  }
  return E{E::EmptyOutcome{}};
}

RunnerEventRecord to_record(const v2::RunnerEvent& e) {
  switch (e.event_case()) {
    case v2::RunnerEvent::kTaskStart:
      return TaskStarted{e.task_start().task_id(),
                         e.task_start().has_timestamp() ? timestamp_at(e.task_start().timestamp()) : std::nullopt};
    case v2::RunnerEvent::kTaskCompletion:
      return TaskCompleted{e.task_completion().task_id(), e.task_completion().has_timestamp()
                                                              ? timestamp_at(e.task_completion().timestamp())
                                                              : std::nullopt};
    case v2::RunnerEvent::kJobCompletion:
      return JobCompleted{e.job_completion().job_id(), outcome_from_completion(e.job_completion())};
    case v2::RunnerEvent::kRuntimeUserLog: {
      const auto& log = e.runtime_user_log();
      auto line = to_job_log_event(log);
      // The message text is kept even when to_job_log_event gives no line, so system lines and
      // lines with unknown levels still carry their text.
      return RuntimeLog{line ? std::optional<JobLogEvent>(std::move(*line)) : std::nullopt, log.msg()};
    }
    case v2::RunnerEvent::kFlightServerStart: {
      const auto& f = e.flight_server_start();
      return FlightServerStarted{f.endpoint(), f.job_id(), f.task_id(), f.num_rows(), f.use_tls(), f.magic_token()};
    }
    case v2::RunnerEvent::kTableCreatePlanDoneEvent: {
      const auto& p = e.table_create_plan_done_event();
      return TablePlanDone{p.plan_as_yaml(), p.success(), p.error_message(),
                           {p.files_to_be_imported().begin(), p.files_to_be_imported().end()}, p.can_auto_apply()};
    }
    case v2::RunnerEvent::kImportPlanCreated:
      return OtherRunnerEvent{"import_plan_created"};
    case v2::RunnerEvent::kApplyPlanDone:
      return OtherRunnerEvent{"apply_plan_done"};
    case v2::RunnerEvent::kTableCreatePlanApplyDoneEvent: {
      const auto& a = e.table_create_plan_apply_done_event();
      return TablePlanApplied{a.success(), a.error_message()};
    }
    case v2::RunnerEvent::kGlobalLivelinessHeartbeat:
    case v2::RunnerEvent::EVENT_NOT_SET:
      break;
  }
  // poll skips responses that have no event, so from poll only the liveliness heartbeat reaches
  // this fallback.
  return OtherRunnerEvent{"global_liveliness_heartbeat"};
}

// The protocol's debug text of the event with the Flight token hidden.
std::string debug_text(const v2::RunnerEvent& e) {
  // Only a Flight start with a non-empty token needs the copy; the received event itself is left
  // unchanged, and every other event is printed directly.
  if (e.has_flight_server_start() && !e.flight_server_start().magic_token().empty()) {
    v2::RunnerEvent copy = e;
    copy.mutable_flight_server_start()->set_magic_token("<redacted>");
    return copy.ShortDebugString();
  }
  return e.ShortDebugString();
}

}  // namespace

// Holds the call's client context and the reader opened on it together, so the context lives as
// long as the reader that uses it.
struct RunnerEventStream::Call {
  ::grpc::ClientContext context;
  std::unique_ptr<MessageReader<WireMessage>> reader;
};

// Only stores the client, id and deadline; the deadline is fixed here, so time spent before the
// first poll counts against it.
RunnerEventStream::RunnerEventStream(const CommanderClient& client, std::string job_id, uint64_t timeout_seconds)
    : client_(client), job_id_(std::move(job_id)), deadline_(deadline_after(timeout_seconds)) {}

namespace {

// Cancels an open call and lets its reader see the end.
void abandon(::grpc::ClientContext& context, MessageReader<WireMessage>& reader) {
  // Cancels first, then drains until Read returns false before calling Finish; the final status is
  // not used.
  context.TryCancel();
  WireMessage ignored;
  while (reader.Read(&ignored)) {
  }
  static_cast<void>(reader.Finish());
}

}  // namespace

// Only a call that was opened and not yet ended needs abandoning; the end and decode-failure paths
// of poll set finished_ themselves.
RunnerEventStream::~RunnerEventStream() {
  if (call_ && !finished_) abandon(call_->context, *call_->reader);
}

RunnerEventPoll RunnerEventStream::poll() {
  if (finished_) return StreamEnd{};
  if (!call_) {
    call_ = std::make_unique<Call>();
    // The stream's deadline is the operation's alone; without one (a timeout beyond the clock)
    // the call is unbounded, as the caller asked.
    if (deadline_) prepare_context(client_, call_->context, CallShape::ServerStream, deadline_);
    v2::SubscribeLogsRequest request;
    request.set_job_id(job_id_);
    call_->reader = commander_stub(client_)->SubscribeLogs(&call_->context, request);
  }
  WireMessage answer;
  // Loops only to skip empty responses; each decoded event returns at once, so one poll yields at
  // most one event.
  while (call_->reader->Read(&answer)) {
    v2::SubscribeLogsResponse response;
    // A message that does not decode ends the stream: it is marked finished, the call is abandoned
    // and an Internal status with the decode error's text is returned.
    if (auto ok = decode_message(wire_bytes(answer), response); !ok) {
      finished_ = true;
      abandon(call_->context, *call_->reader);
      return Status{StatusCode::Internal, ok.error().text(), {}};
    }
    // A response without an event is skipped.
    if (!response.has_runner_event() || response.runner_event().event_case() == v2::RunnerEvent::EVENT_NOT_SET) {
      continue;
    }
    return ReceivedEvent{to_record(response.runner_event()), debug_text(response.runner_event())};
  }
  // Read returned false, so the stream ended or the call failed, and Finish tells which; finished_
  // is set first so the destructor leaves this call alone.
  finished_ = true;
  ::grpc::Status status = call_->reader->Finish();
  if (status.ok()) return StreamEnd{};
  return status_from_grpc(status, call_->context, CallShape::ServerStream);
}

std::pair<std::string, std::optional<std::string>> job_outcome_status(const std::optional<JobOutcomeError>& error) {
  if (!error) return {"SUCCESS", std::nullopt};
  static constexpr const char* kNames[] = {"FAILED", "CANCELLED", "REJECTED", "TIMEOUT", "HEARTBEAT_FAILURE",
                                           "UNKNOWN"};
  // kNames follows the order of the alternatives in JobOutcomeError: index 0, Failed, gives
  // "FAILED" and index 5, EmptyOutcome, gives "UNKNOWN".
  return {kNames[error->v.index()], outcome_error_text(*error)};
}

Expected<Ok, CancelJobError> cancel_job(const CommanderClient& client, Runtime& runtime, std::string_view job_id) {
  auto reply = call_cancel_job(client, runtime, cancel_job_request(job_id));
  if (!reply) return unexpected(CancelJobError{CancelJobError::Transport{std::move(reply).error()}});
  // For example status 2 with message "x" yields Failed{"x"}, while 0 or 3 yield UnexpectedStatus
  // with the same message.
  switch (reply->status()) {
    case 1:
      return Ok{};
    case 2:
      return unexpected(CancelJobError{CancelJobError::Failed{reply->message()}});
    default:
      return unexpected(CancelJobError{CancelJobError::UnexpectedStatus{reply->message()}});
  }
}

namespace {

// The clean-up of a wait that its caller interrupted: the job is cancelled as at the deadline.
JobWaitError interrupted_wait(const CommanderClient& client, Runtime& runtime, const std::string& job_id,
                              const JobWaitOptions& options) {
  log::warn(options.log_target, options.interrupted_log, {{"job_id", job_id}});
  // The shield keeps the interrupt check, which has already fired, from stopping the cancellation
  // call.
  interrupt::Shield shield;
  auto cancelled = cancel_job(client, runtime, job_id);
  if (!cancelled) {
    log::error(options.log_target, options.interrupted_cancel_failed_log,
               {{"job_id", job_id}, {"err", cancel_error_text(cancelled.error())}});
  }
  // The wait fails as interrupted whether or not the cancellation succeeded; a failed cancellation
  // is only logged.
  return JobWaitError{"interrupted", true};
}

// The end of a wait whose deadline passed: the job is cancelled.
JobWaitError timed_out_wait(const CommanderClient& client, Runtime& runtime, const std::string& job_id,
                            const JobWaitOptions& options) {
  // Unlike the interrupted path, this cancellation runs without a shield.
  log::error(options.log_target, options.timeout_log, {{"job_id", job_id}});
  auto cancelled = cancel_job(client, runtime, job_id);
  if (cancelled) return JobWaitError{options.timed_out};
  std::string text = cancel_error_text(cancelled.error());
  if (options.cancel_failed_log != nullptr) {
    log::error(options.log_target, options.cancel_failed_log, {{"job_id", job_id}, {"err", text}});
  }
  // For example a Transport failure yields "failed to cancel job: transport error: " followed by
  // the status text.
  return JobWaitError{options.cancel_failed_prefix + text};
}

}  // namespace

Expected<JobOutcome, JobWaitError> wait_for_job(const CommanderClient& client, Runtime& runtime,
                                                const std::string& job_id, uint64_t timeout_seconds,
                                                const std::function<void(const RunnerEventRecord&)>& on_event,
                                                const JobWaitOptions& options) {
  if (options.log_progress) log::info(options.log_target, "running job", {{"job_id", job_id}});
  RunnerEventStream stream(client, job_id, timeout_seconds);
  // Every pass reads one more event; the stream ends or fails at the latest at its deadline.
  for (;;) {
    RunnerEventPoll next = stream.poll();
    // The interrupt check runs after each poll, so an interrupt during a blocking read is seen
    // only once poll returns.
    if (interrupt::fired()) {
      auto* received = std::get_if<ReceivedEvent>(&next);
      // A completion read while the check fired means the job has already ended, so no
      // cancellation is sent.
      if (received != nullptr && std::holds_alternative<JobCompleted>(received->event)) {
        return unexpected(JobWaitError{"interrupted", true});  // nothing left to cancel
      }
      return unexpected(interrupted_wait(client, runtime, job_id, options));
    }
    if (auto* received = std::get_if<ReceivedEvent>(&next)) {
      if (options.log_progress) {
        log::trace(options.log_target, "received runner event",
                   {{"job_id", job_id}, {"event", received->debug_text}});
      }
      // The completion ends the wait with its outcome and is never handed to on_event.
      if (auto* done = std::get_if<JobCompleted>(&received->event)) return std::move(done->outcome_error);
      // on_event runs before the next poll, so a slow callback delays reading but keeps the events
      // in order.
      on_event(received->event);
      continue;
    }
    if (std::holds_alternative<StreamEnd>(next)) {
      // With end_is_success, an end before any completion counts as success; otherwise it gives
      // the Failed outcome below, which is still an outcome and not a wait error.
      if (options.end_is_success) return JobOutcome();
      return JobOutcome(JobOutcomeError{JobOutcomeError::Failed{"stream ended without completion"}});
    }
    Status status = std::get<Status>(std::move(next));
    // The timeout path only once the deadline has passed by our clock: an earlier CANCELLED (a
    // reset by the server or a proxy) is reported like any other status and the job left alone.
    // The library rounds deadlines to the millisecond, hence the small allowance.
    bool deadline_passed =
        stream.deadline() && Clock::now() + std::chrono::milliseconds(20) >= *stream.deadline();
    // For example, with a deadline at T, a DEADLINE_EXCEEDED seen at T minus 15 ms by the local
    // clock takes the timeout path, while a CANCELLED at T minus 1 s is reported as a plain
    // status; without a deadline this path is never taken.
    if ((status.code == StatusCode::Cancelled || status.code == StatusCode::DeadlineExceeded) && deadline_passed) {
      return unexpected(timed_out_wait(client, runtime, job_id, options));
    }
    // Any other failure ends the wait with the status's text, and the job is not cancelled.
    return unexpected(JobWaitError{status_text(status)});
  }
}

}  // namespace morvane::jobs
