// The table job methods of the client core: plan, apply, create (plan, checks, apply and the
// catalog read), import and external table. Each checks its options, passes the fork guard and
// runs its job to its end on the calling thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "api/error.h"
#include "api/records.h"
#include "client/client.h"
#include "client/failure.h"
#include "client/shared_runtime.h"
#include "jobs/state_records.h"
#include "jobs/table_procedures.h"
#include "util/expected.h"

namespace morvane::client {

// The options every table job takes, as converted from the caller's arguments.
struct TableJobOptions {
  std::map<std::string, std::string> args;
  std::optional<int64_t> priority;        // checked against 1 to 10 before anything is sent
  std::optional<uint64_t> client_timeout;  // seconds; absent or 0: the Client's timeout
};

// The plan given to apply_table_creation_plan: its YAML text, or a plan state carrying it.
using PlanSource = std::variant<std::string, jobs::TableCreatePlanState>;

// Failures: InvalidArgument for a refused priority; JobFailed for a failed submission or wait,
// with the plan state (create_table's plan with an error or without a plan) or the apply state
// (an apply that did not succeed) as detail; Http for create_table's catalog read; Internal from
// the fork guard.
template <class T>
using TableJobResult = Outcome<T>;

[[nodiscard]] TableJobResult<jobs::TableCreatePlanState> plan_table_creation(const Client& client,
                                                                             const jobs::TableCreatePlanInput& input,
                                                                             const TableJobOptions& options);

// A state without a plan fails with "plan state has no plan YAML" before anything else is looked
// at; a text is applied as it is.
[[nodiscard]] TableJobResult<jobs::TableCreatePlanApplyState> apply_table_creation_plan(
    const Client& client, PlanSource plan, const TableJobOptions& options);

// Plans; refuses a plan state with an error or without a plan; applies the plan; then reads the
// table at the branch, namespace and name that the plan job reported.
[[nodiscard]] TableJobResult<api::Table> create_table(const Client& client, const jobs::TableCreatePlanInput& input,
                                                      const TableJobOptions& options);

[[nodiscard]] TableJobResult<jobs::TableDataImportState> import_data(const Client& client,
                                                                     const jobs::TableDataImportInput& input,
                                                                     const TableJobOptions& options, bool detach);

[[nodiscard]] TableJobResult<jobs::ExternalTableCreateState> create_external_table_from_parquet(
    const Client& client, const jobs::ExternalTableCreateInput& input, const TableJobOptions& options, bool detach);

}  // namespace morvane::client
