// The table jobs of the job service: creation plan, plan apply, data import and external table from
// Parquet files. Each submits its request, follows the job with the shared job wait and returns
// the state of the outcome. Plain records in, plain records out; the protocol stays in src/jobs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "jobs/commander.h"
#include "jobs/job_wait.h"
#include "jobs/state_records.h"
#include "util/expected.h"
#include "util/runtime.h"

namespace morvane::jobs {

// The first field of every job request as the caller gave it; the priority is already checked.
struct JobCommonInput {
  std::optional<int32_t> priority;
  std::map<std::string, std::string> args;
};


// TableCreatePlanRequest: optional texts travel when present, also when empty.
struct TableCreatePlanInput {
  std::optional<std::string> branch_name;
  std::string table_name;
  std::optional<std::string> namespace_;
  std::string search_string;
  bool table_replace = false;
  std::optional<std::string> table_partitioned_by;
};

// TableDataImportRequest; `transformation_query` is never sent.
struct TableDataImportInput {
  std::optional<std::string> branch_name;
  std::string table_name;
  std::optional<std::string> namespace_;
  std::string search_string;
  bool import_duplicate_files = false;
  bool best_effort = false;
  bool continue_on_error = false;
  std::string preview;
};

// ExternalTableCreateRequest; the pattern list is always sent, empty or not.
struct ExternalTableCreateInput {
  std::optional<std::string> branch_name;
  std::string table_name;
  std::optional<std::string> namespace_;
  std::vector<std::string> search_patterns;
  bool overwrite = false;
};

// A failed submission or wait: the text of the MorvaneJobError raised ("response missing job ID",
// "client timed out", a status text, ...).
struct TableJobError {
  std::string message;
};

// An apply job that did not succeed: the message and the apply state it is raised with.
struct PlanApplyFailure {
  std::string message;
  TableCreatePlanApplyState state;
};

using PlanApplyError = std::variant<TableJobError, PlanApplyFailure>;

// ---- how a plan job's events and outcome fill its state (no network) ----

// A plan-done event: a non-empty error replaces the state's error; the plan, the auto-apply flag
// and the file list always replace the state's.
void record_plan_event(TableCreatePlanState& state, const TablePlanDone& event);
// The end of a plan job: its status always; its error unless an event set one; then, for a job
// that left no error, a plan that cannot be applied automatically is
// "table plan created but has conflicts".
void finish_plan_state(TableCreatePlanState& state, const JobOutcome& outcome);

// The end of an apply job: success, or the failure raised with its state. A plan-apply-done event
// that reported a failure with a message (`reported_error`) fails the apply with that message and
// status "FAILED", whatever the completion says.
Expected<TableCreatePlanApplyState, PlanApplyFailure> finish_apply(std::string job_id, const JobOutcome& outcome,
                                                                   const std::optional<std::string>& reported_error);

// ---- the procedures: submit, then follow with `timeout_seconds` as the deadline of the events ----

[[nodiscard]] Expected<TableCreatePlanState, TableJobError> run_table_create_plan(
    const CommanderClient& client, Runtime& runtime, const JobCommonInput& common, const TableCreatePlanInput& input,
    uint64_t timeout_seconds);

// The apply job behind apply_table_creation_plan and create_table's apply step.
[[nodiscard]] Expected<TableCreatePlanApplyState, PlanApplyError> run_table_create_plan_apply(
    const CommanderClient& client, Runtime& runtime, const JobCommonInput& common, const std::string& plan_as_yaml,
    uint64_t timeout_seconds);

// With `detach` the state is returned once the job is submitted, without status or error.
[[nodiscard]] Expected<TableDataImportState, TableJobError> run_table_data_import(
    const CommanderClient& client, Runtime& runtime, const JobCommonInput& common, const TableDataImportInput& input,
    uint64_t timeout_seconds, bool detach);

[[nodiscard]] Expected<ExternalTableCreateState, TableJobError> run_external_table_create(
    const CommanderClient& client, Runtime& runtime, const JobCommonInput& common,
    const ExternalTableCreateInput& input, uint64_t timeout_seconds, bool detach);

}  // namespace morvane::jobs
