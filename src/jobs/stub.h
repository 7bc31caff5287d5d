// Internal to src/jobs: the generated protocol code and the stub interface the calls go through.
// Each procedure of the job service is one virtual member, so that tests can put a fake in place
// of the network; the rest of the code sees plain records.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>

#include "mrvn_proto/commander/service/v2/service.grpc.pb.h"

namespace morvane::jobs {

namespace v2 = ::mrvn_proto::commander::service::v2;

template <class Message>
using MessageReader = ::grpc::ClientReaderInterface<Message>;

// The twelve procedures of V2CommanderService, in the shape of the library's blocking calls. Each
// member may serve several calls at once from different threads.
class CommanderStub {
 public:
  virtual ~CommanderStub() = default;

  virtual ::grpc::Status CancelJob(::grpc::ClientContext* context, const v2::CancelJobRequest& request,
                                   v2::CancelJobResponse* response) = 0;
  virtual ::grpc::Status CodeSnapshotRun(::grpc::ClientContext* context, const v2::CodeSnapshotRunRequest& request,
                                         v2::CodeSnapshotRunResponse* response) = 0;
  virtual ::grpc::Status ExternalTableCreate(::grpc::ClientContext* context,
                                             const v2::ExternalTableCreateRequest& request,
                                             v2::ExternalTableCreateResponse* response) = 0;
  virtual ::grpc::Status GetMorvaneInfo(::grpc::ClientContext* context, const v2::GetMorvaneInfoRequest& request,
                                        v2::GetMorvaneInfoResponse* response) = 0;
  virtual ::grpc::Status GetJobContext(::grpc::ClientContext* context, const v2::GetJobContextRequest& request,
                                       v2::GetJobContextResponse* response) = 0;
  virtual ::grpc::Status GetJobs(::grpc::ClientContext* context, const v2::GetJobsRequest& request,
                                 v2::GetJobsResponse* response) = 0;
  virtual ::grpc::Status GetLogs(::grpc::ClientContext* context, const v2::GetLogsRequest& request,
                                 v2::GetLogsResponse* response) = 0;
  virtual ::grpc::Status QueryRun(::grpc::ClientContext* context, const v2::QueryRunRequest& request,
                                  v2::QueryRunResponse* response) = 0;
  virtual ::grpc::Status TableCreatePlan(::grpc::ClientContext* context, const v2::TableCreatePlanRequest& request,
                                         v2::TableCreatePlanResponse* response) = 0;
  virtual ::grpc::Status TableCreatePlanApply(::grpc::ClientContext* context,
                                              const v2::TableCreatePlanApplyRequest& request,
                                              v2::TableCreatePlanApplyResponse* response) = 0;
  virtual ::grpc::Status TableDataImport(::grpc::ClientContext* context, const v2::TableDataImportRequest& request,
                                         v2::TableDataImportResponse* response) = 0;
  // Server-streaming: the reader yields each SubscribeLogsResponse, then Finish() gives the status.
  virtual std::unique_ptr<MessageReader<v2::SubscribeLogsResponse>> SubscribeLogs(
      ::grpc::ClientContext* context, const v2::SubscribeLogsRequest& request) = 0;
};

// The stub that makes the calls on `channel` with the generated code.
std::shared_ptr<CommanderStub> generated_stub(const std::shared_ptr<::grpc::Channel>& channel);

}  // namespace morvane::jobs
