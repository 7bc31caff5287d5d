// The jobs pager: a job listing page by page over the job service, every page behind the fork
// guard. The pager holds its own share of the job-service client, so it outlives the Client.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "client/shared_runtime.h"
#include "jobs/commander.h"
#include "jobs/job_records.h"
#include "jobs/job_service.h"
#include "util/expected.h"
#include "util/pager.h"

namespace morvane::client {

// A page that could not be fetched: the fork guard refused (or the runtime could not be made), or
// the call failed.
using JobListFailure = std::variant<RuntimeFailure, jobs::JobCallError>;

using JobPager = Pager<jobs::Job, JobListFailure>;

// Fetches the first page at once (asking for `limit` jobs when given) and returns the pager, or
// that page's failure. Each page asks for the jobs the limit still allows, at most 2^31 - 1, and
// carries `timeout_seconds` as its deadline.
[[nodiscard]] Expected<JobPager, JobListFailure> start_job_listing(std::shared_ptr<const jobs::CommanderClient> client,
                                                                  jobs::JobListFilter filter,
                                                                  std::optional<uint64_t> limit,
                                                                  uint64_t timeout_seconds);

}  // namespace morvane::client
