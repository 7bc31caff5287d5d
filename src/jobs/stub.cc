// The stub interface over the library's blocking calls on a channel of V2CommanderService.
#include "jobs/stub.h"

#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/sync_stream.h>

#include <vector>

namespace morvane::jobs {
namespace {

#define MORVANE_METHOD_PATH(Method) "/mrvn_proto.commander.service.v2.V2CommanderService/" #Method

// Makes each call as the generated client does, but keeps the answer's bytes: the library's
// message type for them (ByteBuffer) never fails to deserialize, so a malformed answer reaches
// our decoder instead of turning into a missing message.
class GeneratedStub final : public CommanderStub {
 public:
  explicit GeneratedStub(std::shared_ptr<::grpc::Channel> channel) : channel_(std::move(channel)) {}

#define MORVANE_FORWARD_UNARY(Method)                                                                  \
  ::grpc::Status Method(::grpc::ClientContext* context, const v2::Method##Request& request,            \
                        WireMessage* response) override {                                              \
    static const ::grpc::internal::RpcMethod method(MORVANE_METHOD_PATH(Method),                      \
                                                    ::grpc::internal::RpcMethod::NORMAL_RPC);           \
    return ::grpc::internal::BlockingUnaryCall<v2::Method##Request, WireMessage, ::grpc::protobuf::MessageLite, \
                                               WireMessage>(channel_.get(), method, context, request, response); \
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

  std::unique_ptr<MessageReader<WireMessage>> SubscribeLogs(::grpc::ClientContext* context,
                                                            const v2::SubscribeLogsRequest& request) override {
    static const ::grpc::internal::RpcMethod method(MORVANE_METHOD_PATH(SubscribeLogs),
                                                    ::grpc::internal::RpcMethod::SERVER_STREAMING);
    return std::unique_ptr<MessageReader<WireMessage>>(
        ::grpc::internal::ClientReaderFactory<WireMessage>::Create(channel_.get(), method, context, request));
  }

 private:
  std::shared_ptr<::grpc::Channel> channel_;
};

#undef MORVANE_METHOD_PATH

}  // namespace

std::shared_ptr<CommanderStub> generated_stub(const std::shared_ptr<::grpc::Channel>& channel) {
  return std::make_shared<GeneratedStub>(channel);
}

std::string wire_bytes(const WireMessage& message) {
  std::vector<::grpc::Slice> slices;
  std::string out;
  if (!message.Dump(&slices).ok()) return out;
  out.reserve(message.Length());
  for (const ::grpc::Slice& slice : slices) out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return out;
}

WireMessage wire_message(const std::string& bytes) {
  ::grpc::Slice slice(bytes);
  return WireMessage(&slice, 1);
}

}  // namespace morvane::jobs
