// The job-service operations of the Client's job methods: request, call, conversion.
#include "jobs/job_service.h"

#include <utility>

#include "jobs/calls.h"
#include "jobs/context_convert.h"
#include "jobs/info_convert.h"
#include "jobs/job_convert.h"
#include "jobs/log_convert.h"
#include "jobs/stub.h"
#include "util/pager.h"

namespace morvane::jobs {
namespace {

// Turns the operation's timeout into the optional deadline the call helpers take, passing on
// whatever deadline_after gives.
std::optional<Deadline> deadline_in(uint64_t seconds) { return deadline_after(seconds); }

// Both overloads wrap a failure into JobCallError: a call's Status, or a failure text from
// converting the answer.
JobCallError failed(Status status) { return JobCallError{std::move(status)}; }
JobCallError failed(std::string text) { return JobCallError{std::move(text)}; }

}  // namespace

// Chooses by the alternative cause holds: a Status goes through status_text, and a text is
// returned unchanged.
std::string JobCallError::text() const {
  if (const Status* status = std::get_if<Status>(&cause)) return status_text(*status);
  return std::get<std::string>(cause);
}

// Fails in two stages: first on the call's status, then with first_job's "job not found" text when
// the answer lists no job; otherwise the first listed job is moved out.
JobResult<Job> get_job(const CommanderClient& client, std::string_view job_id, uint64_t timeout_seconds) {
  auto reply = call_get_jobs(client, get_job_request(job_id), deadline_in(timeout_seconds));
  if (!reply) return unexpected(failed(std::move(reply).error()));
  auto job = first_job(*reply, job_id);
  if (!job) return unexpected(failed(std::move(job).error()));
  return std::move(*job);
}

JobResult<JobsPageResult> get_jobs_page(const CommanderClient& client, const JobListFilter& filter,
                                        std::optional<std::string> token, std::optional<uint64_t> remaining,
                                        uint64_t timeout_seconds) {
  // An absent token is sent as the empty text, which asks for the first page; remaining becomes
  // the page size, so a limit with 5 jobs left asks for five, and no limit leaves the size to the
  // service.
  auto reply = call_get_jobs(client, get_jobs_request(filter, token.value_or(""), saturating_page_size(remaining)),
                             deadline_in(timeout_seconds));
  if (!reply) return unexpected(failed(std::move(reply).error()));
  JobsPage page = to_jobs_page(*reply);
  return JobsPageResult{std::move(page.jobs), std::move(page.next_token)};
}

// The job id is the request's only field; the answer's lines are converted by to_job_logs.
JobResult<std::vector<JobLogEvent>> get_job_logs(const CommanderClient& client, std::string_view job_id,
                                                 uint64_t timeout_seconds) {
  v2::GetLogsRequest request;
  request.set_job_id(std::string(job_id));
  auto reply = call_get_logs(client, request, deadline_in(timeout_seconds));
  if (!reply) return unexpected(failed(std::move(reply).error()));
  return to_job_logs(*reply);
}

namespace {

// Shared by the single and the many-job lookups; ids are added in the given order and both flags
// are sent as given.
v2::GetJobContextRequest context_request(const std::vector<std::string>& ids, bool include_logs,
                                         bool include_snapshot) {
  v2::GetJobContextRequest request;
  for (const std::string& id : ids) request.add_job_ids(id);
  request.set_include_logs(include_logs);
  request.set_include_snapshot(include_snapshot);
  return request;
}

}  // namespace

// Sends a one-element id list; single_job_context then picks the result, and a reported error or a
// missing context takes the failure path.
JobResult<JobContext> get_job_context(const CommanderClient& client, std::string_view job_id, bool include_logs,
                                      bool include_snapshot, uint64_t timeout_seconds) {
  auto reply = call_get_job_context(client, context_request({std::string(job_id)}, include_logs, include_snapshot),
                                    deadline_in(timeout_seconds));
  if (!reply) return unexpected(failed(std::move(reply).error()));
  auto context = single_job_context(*reply, job_id);
  if (!context) return unexpected(failed(std::move(context).error()));
  return std::move(*context);
}

JobResult<JobContextsResult> get_job_contexts(const CommanderClient& client, const std::vector<std::string>& job_ids,
                                              bool include_logs, bool include_snapshot, uint64_t timeout_seconds) {
  auto reply = call_get_job_context(client, context_request(job_ids, include_logs, include_snapshot),
                                    deadline_in(timeout_seconds));
  if (!reply) return unexpected(failed(std::move(reply).error()));
  JobContexts all = to_job_contexts(*reply);
  JobContextsResult out;
  out.contexts = std::move(all.contexts);
  // The service's per-job errors are turned into (job id, message) pairs in its order; they do not
  // fail the operation, only a failed call does.
  for (JobContextError& e : all.errors) out.errors.emplace_back(std::move(e.job_id), std::move(e.message));
  return out;
}

// The request has no fields; runtime is passed so the call can also be cut off at the client's
// request timeout.
JobResult<InfoState> get_info(const CommanderClient& client, Runtime& runtime, uint64_t timeout_seconds) {
  auto reply = call_get_morvane_info(client, runtime, v2::GetMorvaneInfoRequest(), deadline_in(timeout_seconds));
  if (!reply) return unexpected(failed(std::move(reply).error()));
  return to_info_state(*reply);
}

}  // namespace morvane::jobs
