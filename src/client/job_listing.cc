// The jobs pager's page fetch.
#include "client/job_listing.h"

#include <utility>

namespace morvane::client {

Expected<JobPager, JobListFailure> start_job_listing(std::shared_ptr<const jobs::CommanderClient> client,
                                                    jobs::JobListFilter filter, std::optional<uint64_t> limit,
                                                    uint64_t timeout_seconds) {
  JobPager::Fetch fetch = [client = std::move(client), filter = std::move(filter), timeout_seconds](
                              std::optional<std::string> token,
                              std::optional<uint64_t> remaining) -> Expected<Page<jobs::Job>, JobListFailure> {
    if (auto guard = require_same_process(); !guard) return unexpected(JobListFailure(std::move(guard).error()));
    auto page = jobs::get_jobs_page(*client, filter, std::move(token), remaining, timeout_seconds);
    if (!page) return unexpected(JobListFailure(std::move(page).error()));
    return Page<jobs::Job>{std::move(page->jobs), std::move(page->next_token)};
  };
  return JobPager::start(limit, std::move(fetch));
}

}  // namespace morvane::client
