// Internal to src/jobs and included by its .cc files alone (headers name the messages through
// protocol_decl.h): the generated protocol code and the stub interface the calls go through.
// Each procedure of the job service is one virtual member, so that tests can put a fake in place
// of the network; the rest of the code sees plain records.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "jobs/protocol_decl.h"
#include "mrvn_proto/commander/service/v2/service.grpc.pb.h"

namespace morvane::jobs {

template <class Message>
using MessageReader = ::grpc::ClientReaderInterface<Message>;

// A received message as it came off the wire. The calls decode it themselves (decode_check.h), so
// that every malformed answer fails with our protocol's description of the fault.
using WireMessage = ::grpc::ByteBuffer;

// The twelve procedures of V2CommanderService, in the shape of the library's blocking calls: a
// typed request, the answer's encoded bytes. Each member may serve several calls at once from
// different threads.
class CommanderStub {
 public:
  virtual ~CommanderStub() = default;

#define MORVANE_STUB_UNARY(Method)                                                                 \
  virtual ::grpc::Status Method(::grpc::ClientContext* context, const v2::Method##Request& request, \
                                WireMessage* response) = 0;
  MORVANE_STUB_UNARY(CancelJob)
  MORVANE_STUB_UNARY(CodeSnapshotRun)
  MORVANE_STUB_UNARY(ExternalTableCreate)
  MORVANE_STUB_UNARY(GetMorvaneInfo)
  MORVANE_STUB_UNARY(GetJobContext)
  MORVANE_STUB_UNARY(GetJobs)
  MORVANE_STUB_UNARY(GetLogs)
  MORVANE_STUB_UNARY(QueryRun)
  MORVANE_STUB_UNARY(TableCreatePlan)
  MORVANE_STUB_UNARY(TableCreatePlanApply)
  MORVANE_STUB_UNARY(TableDataImport)
#undef MORVANE_STUB_UNARY

  // Server-streaming: the reader yields each encoded SubscribeLogsResponse, then Finish() gives
  // the status.
  virtual std::unique_ptr<MessageReader<WireMessage>> SubscribeLogs(::grpc::ClientContext* context,
                                                                    const v2::SubscribeLogsRequest& request) = 0;
};

// The stub that makes the calls on `channel`.
std::shared_ptr<CommanderStub> generated_stub(const std::shared_ptr<::grpc::Channel>& channel);

// The encoded fields of a job request's common part (without the key and length that enclose it).
// An `args` entry leaves out an empty key or value, as proto3 leaves out every field at its
// default; the library's own encoding of a map entry always writes both. Every job submission
// is sent with its common part in this form.
std::string job_request_common_wire(const v2::JobRequestCommon& common);

// The bytes of a received message in one piece (a fake service's answer is made with
// `wire_message`).
std::string wire_bytes(const WireMessage& message);
WireMessage wire_message(const std::string& bytes);

}  // namespace morvane::jobs
