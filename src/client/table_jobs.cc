// The table job methods: option checks, the fork guard, the job procedures and create_table's chain.
#include "client/table_jobs.h"

#include <utility>

#include "api/catalog.h"
#include "jobs/job_options.h"
#include "util/try.h"

namespace morvane::client {
namespace {

// The checked common part of a request, then the fork guard and the shared runtime: the steps
// every job body takes before it sends anything, in this order.
struct Prepared {
  jobs::JobCommonInput common;
  Runtime* runtime = nullptr;
  uint64_t timeout_seconds = 0;
};

TableJobResult<Prepared> prepare(const Client& client, const TableJobOptions& options) {
  Prepared p;
  // The timeout is resolved and the priority checked before the fork guard, so a refused priority
  // is reported as InvalidArgument even in a forked child.
  p.timeout_seconds = effective_timeout(client, options.client_timeout);
  auto priority = jobs::check_priority(options.priority);
  if (!priority) return failure(Failure::Code::InvalidArgument, std::move(priority).error());
  p.common.priority = *priority;
  // Copied because the options are taken by const reference and may be prepared again, as
  // create_table does.
  p.common.args = options.args;
  MORVANE_ASSIGN_OR_RETURN(road, job_road(client));
  // The shared runtime lives until the process ends (shared_runtime.h), so its address stays valid
  // after `road` goes out of scope.
  p.runtime = &road.runtime;
  return p;
}

Failure job_failure(jobs::TableJobError error) { return failure(Failure::Code::JobFailed, std::move(error.message)); }

// An apply that ran and failed keeps its apply state as the failure's detail; every other apply
// error becomes a plain JobFailed with no detail.
Failure apply_failure(jobs::PlanApplyError error) {
  if (auto* failed = std::get_if<jobs::PlanApplyFailure>(&error)) {
    return failure(Failure::Code::JobFailed, std::move(failed->message), std::move(failed->state));
  }
  return job_failure(std::get<jobs::TableJobError>(std::move(error)));
}

}  // namespace

TableJobResult<jobs::TableCreatePlanState> plan_table_creation(const Client& client,
                                                               const jobs::TableCreatePlanInput& input,
                                                               const TableJobOptions& options) {
  MORVANE_ASSIGN_OR_RETURN(p, prepare(client, options));
  // The job runs to its end on the calling thread; only a failed submission or wait becomes a
  // failure, and a plan state with an error is returned as it is.
  auto state = jobs::run_table_create_plan(*client.commander, *p.runtime, p.common, input, p.timeout_seconds);
  if (!state) return job_failure(std::move(state).error());
  return std::move(*state);
}

TableJobResult<jobs::TableCreatePlanApplyState> apply_table_creation_plan(const Client& client, PlanSource plan,
                                                                          const TableJobOptions& options) {
  // The plan is resolved first, so a state without a plan is reported even with a bad priority.
  std::string text;
  if (auto* state = std::get_if<jobs::TableCreatePlanState>(&plan)) {
    if (!state->plan) return job_failure(jobs::TableJobError{"plan state has no plan YAML"});
    text = std::move(*state->plan);
  } else {
    text = std::get<std::string>(std::move(plan));
  }
  MORVANE_ASSIGN_OR_RETURN(p, prepare(client, options));
  auto applied = jobs::run_table_create_plan_apply(*client.commander, *p.runtime, p.common, text, p.timeout_seconds);
  if (!applied) return apply_failure(std::move(applied).error());
  return std::move(*applied);
}

TableJobResult<api::Table> create_table(const Client& client, const jobs::TableCreatePlanInput& input,
                                        const TableJobOptions& options) {
  MORVANE_ASSIGN_OR_RETURN(state, plan_table_creation(client, input, options));
  if (state.error) {
    // Copied before the state is moved into the failure call: the order in which arguments are
    // evaluated is unspecified, so reading the error from the same call could see a moved-from
    // state.
    std::string message = *state.error;
    return failure(Failure::Code::JobFailed, std::move(message), std::move(state));
  }
  if (!state.plan) {
    return failure(Failure::Code::JobFailed, "plan completed without producing a plan", std::move(state));
  }

  // prepare runs a second time, re-checking the priority and passing the fork guard again before
  // the apply is sent. The apply gets a full effective timeout of its own, not what remains after
  // the plan.
  MORVANE_ASSIGN_OR_RETURN(p, prepare(client, options));
  auto applied =
      jobs::run_table_create_plan_apply(*client.commander, *p.runtime, p.common, *state.plan, p.timeout_seconds);
  // On success the apply state is dropped; only its failure matters here, and the result is the
  // table read from the catalog.
  if (!applied) return apply_failure(std::move(applied).error());

  // The names the plan job reported, not the arguments; the namespace is sent also when empty.
  return call_rest(client, &api::fetch_table, state.ctx.table_name, state.ctx.branch_name,
                   std::optional<std::string>(state.ctx.namespace_));
}

TableJobResult<jobs::TableDataImportState> import_data(const Client& client, const jobs::TableDataImportInput& input,
                                                       const TableJobOptions& options, bool detach) {
  MORVANE_ASSIGN_OR_RETURN(p, prepare(client, options));
  // `detach` is passed through to the procedure as given; what it changes is decided there.
  auto state = jobs::run_table_data_import(*client.commander, *p.runtime, p.common, input, p.timeout_seconds, detach);
  if (!state) return job_failure(std::move(state).error());
  return std::move(*state);
}

TableJobResult<jobs::ExternalTableCreateState> create_external_table_from_parquet(
    const Client& client, const jobs::ExternalTableCreateInput& input, const TableJobOptions& options, bool detach) {
  MORVANE_ASSIGN_OR_RETURN(p, prepare(client, options));
  auto state =
      jobs::run_external_table_create(*client.commander, *p.runtime, p.common, input, p.timeout_seconds, detach);
  if (!state) return job_failure(std::move(state).error());
  return std::move(*state);
}

}  // namespace morvane::client
