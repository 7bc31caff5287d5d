// The table jobs: requests on the wire, submission, the job wait and the states of their outcomes.
#include "jobs/table_procedures.h"

#include <tuple>
#include <utility>

#include "jobs/calls.h"
#include "jobs/stub.h"
#include "util/try.h"

namespace morvane::jobs {
namespace {


// The answer of a submission that names its job, or why it does not.
template <class Response>
Expected<const Response*, TableJobError> accepted(const Reply<Response>& reply) {
  // A reply that submission_failure rejects becomes a TableJobError holding its text. Otherwise
  // the result is a pointer into `reply`, valid only while that reply lives. In each caller it is
  // a local that outlives every read through the pointer.
  if (auto failure = submission_failure(reply)) return unexpected(TableJobError{std::move(*failure)});
  return &*reply;
}

// The event callback for jobs whose events leave the state unchanged.
void ignore_event(const RunnerEventRecord&) {}

// Follows the job of `state` (unless detached), whose events change nothing, and records its
// outcome's status and error in the state.
template <class State>
Expected<State, TableJobError> follow_plain(const CommanderClient& client, Runtime& runtime, State state,
                                            uint64_t timeout_seconds, bool detach) {
  // A detached run returns the submission state at once; `job_status` and `error` stay unset.
  if (detach) return state;
  auto outcome = wait_for_job(client, runtime, *state.job_id, timeout_seconds, ignore_event);
  // A failed wait keeps only its message, and the state built so far is dropped.
  if (!outcome) return unexpected(TableJobError{std::move(outcome).error().message});
  // job_outcome_status yields a (status, optional error) pair. std::tie assigns both members in
  // one step.
  std::tie(state.job_status, state.error) = job_outcome_status(*outcome);
  return state;
}

}  // namespace

// Called for every TablePlanDone event. A later event replaces the plan, flag and file list of an
// earlier one. An empty error message leaves any error already recorded in place.
void record_plan_event(TableCreatePlanState& state, const TablePlanDone& event) {
  if (!event.error_message.empty()) state.error = event.error_message;
  state.plan = event.plan_as_yaml;
  state.can_auto_apply = event.can_auto_apply;
  state.files_to_be_imported = event.files_to_be_imported;
}

void finish_plan_state(TableCreatePlanState& state, const JobOutcome& outcome) {
  auto [status, error] = job_outcome_status(outcome);
  state.job_status = std::move(status);
  // An error recorded from an event wins; the outcome's error fills in only when none was
  // recorded.
  if (error && !state.error) state.error = std::move(error);
  // Example: the job finishes with no error, a plan was recorded, and `can_auto_apply` is false.
  // The state then gets "table plan created but has conflicts". Without a recorded plan, no such
  // error is added.
  if (!state.error && !state.can_auto_apply && state.plan) state.error = "table plan created but has conflicts";
}

Expected<TableCreatePlanApplyState, PlanApplyFailure> finish_apply(std::string job_id, const JobOutcome& outcome,
                                                                   const std::optional<std::string>& reported_error) {
  auto [status, error] = job_outcome_status(outcome);
  // An error reported by the apply overrides both the outcome's status and its error, even after a
  // successful completion.
  if (reported_error) {
    status = "FAILED";
    error = reported_error;
  }
  if (error) {
    // The message is copied before `error` moves into the failure's state, so both the message and
    // the state carry the text.
    std::string message = *error;
    return unexpected(PlanApplyFailure{std::move(message), {std::move(job_id), std::move(status), std::move(error)}});
  }
  return TableCreatePlanApplyState{std::move(job_id), std::move(status), std::nullopt};
}

Expected<TableCreatePlanState, TableJobError> run_table_create_plan(const CommanderClient& client, Runtime& runtime,
                                                                    const JobCommonInput& common,
                                                                    const TableCreatePlanInput& input,
                                                                    uint64_t timeout_seconds) {
  v2::TableCreatePlanRequest request;
  *request.mutable_job_request_common() = build_job_request_common(common.priority, common.args);
  // Optional inputs are set only when present, so an absent one leaves the field unset rather than
  // empty.
  if (input.branch_name) request.set_branch_name(*input.branch_name);
  request.set_table_name(input.table_name);
  if (input.namespace_) request.set_namespace_(*input.namespace_);
  request.set_search_string(input.search_string);
  request.set_table_replace(input.table_replace);
  if (input.table_partitioned_by) request.set_table_partitioned_by(*input.table_partitioned_by);

  auto reply = call_table_create_plan(client, runtime, request);
  // `answer` points into `reply`, so `reply` must outlive every read through `r` below.
  MORVANE_ASSIGN_OR_RETURN(answer, accepted(reply));
  const v2::TableCreatePlanResponse& r = *answer;
  // The context is what the service answered, not what was asked.
  TableCreatePlanState state;
  state.job_id = r.job_response_common().job_id();
  state.ctx.branch_name = r.branch_name();
  state.ctx.table_name = r.table_name();
  state.ctx.table_replace = r.table_replace();
  // Copied only when the response has the field, so the context's optional stays empty otherwise.
  if (r.has_table_partitioned_by()) state.ctx.table_partitioned_by = r.table_partitioned_by();
  state.ctx.namespace_ = r.namespace_();
  state.ctx.search_string = r.search_string();
  // The callback captures `state` by reference, so plan events fill the same state that
  // finish_plan_state completes. Events other than TablePlanDone are ignored.
  auto outcome = wait_for_job(client, runtime, *state.job_id, timeout_seconds, [&](const RunnerEventRecord& e) {
    if (auto* plan = std::get_if<TablePlanDone>(&e)) record_plan_event(state, *plan);
  });
  // A failed wait drops whatever the plan events had recorded.
  if (!outcome) return unexpected(TableJobError{std::move(outcome).error().message});
  finish_plan_state(state, *outcome);
  return state;
}

Expected<TableCreatePlanApplyState, PlanApplyError> run_table_create_plan_apply(const CommanderClient& client,
                                                                                Runtime& runtime,
                                                                                const JobCommonInput& common,
                                                                                const std::string& plan_as_yaml,
                                                                                uint64_t timeout_seconds) {
  v2::TableCreatePlanApplyRequest request;
  *request.mutable_job_request_common() = build_job_request_common(common.priority, common.args);
  request.set_plan_as_yaml(plan_as_yaml);

  auto reply = call_table_create_plan_apply(client, runtime, request);
  auto answer = accepted(reply);
  // A rejected submission becomes the TableJobError alternative of PlanApplyError.
  if (!answer) return unexpected(PlanApplyError(std::move(answer).error()));
  // The job id is copied out before the wait, since `answer` only points into the local reply.
  std::string job_id = (*answer)->job_response_common().job_id();
  // The apply's own report of a failure decides, even when the job then completes successfully.
  std::optional<std::string> reported_error;
  auto outcome = wait_for_job(client, runtime, job_id, timeout_seconds, [&](const RunnerEventRecord& e) {
    // Only a failed apply event with a non-empty message counts. A failure without a message
    // leaves the decision to the outcome. A later counted event replaces an earlier one's message.
    if (auto* applied = std::get_if<TablePlanApplied>(&e); applied && !applied->success &&
                                                           !applied->error_message.empty()) {
      reported_error = applied->error_message;
    }
  });
  if (!outcome) return unexpected(PlanApplyError(TableJobError{std::move(outcome).error().message}));
  auto finished = finish_apply(std::move(job_id), *outcome, reported_error);
  // A failed apply becomes the PlanApplyFailure alternative, which carries the apply state with
  // job id, status and error.
  if (!finished) return unexpected(PlanApplyError(std::move(finished).error()));
  return std::move(*finished);
}

Expected<TableDataImportState, TableJobError> run_table_data_import(const CommanderClient& client, Runtime& runtime,
                                                                    const JobCommonInput& common,
                                                                    const TableDataImportInput& input,
                                                                    uint64_t timeout_seconds, bool detach) {
  v2::TableDataImportRequest request;
  *request.mutable_job_request_common() = build_job_request_common(common.priority, common.args);
  if (input.branch_name) request.set_branch_name(*input.branch_name);
  request.set_table_name(input.table_name);
  if (input.namespace_) request.set_namespace_(*input.namespace_);
  request.set_search_string(input.search_string);
  request.set_import_duplicate_files(input.import_duplicate_files);
  request.set_best_effort(input.best_effort);
  request.set_continue_on_error(input.continue_on_error);
  request.set_preview(input.preview);

  auto reply = call_table_data_import(client, runtime, request);
  MORVANE_ASSIGN_OR_RETURN(answer, accepted(reply));
  const v2::TableDataImportResponse& r = *answer;
  TableDataImportState state;
  state.job_id = r.job_response_common().job_id();
  state.ctx.branch_name = r.branch_name();
  state.ctx.table_name = r.table_name();
  state.ctx.namespace_ = r.namespace_();
  state.ctx.search_string = r.search_string();
  state.ctx.import_duplicate_files = r.import_duplicate_files();
  state.ctx.best_effort = r.best_effort();
  state.ctx.continue_on_error = r.continue_on_error();
  // Copied only when the response has it, so the context's optional stays empty otherwise.
  if (r.has_transformation_query()) state.ctx.transformation_query = r.transformation_query();
  state.ctx.preview = r.preview();
  // The context mirrors the response; follow_plain then waits for the job unless `detach` is set.
  return follow_plain(client, runtime, std::move(state), timeout_seconds, detach);
}

Expected<ExternalTableCreateState, TableJobError> run_external_table_create(const CommanderClient& client,
                                                                            Runtime& runtime,
                                                                            const JobCommonInput& common,
                                                                            const ExternalTableCreateInput& input,
                                                                            uint64_t timeout_seconds, bool detach) {
  v2::ExternalTableCreateRequest request;
  *request.mutable_job_request_common() = build_job_request_common(common.priority, common.args);
  if (input.branch_name) request.set_branch_name(*input.branch_name);
  request.set_table_name(input.table_name);
  if (input.namespace_) request.set_namespace_(*input.namespace_);
  // mutable_search_patterns creates the submessage even with no patterns, so the field travels
  // with an empty list.
  auto* patterns = request.mutable_search_patterns();  // sent also when empty
  for (const std::string& pattern : input.search_patterns) patterns->add_patterns(pattern);
  request.set_overwrite(input.overwrite);

  auto reply = call_external_table_create(client, runtime, request);
  MORVANE_ASSIGN_OR_RETURN(answer, accepted(reply));
  const v2::ExternalTableCreateResponse& r = *answer;
  ExternalTableCreateState state;
  state.job_id = r.job_response_common().job_id();
  state.ctx.branch_name = r.branch_name();
  state.ctx.table_name = r.table_name();
  state.ctx.namespace_ = r.namespace_();
  // Same follow as the data import: the outcome's status and error go into the state unless
  // detached.
  return follow_plain(client, runtime, std::move(state), timeout_seconds, detach);
}

}  // namespace morvane::jobs
