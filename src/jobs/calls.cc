// The unary calls of the job service: context, deadline or timer, status mapping.
#include "jobs/calls.h"

#include <sys/utsname.h>

#include <cstring>
#include <utility>

#include "jobs/call_timer.h"
#include "jobs/decode_check.h"
#include "jobs/stub.h"
#include "morvane/build_info.h"
#include "util/utf8.h"

namespace morvane::jobs {
namespace {

// The response head's headers, which a failure found while the body was read carries too. A
// client over a stand-in stub (no channel) has made no call on the context, so it has no head.
void add_head_metadata(const CommanderClient& client, const ::grpc::ClientContext& context, Status& status) {
  if (!client.impl().open_channel) return;
  std::vector<std::pair<std::string, std::string>> head;
  for (const auto& [name, value] : context.GetServerInitialMetadata()) {
    head.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  status.metadata.insert(status.metadata.begin(), head.begin(), head.end());
}

// The answer decoded; a malformed one fails the call with Internal and the head's headers.
template <class Response>
Reply<Response> decoded(const CommanderClient& client, const ::grpc::ClientContext& context,
                        const WireMessage& answer) {
  Response response;
  auto ok = decode_message(wire_bytes(answer), response);
  if (!ok) {
    Status status{StatusCode::Internal, ok.error().text(), {}};
    add_head_metadata(client, context, status);
    return unexpected(std::move(status));
  }
  return response;
}

// A failed unary call: our status; a status of the service that came after a response head also
// carries the head's headers (a trailers-only answer has no head). Statuses made on the client
// side ("Timeout expired" and the like) carry none.
Status unary_failure(const CommanderClient& client, const ::grpc::Status& status,
                     const ::grpc::ClientContext& context, CallShape shape) {
  Status out = status_from_grpc(status, context, shape);
  bool ours = out.message != status.error_message();
  if (!ours) add_head_metadata(client, context, out);
  return out;
}

template <class Request>
using UnaryMember = ::grpc::Status (CommanderStub::*)(::grpc::ClientContext*, const Request&, WireMessage*);

// An inspection call: the deadline is on the context and so on the wire. When the caller's
// deadline lies beyond the request timeout and a runtime is given, the wire carries the caller's
// deadline and a timer cuts the call off at the request timeout.
template <class Response, class Request>
Reply<Response> timed_call(const CommanderClient& client, UnaryMember<Request> member,
                           const Request& request, std::optional<Deadline> deadline, Runtime* runtime = nullptr) {
  ::grpc::ClientContext context;
  std::optional<Deadline> request_bound = deadline_after(client.request_timeout_seconds());
  std::optional<CallTimer> timer;
  if (runtime && deadline && request_bound && *request_bound < *deadline) {
    // The stream shape puts exactly the given deadline on the context.
    prepare_context(client, context, CallShape::ServerStream, deadline);
    timer.emplace(*runtime, *request_bound, [&context] { context.TryCancel(); });
  } else {
    prepare_context(client, context, CallShape::Unary, deadline);
  }
  WireMessage answer;
  ::grpc::Status status = (commander_stub(client).get()->*member)(&context, request, &answer);
  bool cut_off = timer && timer->disarm();
  if (status.ok()) return decoded<Response>(client, context, answer);
  if (cut_off && status.error_code() == ::grpc::StatusCode::CANCELLED) {
    return unexpected(Status{StatusCode::Cancelled, "Timeout expired", {}});
  }
  return unexpected(unary_failure(client, status, context, CallShape::Unary));
}

// A submission or a cancellation: nothing on the wire bounds it; the request timeout cancels it
// from a timer on the runtime.
template <class Response, class Request>
Reply<Response> bounded_call(const CommanderClient& client, Runtime& runtime, UnaryMember<Request> member,
                             const Request& request) {
  ::grpc::ClientContext context;
  prepare_context(client, context, CallShape::Untimed);
  std::optional<CallTimer> timer;
  if (auto when = deadline_after(client.request_timeout_seconds())) {
    timer.emplace(runtime, *when, [&context] { context.TryCancel(); });
  }
  WireMessage answer;
  ::grpc::Status status = (commander_stub(client).get()->*member)(&context, request, &answer);
  bool cut_off = timer && timer->disarm();
  if (status.ok()) return decoded<Response>(client, context, answer);
  if (cut_off && status.error_code() == ::grpc::StatusCode::CANCELLED) {
    return unexpected(Status{StatusCode::Cancelled, "Timeout expired", {}});
  }
  return unexpected(unary_failure(client, status, context, CallShape::Untimed));
}

}  // namespace

Reply<v2::GetJobsResponse> call_get_jobs(const CommanderClient& client, const v2::GetJobsRequest& request,
                                         std::optional<Deadline> deadline) {
  return timed_call<v2::GetJobsResponse>(client, &CommanderStub::GetJobs, request, deadline);
}
Reply<v2::GetLogsResponse> call_get_logs(const CommanderClient& client, const v2::GetLogsRequest& request,
                                         std::optional<Deadline> deadline) {
  return timed_call<v2::GetLogsResponse>(client, &CommanderStub::GetLogs, request, deadline);
}
Reply<v2::GetJobContextResponse> call_get_job_context(const CommanderClient& client,
                                                      const v2::GetJobContextRequest& request,
                                                      std::optional<Deadline> deadline) {
  return timed_call<v2::GetJobContextResponse>(client, &CommanderStub::GetJobContext, request, deadline);
}
Reply<v2::GetMorvaneInfoResponse> call_get_morvane_info(const CommanderClient& client,
                                                        const v2::GetMorvaneInfoRequest& request,
                                                        std::optional<Deadline> deadline) {
  return timed_call<v2::GetMorvaneInfoResponse>(client, &CommanderStub::GetMorvaneInfo, request, deadline);
}
Reply<v2::GetMorvaneInfoResponse> call_get_morvane_info(const CommanderClient& client, Runtime& runtime,
                                                        const v2::GetMorvaneInfoRequest& request,
                                                        std::optional<Deadline> deadline) {
  return timed_call<v2::GetMorvaneInfoResponse>(client, &CommanderStub::GetMorvaneInfo, request, deadline, &runtime);
}

Reply<v2::GetMorvaneInfoResponse> call_get_morvane_info_untimed(const CommanderClient& client, Runtime& runtime,
                                                                const v2::GetMorvaneInfoRequest& request) {
  return bounded_call<v2::GetMorvaneInfoResponse>(client, runtime, &CommanderStub::GetMorvaneInfo, request);
}

Reply<v2::CancelJobResponse> call_cancel_job(const CommanderClient& client, Runtime& runtime,
                                             const v2::CancelJobRequest& request) {
  return bounded_call<v2::CancelJobResponse>(client, runtime, &CommanderStub::CancelJob, request);
}
Reply<v2::QueryRunResponse> call_query_run(const CommanderClient& client, Runtime& runtime,
                                           const v2::QueryRunRequest& request) {
  return bounded_call<v2::QueryRunResponse>(client, runtime, &CommanderStub::QueryRun, request);
}
Reply<v2::CodeSnapshotRunResponse> call_code_snapshot_run(const CommanderClient& client, Runtime& runtime,
                                                          const v2::CodeSnapshotRunRequest& request) {
  return bounded_call<v2::CodeSnapshotRunResponse>(client, runtime, &CommanderStub::CodeSnapshotRun, request);
}
Reply<v2::ExternalTableCreateResponse> call_external_table_create(const CommanderClient& client, Runtime& runtime,
                                                                  const v2::ExternalTableCreateRequest& request) {
  return bounded_call<v2::ExternalTableCreateResponse>(client, runtime, &CommanderStub::ExternalTableCreate, request);
}
Reply<v2::TableCreatePlanResponse> call_table_create_plan(const CommanderClient& client, Runtime& runtime,
                                                          const v2::TableCreatePlanRequest& request) {
  return bounded_call<v2::TableCreatePlanResponse>(client, runtime, &CommanderStub::TableCreatePlan, request);
}
Reply<v2::TableCreatePlanApplyResponse> call_table_create_plan_apply(const CommanderClient& client,
                                                                     Runtime& runtime,
                                                                     const v2::TableCreatePlanApplyRequest& request) {
  return bounded_call<v2::TableCreatePlanApplyResponse>(client, runtime, &CommanderStub::TableCreatePlanApply, request);
}
Reply<v2::TableDataImportResponse> call_table_data_import(const CommanderClient& client, Runtime& runtime,
                                                          const v2::TableDataImportRequest& request) {
  return bounded_call<v2::TableDataImportResponse>(client, runtime, &CommanderStub::TableDataImport, request);
}

v2::CancelJobRequest cancel_job_request(std::string_view job_id) {
  v2::CancelJobRequest request;
  request.mutable_job()->set_job_id(std::string(job_id));
  return request;
}

std::string host_name() {
  struct utsname name;
  if (::uname(&name) != 0) return {};
  return to_utf8_lossy(std::string_view(name.nodename, ::strnlen(name.nodename, sizeof name.nodename)));
}

v2::JobRequestCommon build_job_request_common(std::optional<int32_t> priority,
                                              std::map<std::string, std::string> args) {
  v2::JobRequestCommon common;
  common.set_client_version(kPackageVersion);
  common.set_hostname(host_name());
  auto& into = *common.mutable_args();
  while (!args.empty()) {
    auto entry = args.extract(args.begin());  // each entry is freed as soon as its texts moved
    into.try_emplace(std::move(entry.key()), std::move(entry.mapped()));
  }
  if (priority) common.set_priority(*priority);
  return common;
}

}  // namespace morvane::jobs
