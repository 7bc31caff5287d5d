// The run flow: preparation, submission and the job wait.
#include "client/run.h"

#include <chrono>
#include <utility>
#include <variant>

#include "common/datetime_text.h"
#include "common/uuid_text.h"
#include "jobs/job_options.h"
#include "jobs/submissions.h"
#include "log/log.h"
#include "project/archive.h"
#include "project/project_file.h"
#include "project/secret.h"
#include "util/try.h"

namespace morvane::client {
namespace {

// Option and parameter refusals become InvalidArgument, while project, submission and wait
// failures become JobFailed, matching the codes run.h gives for each.
Failure value_error(std::string message) { return failure(Failure::Code::InvalidArgument, std::move(message)); }
Failure job_error(std::string message) { return failure(Failure::Code::JobFailed, std::move(message)); }

// Wall-clock nanoseconds since the Unix epoch, used only for the run state's start and end stamps;
// it follows the system clock, so an adjusted clock shifts it.
int64_t now_ns() {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  return static_cast<int64_t>(ns);
}

// A task time as the state keeps it: within Python's years 1 to 9999, a leap second clamped.
std::optional<common::DateTime> task_time(const std::optional<common::DateTime>& at) {
  if (!at) return std::nullopt;
  // kFirst is midnight of 0001-01-01 as epoch seconds and kEnd the first second after 9999-12-31,
  // so a time is kept only when kFirst <= seconds < kEnd; both are computed once, on the first
  // call.
  static const int64_t kFirst = common::days_from_civil(1, 1, 1) * 86400;
  static const int64_t kEnd = (common::days_from_civil(9999, 12, 31) + 1) * 86400;
  if (at->seconds < kFirst || at->seconds >= kEnd) return std::nullopt;
  common::DateTime t = *at;
  // parse_rfc3339 stores second 60 as second 59 with 1e9 added to the nanoseconds, e.g. 23:59:60.5
  // arrives as :59 with 1,500,000,000 nanos and is kept as :59.999999999.
  if (t.nanos >= 1'000'000'000u) t.nanos = 999'999'999u;
  return t;
}

// Called only through the resolver's callback, so the commander is asked for the key only when the
// parameters need it. A fetch failure keeps its status text; a key whose PEM does not parse is
// reported as an Internal status with the parser's message appended.
Expected<project::OrganizationKey, std::string> organization_key(const jobs::CommanderClient& commander,
                                                             Runtime& runtime) {
  auto text = jobs::fetch_organization_key(commander, runtime);
  if (!text) return unexpected(jobs::status_text(text.error()));
  auto key = project::parse_public_key_pem(text->public_key);
  if (!key) {
    return unexpected(jobs::status_text(
        jobs::Status{jobs::StatusCode::Internal, "invalid organization-wide public key: " + key.error(), {}}));
  }
  return project::OrganizationKey{std::move(text->name), std::move(*key)};
}

// A project that could not be read or packed: Interrupted when the interrupt check stopped it.
Failure project_failure(const project::ProjectError& error) {
  // Only the Interrupted alternative gets its own code; every other project error keeps its text
  // as JobFailed.
  if (std::holds_alternative<project::ProjectError::Interrupted>(error.v)) {
    return failure(Failure::Code::Interrupted, "interrupted");
  }
  return job_error(error.text());
}

}  // namespace

std::optional<Failure> hidden_text_failure(const std::filesystem::path& project_dir, const std::string& name) {
  auto found = project::find_project_file(project_dir);
  // Only a readable project file that does not declare `name` as Secret lets the value be shown. A
  // read failure other than interruption falls through to the hidden failure, since the
  // declaration cannot be checked.
  if (found) {
    auto declared = found->project.parameters.find(name);
    if (declared == found->project.parameters.end() || declared->second.type != project::ParameterType::Secret) {
      return std::nullopt;
    }
  } else if (std::holds_alternative<project::ProjectError::Interrupted>(found.error().v)) {
    return project_failure(found.error());
  }
  // The message quotes the parameter's name only; the value never enters it.
  return value_error("the value of parameter '" + log::quoted_value(name) + "' cannot be encoded as UTF-8");
}

void record_run_event(const jobs::RunnerEventRecord& event, jobs::RunState& state) {
  // Each task id keeps its latest start and stop time, since insert_or_assign overwrites. A time
  // that is absent or outside task_time's range leaves any earlier entry in place, and other event
  // kinds are ignored.
  if (const auto* start = std::get_if<jobs::TaskStarted>(&event)) {
    if (auto at = task_time(start->at)) state.tasks_started.insert_or_assign(start->task_id, *at);
  } else if (const auto* stop = std::get_if<jobs::TaskCompleted>(&event)) {
    if (auto at = task_time(stop->at)) state.tasks_stopped.insert_or_assign(stop->task_id, *at);
  } else if (const auto* log = std::get_if<jobs::RuntimeLog>(&event)) {
    if (log->user_line) state.user_logs.push_back(*log->user_line);
  }
}

Outcome<jobs::RunState> run_project(const Client& client, RunArguments a) {
  // Computed first from the argument and the client's default; it serves only as the wait's
  // deadline further down.
  const uint64_t timeout = effective_timeout(client, a.client_timeout);
  jobs::CodeSnapshotRunFields fields;
  std::optional<int64_t> given;
  if (a.priority) given = static_cast<int64_t>(*a.priority);
  auto priority = jobs::check_priority(given);
  if (!priority) return value_error(std::move(priority).error());
  fields.priority = *priority;
  fields.args = std::move(a.args);
  // The on/off options are checked in the order cache, transaction, strict, and the first refused
  // one ends the run before the project is read; each checked value is moved into its field
  // through the tuple's pointer.
  for (auto [name, value, slot] : {std::tuple{"cache", &a.cache, &fields.cache},
                                   std::tuple{"transaction", &a.transaction, &fields.transaction},
                                   std::tuple{"strict", &a.strict, &fields.strict}}) {
    auto checked = jobs::check_on_off(name, *value);
    if (!checked) return value_error(std::move(checked).error());
    *slot = std::move(*checked);
  }
  // Tristate code: 0 when dry_run was not given, 1 for true, 2 for false.
  fields.dry_run = !a.dry_run ? 0 : *a.dry_run ? 1 : 2;

  auto found = project::find_project_file(a.project_dir);
  if (!found) return project_failure(found.error());
  auto archive = project::pack_project(*found);
  if (!archive) return project_failure(archive.error());
  std::string().swap(found->text);  // packed: nothing reads the file's bytes again

  // Passes the fork guard only after the project is packed, so a forked child still reads and
  // packs the folder before it is refused.
  MORVANE_ASSIGN_OR_RETURN(road, job_road(client));
  const jobs::CommanderClient& commander = road.commander;
  Runtime& shared = road.runtime;
  // Read before the declarations are handed over to become the parameters.
  fields.project_id = common::format_uuid(found->project.project.id);
  fields.project_name = std::move(found->project.project.name).value_or("");
  // The lambda holds the commander and runtime by reference; both outlive this call, so the
  // resolver may call it while it runs.
  auto parameters = project::resolve_run_parameters(std::move(found->project), std::move(a.parameters),
                                                [&commander, &shared] { return organization_key(commander, shared); });
  if (!parameters) {
    auto& e = parameters.error();
    // Interrupted and Value errors keep their own codes; every other parameter error kind becomes
    // JobFailed.
    if (e.kind == project::ParameterError::Kind::Interrupted) return failure(Failure::Code::Interrupted, "interrupted");
    return failure(e.kind == project::ParameterError::Kind::Value ? Failure::Code::InvalidArgument
                                                              : Failure::Code::JobFailed,
                   std::move(e.message));
  }

  fields.code_snapshot = std::move(*archive);
  fields.ref = std::move(a.ref);
  fields.namespace_ = std::move(a.namespace_);
  // An absent preview is sent as an empty string.
  fields.preview = std::move(a.preview).value_or("");
  fields.parameters = std::move(*parameters);

  // The parameters may have waited on the service: the guard runs again before the submission.
  MORVANE_ASSIGN_OR_RETURN(submit_road, job_road(client));
  auto submitted = jobs::submit_code_snapshot_run(commander, submit_road.runtime, std::move(fields));
  if (!submitted) return job_error(std::move(submitted).error());

  jobs::RunState state;
  // Stamped after submission, so the start time leaves out packing and parameter resolution.
  state.started_at_ns = now_ns();
  state.job_id = submitted->job_id;
  state.ctx = std::move(submitted->ctx);
  state.ctx.project_dir = a.project_dir.native();
  state.ctx.debug = false;
  state.ctx.detach = a.detach;
  // A detached run returns right after submission, with no status, no end time and no recorded
  // events.
  if (a.detach) return state;

  auto outcome = jobs::wait_for_job(commander, submit_road.runtime, submitted->job_id, timeout,
                                    [&state](const jobs::RunnerEventRecord& event) { record_run_event(event, state); });
  // Only a failed wait is a failure; a job that ended badly still yields a state whose status and
  // error come from job_outcome_status.
  if (!outcome) return job_error(std::move(outcome).error().message);
  state.ended_at_ns = now_ns();
  auto [status, error] = jobs::job_outcome_status(*outcome);
  state.job_status = std::move(status);
  state.error = std::move(error);
  return state;
}

}  // namespace morvane::client
