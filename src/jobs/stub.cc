// The stub interface over the library's blocking calls on a channel of V2CommanderService.
#include "jobs/stub.h"

#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/sync_stream.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::jobs {
namespace {

void append_varint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// A length-delimited field: key, length, bytes.
void append_bytes_field(std::string& out, uint32_t number, std::string_view bytes) {
  append_varint(out, (number << 3) | 2);
  append_varint(out, bytes.size());
  out.append(bytes);
}

// Reads a varint at `pos` (advanced past it); false when the bytes end inside it.
bool read_varint(std::string_view bytes, size_t& pos, uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 64 && pos < bytes.size(); shift += 7) {
    auto byte = static_cast<uint8_t>(bytes[pos++]);
    value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

void free_string(void* text) { delete static_cast<std::string*>(text); }

// A slice over `bytes[from...]` that owns the string, so that a large request is not copied again.
::grpc::Slice owning_slice(std::string bytes, size_t from) {
  auto* owned = new std::string(std::move(bytes));
  return ::grpc::Slice(owned->data() + from, owned->size() - from, &free_string, owned);
}

template <class Request>
concept WithCommonPart = requires(const Request& r) { r.job_request_common(); };

// The bytes sent for a request: the library's encoding, except that a job submission's common
// part (field 1, which the library writes first, as it writes fields in number order) is
// replaced by our own form of it.
template <class Request>
::grpc::Status encode_request(const Request& request, WireMessage& out) {
  std::string bytes;
  if (!request.SerializeToString(&bytes)) {
    return ::grpc::Status(::grpc::StatusCode::INTERNAL, "Failed to serialize the request");
  }
  if constexpr (WithCommonPart<Request>) {
    size_t pos = 1;  // after the key 0x0A: field 1, length-delimited
    uint64_t length = 0;
    if (request.has_job_request_common() && !bytes.empty() && bytes[0] == '\x0a' &&
        read_varint(bytes, pos, length) && length <= bytes.size() - pos) {
      std::string head;
      append_bytes_field(head, 1, job_request_common_wire(request.job_request_common()));
      ::grpc::Slice slices[] = {::grpc::Slice(head), owning_slice(std::move(bytes), pos + length)};
      out = WireMessage(slices, 2);
      return ::grpc::Status::OK;
    }
  }
  ::grpc::Slice slice = owning_slice(std::move(bytes), 0);
  out = WireMessage(&slice, 1);
  return ::grpc::Status::OK;
}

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
    WireMessage sent;                                                                                   \
    if (::grpc::Status encoded = encode_request(request, sent); !encoded.ok()) return encoded;          \
    return ::grpc::internal::BlockingUnaryCall<WireMessage, WireMessage>(channel_.get(), method, context, sent, \
                                                                         response);                     \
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

std::string job_request_common_wire(const v2::JobRequestCommon& common) {
  std::string out;
  if (!common.client_version().empty()) append_bytes_field(out, 1, common.client_version());
  if (!common.hostname().empty()) append_bytes_field(out, 2, common.hostname());
  std::string entry;
  for (const auto& [key, value] : common.args()) {
    entry.clear();
    if (!key.empty()) append_bytes_field(entry, 1, key);
    if (!value.empty()) append_bytes_field(entry, 2, value);
    append_bytes_field(out, 3, entry);
  }
  if (common.unused_4() != 0) {
    append_varint(out, 4 << 3);
    append_varint(out, static_cast<uint64_t>(static_cast<int64_t>(common.unused_4())));  // int32: sign-extended
  }
  if (common.has_priority()) {
    append_varint(out, 5 << 3);
    append_varint(out, static_cast<uint64_t>(static_cast<int64_t>(common.priority())));
  }
  return out;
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
