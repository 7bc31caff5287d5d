// The stub interface over the generated client of V2CommanderService.
#include "jobs/stub.h"

namespace morvane::jobs {
namespace {

// Forwards each procedure to the generated blocking call of the same name.
class GeneratedStub final : public CommanderStub {
 public:
  explicit GeneratedStub(const std::shared_ptr<::grpc::Channel>& channel)
      : stub_(v2::V2CommanderService::NewStub(channel)) {}

#define MORVANE_FORWARD_UNARY(Method)                                                                   \
  ::grpc::Status Method(::grpc::ClientContext* context, const v2::Method##Request& request,             \
                        v2::Method##Response* response) override {                                     \
    return stub_->Method(context, request, response);                                                   \
  }
  MORVANE_FORWARD_UNARY(CancelJob)
  MORVANE_FORWARD_UNARY(CodeSnapshotRun)
  MORVANE_FORWARD_UNARY(ExternalTableCreate)
  MORVANE_FORWARD_UNARY(GetMorvaneInfo)
  MORVANE_FORWARD_UNARY(GetJobContext)
  MORVANE_FORWARD_UNARY(GetJobs)
  MORVANE_FORWARD_UNARY(GetLogs)
  MORVANE_FORWARD_UNARY(QueryRun)
  MORVANE_FORWARD_UNARY(TableCreatePlan)
  MORVANE_FORWARD_UNARY(TableCreatePlanApply)
  MORVANE_FORWARD_UNARY(TableDataImport)
#undef MORVANE_FORWARD_UNARY

  std::unique_ptr<MessageReader<v2::SubscribeLogsResponse>> SubscribeLogs(
      ::grpc::ClientContext* context, const v2::SubscribeLogsRequest& request) override {
    return stub_->SubscribeLogs(context, request);
  }

 private:
  std::unique_ptr<v2::V2CommanderService::Stub> stub_;
};

}  // namespace

std::shared_ptr<CommanderStub> generated_stub(const std::shared_ptr<::grpc::Channel>& channel) {
  return std::make_shared<GeneratedStub>(channel);
}

}  // namespace morvane::jobs
