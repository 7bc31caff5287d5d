// The jobs pager's page fetch.
#include "client/job_listing.h"

#include <memory>
#include <utility>

#include "jobs/job_service.h"
#include "util/try.h"

namespace morvane::client {

Outcome<JobPager> start_job_listing(std::shared_ptr<const jobs::CommanderClient> commander,
                                    jobs::JobListFilter filter, std::optional<uint64_t> limit,
                                    uint64_t timeout_seconds) {
  // The fetch owns its share of the commander and its own filter, so later pages still work after
  // the Client is gone.
  JobPager::Fetch fetch = [commander = std::move(commander), filter = std::move(filter), timeout_seconds](
                              std::optional<std::string> token,
                              std::optional<uint64_t> remaining) -> Outcome<Page<jobs::Job>> {
    // The guard runs on every page, not once, because a later page may be fetched in a forked
    // process.
    MORVANE_RETURN_IF_ERROR(lift(require_same_process()));
    MORVANE_ASSIGN_OR_RETURN(
        page, lift(jobs::get_jobs_page(*commander, filter, std::move(token), remaining, timeout_seconds)));
    // Only the jobs and the next token are handed to the pager.
    return Page<jobs::Job>{std::move(page.jobs), std::move(page.next_token)};
  };
  return JobPager::start(limit, std::move(fetch));
}

}  // namespace morvane::client
