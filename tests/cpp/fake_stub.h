// A fake job service behind the stub seam for C++ tests: every procedure is unimplemented until a
// test's own fake overrides the ones it answers.
#pragma once

#include <memory>

#include "jobs/stub.h"

namespace morvane::testing {

class UnansweringStub : public jobs::CommanderStub {
 public:
#define MORVANE_UNANSWERED(Method)                                                                     \
  ::grpc::Status Method(::grpc::ClientContext*, const jobs::v2::Method##Request&, jobs::WireMessage*) \
      override {                                                                                      \
    return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "fake");                                 \
  }
  MORVANE_UNANSWERED(CancelJob)
  MORVANE_UNANSWERED(CodeSnapshotRun)
  MORVANE_UNANSWERED(ExternalTableCreate)
  MORVANE_UNANSWERED(GetMorvaneInfo)
  MORVANE_UNANSWERED(GetJobContext)
  MORVANE_UNANSWERED(GetJobs)
  MORVANE_UNANSWERED(GetLogs)
  MORVANE_UNANSWERED(QueryRun)
  MORVANE_UNANSWERED(TableCreatePlan)
  MORVANE_UNANSWERED(TableCreatePlanApply)
  MORVANE_UNANSWERED(TableDataImport)
#undef MORVANE_UNANSWERED
  std::unique_ptr<jobs::MessageReader<jobs::WireMessage>> SubscribeLogs(::grpc::ClientContext*,
                                                                        const jobs::v2::SubscribeLogsRequest&) override {
    return nullptr;
  }
};

}  // namespace morvane::testing
