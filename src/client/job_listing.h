// The jobs pager: a job listing page by page over the job service, every page behind the fork
// guard. The pager holds its own share of the job-service client, so it outlives the Client.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "client/client.h"
#include "client/failure.h"
#include "jobs/job_records.h"
#include "util/pager.h"

namespace morvane::client {

using JobPager = Pager<jobs::Job, Failure>;

// Fetches the first page at once (asking for `limit` jobs when given) and returns the pager, or
// that page's failure. Each page asks for the jobs the limit still allows, at most 2^31 - 1, and
// carries `timeout_seconds` as its deadline.
[[nodiscard]] Outcome<JobPager> start_job_listing(std::shared_ptr<const jobs::CommanderClient> commander,
                                                  jobs::JobListFilter filter, std::optional<uint64_t> limit,
                                                  uint64_t timeout_seconds);

// The same over the client's job road, with its timeout.
[[nodiscard]] inline Outcome<JobPager> start_job_listing(const Client& client, jobs::JobListFilter filter,
                                                         std::optional<uint64_t> limit) {
  return start_job_listing(client.commander, std::move(filter), limit, client.client_timeout);
}

}  // namespace morvane::client
