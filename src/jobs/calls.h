// Internal to src/jobs: the eleven unary calls of the job service and the CancelJob operation.
// Inspection calls carry a deadline ("grpc-timeout"); job submissions, CancelJob and the run's
// organization-key lookup carry none and are bounded on the client by the request timeout, through
// a timer that cancels the call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "jobs/channel.h"
#include "jobs/call_status.h"
#include "jobs/protocol_decl.h"
#include "util/expected.h"
#include "util/runtime.h"

namespace morvane::jobs {

// The answer of a call, or the status it failed with.
template <class Response>
using Reply = Expected<Response, Status>;

// ---- inspection calls: the deadline (nullopt: the request timeout) travels as "grpc-timeout" ----
Reply<v2::GetJobsResponse> call_get_jobs(const CommanderClient& client, const v2::GetJobsRequest& request,
                                         std::optional<Deadline> deadline);
Reply<v2::GetLogsResponse> call_get_logs(const CommanderClient& client, const v2::GetLogsRequest& request,
                                         std::optional<Deadline> deadline);
Reply<v2::GetJobContextResponse> call_get_job_context(const CommanderClient& client,
                                                      const v2::GetJobContextRequest& request,
                                                      std::optional<Deadline> deadline);
Reply<v2::GetMorvaneInfoResponse> call_get_morvane_info(const CommanderClient& client,
                                                        const v2::GetMorvaneInfoRequest& request,
                                                        std::optional<Deadline> deadline);
// The same, where the caller's deadline may lie beyond the request timeout: the wire carries the
// caller's deadline, and a timer on `runtime` cuts the call off at the request timeout.
Reply<v2::GetMorvaneInfoResponse> call_get_morvane_info(const CommanderClient& client, Runtime& runtime,
                                                        const v2::GetMorvaneInfoRequest& request,
                                                        std::optional<Deadline> deadline);

// ---- submissions, CancelJob and the run's key lookup: no "grpc-timeout"; cut off after the
// request timeout ----
// A call cut off by the client's timer fails with Cancelled "Timeout expired".
Reply<v2::GetMorvaneInfoResponse> call_get_morvane_info_untimed(const CommanderClient& client, Runtime& runtime,
                                                                const v2::GetMorvaneInfoRequest& request);
Reply<v2::CancelJobResponse> call_cancel_job(const CommanderClient& client, Runtime& runtime,
                                             const v2::CancelJobRequest& request);
Reply<v2::QueryRunResponse> call_query_run(const CommanderClient& client, Runtime& runtime,
                                           const v2::QueryRunRequest& request);
Reply<v2::CodeSnapshotRunResponse> call_code_snapshot_run(const CommanderClient& client, Runtime& runtime,
                                                          const v2::CodeSnapshotRunRequest& request);
Reply<v2::ExternalTableCreateResponse> call_external_table_create(const CommanderClient& client, Runtime& runtime,
                                                                  const v2::ExternalTableCreateRequest& request);
Reply<v2::TableCreatePlanResponse> call_table_create_plan(const CommanderClient& client, Runtime& runtime,
                                                          const v2::TableCreatePlanRequest& request);
Reply<v2::TableCreatePlanApplyResponse> call_table_create_plan_apply(const CommanderClient& client,
                                                                     Runtime& runtime,
                                                                     const v2::TableCreatePlanApplyRequest& request);
Reply<v2::TableDataImportResponse> call_table_data_import(const CommanderClient& client, Runtime& runtime,
                                                          const v2::TableDataImportRequest& request);

// Why a submission's reply names no job: the failed call's status text, or "response missing job
// ID" for an answer without its common part; nothing for one that names a job (an empty id too).
template <class Response>
std::optional<std::string> submission_failure(const Reply<Response>& reply) {
  if (!reply) return status_text(reply.error());
  if (!reply->has_job_response_common()) return std::string("response missing job ID");
  return std::nullopt;
}

// The request of CancelJob: the job id as given, nothing else.
v2::CancelJobRequest cancel_job_request(std::string_view job_id);

// The first field of every job submission: this client's version, the machine's host name (read
// anew on each call; empty when it cannot be read), the caller's args and priority (already
// checked by check_priority). Each of the args' texts is moved into the request, not copied.
v2::JobRequestCommon build_job_request_common(std::optional<int32_t> priority,
                                              std::map<std::string, std::string> args);

// The host name as the operating system reports it, with every invalid UTF-8 sequence replaced
// by U+FFFD; empty when it cannot be read.
std::string host_name();

}  // namespace morvane::jobs
