// The job-service operations behind the Client's job methods, in plain records: lookups and
// listings of jobs, logs, contexts, account information and cancellation. Each blocks the calling
// thread until its call ends; inspection calls carry `timeout_seconds` as their deadline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "jobs/commander.h"
#include "jobs/job_errors.h"
#include "jobs/job_records.h"
#include "jobs/call_status.h"
#include "util/expected.h"
#include "util/runtime.h"

namespace morvane::jobs {

// A failed operation: the status of its call, or what was wrong with the answer
// ("job not found: <id>", "job context error for <id>: <message>", ...).
struct JobCallError {
  std::variant<Status, std::string> cause;
  // The status's text form, or the answer's failure text.
  std::string text() const;
};

template <class T>
using JobResult = Expected<T, JobCallError>;

// The first job that the service matches with `job_id` (an id or a prefix) across all users;
// "job not found: <job_id>" when none.
[[nodiscard]] JobResult<Job> get_job(const CommanderClient& client, std::string_view job_id, uint64_t timeout_seconds);

// One page of a listing. With `remaining` (the jobs a limit still allows) that many are asked for,
// at most 2^31 - 1; without, the size is left to the service.
struct JobsPageResult {
  std::vector<Job> jobs;
  std::optional<std::string> next_token;  // none: no further page
};
[[nodiscard]] JobResult<JobsPageResult> get_jobs_page(const CommanderClient& client, const JobListFilter& filter,
                                                      std::optional<std::string> token,
                                                      std::optional<uint64_t> remaining, uint64_t timeout_seconds);

// The user log lines of a job (an id or a prefix).
[[nodiscard]] JobResult<std::vector<JobLogEvent>> get_job_logs(const CommanderClient& client, std::string_view job_id,
                                                               uint64_t timeout_seconds);

// The context of one job: the first error the service reports wins, then "job context not
// found: <job_id>" when it returns none.
[[nodiscard]] JobResult<JobContext> get_job_context(const CommanderClient& client, std::string_view job_id,
                                                    bool include_logs, bool include_snapshot,
                                                    uint64_t timeout_seconds);

// The contexts of several jobs in the service's order, and the errors it reported for some.
struct JobContextsResult {
  std::vector<JobContext> contexts;
  std::vector<std::pair<std::string, std::string>> errors;  // (job id, message)
};
[[nodiscard]] JobResult<JobContextsResult> get_job_contexts(const CommanderClient& client,
                                                            const std::vector<std::string>& job_ids, bool include_logs,
                                                            bool include_snapshot, uint64_t timeout_seconds);

// Who the caller is, with `timeout_seconds` (0 included) as the deadline on the wire; the call is
// still cut off at the client's request timeout when that comes first (a timer on `runtime`).
[[nodiscard]] JobResult<InfoState> get_info(const CommanderClient& client, Runtime& runtime,
                                            uint64_t timeout_seconds);

}  // namespace morvane::jobs
