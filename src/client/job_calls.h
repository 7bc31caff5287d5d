// The job-service operations of the client core: lookups, listings, logs, contexts, info and
// cancellation, each behind the fork guard of the job road.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "client/failure.h"
#include "jobs/job_records.h"
#include "jobs/job_service.h"

namespace morvane::client {

[[nodiscard]] Outcome<jobs::Job> get_job(const Client& client, std::string_view job_id);

[[nodiscard]] Outcome<Ok> cancel_job(const Client& client, std::string_view job_id);

[[nodiscard]] Outcome<std::vector<jobs::JobLogEvent>> get_job_logs(const Client& client, std::string_view job_id);

[[nodiscard]] Outcome<jobs::JobContext> get_job_context(const Client& client, std::string_view job_id,
                                                        bool include_logs, bool include_snapshot);

// The contexts in the service's order. The errors it reports for some jobs are warnings, never
// failures: each is written to the process's standard error as "Warning: job context error for
// <job id>: <message>".
[[nodiscard]] Outcome<std::vector<jobs::JobContext>> get_job_contexts(const Client& client,
                                                                      const std::vector<std::string>& job_ids,
                                                                      bool include_logs, bool include_snapshot);

// `timeout_seconds` when given (0 included), else the client's timeout, as the call's deadline.
[[nodiscard]] Outcome<jobs::InfoState> get_info(const Client& client, std::optional<uint64_t> timeout_seconds);

}  // namespace morvane::client
