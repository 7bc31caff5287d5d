// Conversions of the job-context family.
#include "jobs/context_convert.h"

#include "jobs/code_snapshot.h"
#include "jobs/job_convert.h"
#include "jobs/log_convert.h"
#include "jobs/stub.h"

namespace morvane::jobs {

// The caller's `budget` is drawn down by this context's snapshot, so several calls that share one
// budget split a single allowance between them.
JobContext to_job_context(const v2::JobContext& context, InflateBudget& budget) {
  JobContext out;
  out.id = context.job_id();
  out.project_id = optional_text(context.has_project_id(), context.project_id());
  out.project_name = optional_text(context.has_project_name(), context.project_name());
  // Unlike the other optional texts, an empty ref is folded into the presence test, so a present
  // but empty ref reads as none.
  out.ref = optional_text(context.has_ref() && !context.ref().empty(), context.ref());
  out.tx_ref = optional_text(context.has_transaction_branch(), context.transaction_branch().name());
  out.logs = collect_user_logs(context.job_events());
  out.dag_nodes.reserve(static_cast<size_t>(context.models_size()));
  for (const v2::ModelNode& node : context.models()) out.dag_nodes.push_back({node.model_id(), node.model_name()});
  out.dag_edges.reserve(static_cast<size_t>(context.model_deps_size()));
  for (const v2::ModelEdge& edge : context.model_deps()) {
    out.dag_edges.push_back({optional_text(edge.has_source_id(), edge.source_id()), edge.destination_id()});
  }
  // A context without a snapshot leaves `snapshot_dict` as it was default-built and takes nothing
  // from the budget.
  if (context.has_code_snapshot()) out.snapshot_dict = unpack_code_snapshot(context.code_snapshot(), budget);
  return out;
}

JobContext to_job_context(const v2::JobContext& context) {
  // Each call gets a fresh budget of its own, so separate calls never share an allowance.
  InflateBudget budget;
  return to_job_context(context, budget);
}

Expected<JobContext, std::string> single_job_context(const v2::GetJobContextResponse& response,
                                                     std::string_view sent_id) {
  // Any reported error wins, even when the answer also holds contexts; only the first error is
  // used.
  if (!response.errors().empty()) {
    const v2::JobError& error = response.errors(0);
    return unexpected("job context error for " + error.job_id() + ": " + error.error_msg());
  }
  if (response.job_contexts().empty()) return unexpected("job context not found: " + std::string(sent_id));
  // This goes through the one-argument overload, so this context's snapshot has a budget of its
  // own rather than `kSnapshotInflatedLimit`.
  return to_job_context(response.job_contexts(0));
}

JobContexts to_job_contexts(const v2::GetJobContextResponse& response, uint64_t inflated_limit) {
  JobContexts out;
  // One budget covers every context in order, so earlier snapshots are served first, and later
  // ones read as empty once it is spent.
  InflateBudget budget(inflated_limit);
  out.contexts.reserve(static_cast<size_t>(response.job_contexts_size()));
  for (const v2::JobContext& context : response.job_contexts()) {
    out.contexts.push_back(to_job_context(context, budget));
  }
  for (const v2::JobError& error : response.errors()) out.errors.push_back({error.job_id(), error.error_msg()});
  return out;
}

}  // namespace morvane::jobs
