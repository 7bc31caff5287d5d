// The job-service operations: the guard, the call, the failure as the core's.
#include "client/job_calls.h"

#include <utility>

#include "jobs/job_wait.h"
#include "util/stderr_text.h"
#include "util/try.h"

namespace morvane::client {

// Each operation here takes the job road first, so the fork guard runs before anything reaches the
// job service, and a refusal comes back as Internal.
Outcome<jobs::Job> get_job(const Client& client, std::string_view job_id) {
  MORVANE_ASSIGN_OR_RETURN(road, job_road(client));
  return lift(jobs::get_job(road.commander, job_id, client.client_timeout));
}

Outcome<Ok> cancel_job(const Client& client, std::string_view job_id) {
  MORVANE_ASSIGN_OR_RETURN(road, job_road(client));
  // Cancellation also needs the shared runtime and is given no client timeout.
  return lift(jobs::cancel_job(road.commander, road.runtime, job_id));
}

Outcome<std::vector<jobs::JobLogEvent>> get_job_logs(const Client& client, std::string_view job_id) {
  MORVANE_ASSIGN_OR_RETURN(road, job_road(client));
  return lift(jobs::get_job_logs(road.commander, job_id, client.client_timeout));
}

Outcome<jobs::JobContext> get_job_context(const Client& client, std::string_view job_id, bool include_logs,
                                          bool include_snapshot) {
  MORVANE_ASSIGN_OR_RETURN(road, job_road(client));
  return lift(jobs::get_job_context(road.commander, job_id, include_logs, include_snapshot, client.client_timeout));
}

Outcome<std::vector<jobs::JobContext>> get_job_contexts(const Client& client, const std::vector<std::string>& job_ids,
                                                        bool include_logs, bool include_snapshot) {
  MORVANE_ASSIGN_OR_RETURN(road, job_road(client));
  // Only a failure of the whole call ends the operation; the per-job errors arrive in
  // result.errors beside the contexts.
  MORVANE_ASSIGN_OR_RETURN(
      result, lift(jobs::get_job_contexts(road.commander, job_ids, include_logs, include_snapshot,
                                          client.client_timeout)));
  // The warnings are written in the order of result.errors, all before the contexts are returned.
  for (const auto& [job_id, message] : result.errors) {
    write_stderr("Warning: job context error for " + job_id + ": " + message + "\n");
  }
  return std::move(result.contexts);
}

Outcome<jobs::InfoState> get_info(const Client& client, std::optional<uint64_t> timeout_seconds) {
  MORVANE_ASSIGN_OR_RETURN(road, job_road(client));
  // value_or keeps a given 0 as the deadline, unlike effective_timeout, which turns 0 into the
  // client's timeout.
  return lift(jobs::get_info(road.commander, road.runtime, timeout_seconds.value_or(client.client_timeout)));
}

}  // namespace morvane::client
