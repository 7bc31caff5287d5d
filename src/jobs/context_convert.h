// The job-context family: protocol JobContext to the JobContext record, and the answers to
// GetJobContext.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/code_snapshot.h"
#include "jobs/job_records.h"
#include "jobs/protocol_decl.h"
#include "util/expected.h"

namespace morvane::jobs {

// One context; never fails. `ref` present but empty reads as none; `tx_ref` is the transaction
// branch's name; logs follow collect_user_logs; the snapshot is unpacked by unpack_code_snapshot
// within what `budget` has left (any problem there gives an empty map). `branch` and the branch
// hash are dropped.
JobContext to_job_context(const v2::JobContext& context, InflateBudget& budget);
JobContext to_job_context(const v2::JobContext& context);

// An error the service reports for one requested job.
struct JobContextError {
  std::string job_id;
  std::string message;
};

// The answer for one job (get_job_context): the first reported error wins, as
// "job context error for <job_id>: <error_msg>"; else "job context not found: <sent_id>" when
// there is no context; else the first context. Nothing else of the answer is converted.
Expected<JobContext, std::string> single_job_context(const v2::GetJobContextResponse& response,
                                                     std::string_view sent_id);

// The answer for several jobs (get_job_contexts): every context in the service's order, and the
// reported errors in theirs (the caller prints them as warnings). The snapshots share one budget
// of `inflated_limit` bytes: once it is spent, the later snapshots read as empty maps.
struct JobContexts {
  std::vector<JobContext> contexts;
  std::vector<JobContextError> errors;
};
JobContexts to_job_contexts(const v2::GetJobContextResponse& response,
                            uint64_t inflated_limit = kSnapshotInflatedLimit);

}  // namespace morvane::jobs
