// The stub interface over the library's asynchronous calls on a channel of V2CommanderService,
// waited for by the calling thread in slices so that the caller's interrupt check runs meanwhile.
#include "jobs/stub.h"

#include <grpc/byte_buffer.h>
#include <grpc/compression.h>
#include <grpcpp/generic/generic_stub.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/interrupt.h"

namespace morvane::jobs {
namespace {

size_t varint_size(uint64_t value) {
  size_t size = 1;
  for (; value >= 0x80; value >>= 7) ++size;
  return size;
}

// Where the wire bytes go: Counter only adds up their size, Writer puts them at a place whose
// room was counted first, so that a message is written once, straight into its final buffer.
struct Counter {
  size_t size = 0;
  void varint(uint64_t value) { size += varint_size(value); }
  void raw(std::string_view bytes) { size += bytes.size(); }
};

struct Writer {
  char* at;
  void varint(uint64_t value) {
    for (; value >= 0x80; value >>= 7) *at++ = static_cast<char>((value & 0x7f) | 0x80);
    *at++ = static_cast<char>(value);
  }
  void raw(std::string_view bytes) { at = std::copy(bytes.begin(), bytes.end(), at); }
};

// A length-delimited field: key, length, bytes.
template <class Sink>
void bytes_field(Sink& out, uint32_t number, std::string_view bytes) {
  out.varint((number << 3) | 2);
  out.varint(bytes.size());
  out.raw(bytes);
}

size_t bytes_field_size(uint32_t number, std::string_view bytes) {
  Counter counter;
  bytes_field(counter, number, bytes);
  return counter.size;
}

// The common part's fields in our form (see job_request_common_wire).
template <class Sink>
void common_fields(Sink& out, const v2::JobRequestCommon& common) {
  if (!common.client_version().empty()) bytes_field(out, 1, common.client_version());
  if (!common.hostname().empty()) bytes_field(out, 2, common.hostname());
  for (const auto& [key, value] : common.args()) {
    size_t entry = (key.empty() ? 0 : bytes_field_size(1, key)) + (value.empty() ? 0 : bytes_field_size(2, value));
    out.varint((3 << 3) | 2);
    out.varint(entry);
    if (!key.empty()) bytes_field(out, 1, key);
    if (!value.empty()) bytes_field(out, 2, value);
  }
  if (common.unused_4() != 0) {
    out.varint(4 << 3);
    out.varint(static_cast<uint64_t>(static_cast<int64_t>(common.unused_4())));  // int32: sign-extended
  }
  if (common.has_priority()) {
    out.varint(5 << 3);
    out.varint(static_cast<uint64_t>(static_cast<int64_t>(common.priority())));
  }
}

size_t common_fields_size(const v2::JobRequestCommon& common) {
  Counter counter;
  common_fields(counter, common);
  return counter.size;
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

// The algorithm a received message is still compressed with. The channel never inflates what it
// receives (and offers no compression), so a message a server compressed anyway arrives as it
// was sent, and is refused here before anything reads it: inflating it would let a few KiB on the
// wire take any amount of memory. A ByteBuffer is exactly its C buffer's pointer, as its own
// header asserts.
grpc_compression_algorithm compression_of(const WireMessage& message) {
  static_assert(sizeof(WireMessage) == sizeof(grpc_byte_buffer*));
  const grpc_byte_buffer* buffer = *reinterpret_cast<grpc_byte_buffer* const*>(&message);
  if (buffer == nullptr || buffer->type != GRPC_BB_RAW) return GRPC_COMPRESS_NONE;
  return buffer->data.raw.compression;
}

// A message that came compressed is dropped unread, with the library's own status for an algorithm
// the channel does not take; none for any other message.
std::optional<::grpc::Status> refused_if_compressed(WireMessage& message) {
  grpc_compression_algorithm algorithm = compression_of(message);
  if (algorithm == GRPC_COMPRESS_NONE) return std::nullopt;
  message.Clear();
  const char* name = nullptr;
  if (grpc_compression_algorithm_name(algorithm, &name) == 0) name = "unknown";
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED,
                        std::string("Compression algorithm '") + name + "' is disabled.");
}

// A slice over `bytes[from...]` that owns the string, so that a large request is not copied again.
::grpc::Slice owning_slice(std::string bytes, size_t from) {
  auto* owned = new std::string(std::move(bytes));
  return ::grpc::Slice(owned->data() + from, owned->size() - from, &free_string, owned);
}

template <class Request>
concept WithCommonPart = requires(const Request& r) { r.job_request_common(); };

// The bytes sent for a request: the library's encoding, except that a job submission's common
// part (field 1, which the library writes first, as it writes fields in number order) is in our
// own form. Ours is never longer than the library's, which writes the same fields and more, so
// it is written over the end of the library's and the message starts where ours does: the
// request's texts are then held once in the request and once in these bytes, never again.
template <class Request>
::grpc::Status encode_request(const Request& request, WireMessage& out) {
  std::string bytes;
  if (!request.SerializeToString(&bytes)) {
    return ::grpc::Status(::grpc::StatusCode::INTERNAL, "Failed to serialize the request");
  }
  size_t from = 0;
  if constexpr (WithCommonPart<Request>) {
    size_t pos = 1;  // after the key 0x0A: field 1, length-delimited
    uint64_t length = 0;
    if (request.has_job_request_common() && !bytes.empty() && bytes[0] == '\x0a' &&
        read_varint(bytes, pos, length) && length <= bytes.size() - pos) {
      const size_t end = pos + length;
      const size_t ours = common_fields_size(request.job_request_common());
      const size_t head = 1 + varint_size(ours) + ours;
      if (head > end) return ::grpc::Status(::grpc::StatusCode::INTERNAL, "Failed to serialize the request");
      from = end - head;
      Writer writer{bytes.data() + from};
      writer.varint((1 << 3) | 2);
      writer.varint(ours);
      common_fields(writer, request.job_request_common());
    }
  }
  ::grpc::Slice slice = owning_slice(std::move(bytes), from);
  out = WireMessage(&slice, 1);
  return ::grpc::Status::OK;
}

#define MORVANE_METHOD_PATH(Method) "/mrvn_proto.commander.service.v2.V2CommanderService/" #Method

// The completion queue of one call, with one operation in flight at a time. The calling thread
// waits for it in slices of interrupt::kPollInterval, running the interrupt check before each;
// when the check asks to stop, the call is cancelled and the wait goes on for the completion,
// which a cancelled call reports at once.
class CallQueue {
 public:
  explicit CallQueue(::grpc::ClientContext* context) : context_(context) {}
  ~CallQueue() {
    queue_.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue_.Next(&tag, &ok)) {
    }
  }
  CallQueue(const CallQueue&) = delete;
  CallQueue& operator=(const CallQueue&) = delete;

  ::grpc::CompletionQueue* get() { return &queue_; }
  void* tag() { return this; }

  // Waits for the operation in flight; whether it succeeded.
  bool await() {
    for (;;) {
      if (!cancelled_ && interrupt::requested()) {
        context_->TryCancel();
        cancelled_ = true;
      }
      void* tag = nullptr;
      bool ok = false;
      switch (queue_.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + interrupt::kPollInterval)) {
        case ::grpc::CompletionQueue::GOT_EVENT:
          return ok;
        case ::grpc::CompletionQueue::SHUTDOWN:
          return false;
        case ::grpc::CompletionQueue::TIMEOUT:
          break;
      }
    }
  }

 private:
  ::grpc::CompletionQueue queue_;
  ::grpc::ClientContext* context_;
  bool cancelled_ = false;
};

// A server-streaming call over the library's generic stream, with the one request sent at the start.
class StreamReader final : public MessageReader<WireMessage> {
 public:
  StreamReader(::grpc::GenericStub& stub, const std::string& method, ::grpc::ClientContext* context,
               const WireMessage& request)
      : queue_(context), context_(context) {
    call_ = stub.PrepareCall(context, method, queue_.get());
    call_->StartCall(queue_.tag());
    open_ = queue_.await();
    if (open_) {
      call_->WriteLast(request, ::grpc::WriteOptions(), queue_.tag());
      open_ = queue_.await();
    }
  }
  ~StreamReader() override {
    if (finished_) return;
    context_->TryCancel();
    static_cast<void>(Finish());
  }

  bool Read(WireMessage* message) override {
    if (!open_) return false;
    call_->Read(message, queue_.tag());
    open_ = queue_.await();
    if (open_ && (refused_ = refused_if_compressed(*message))) {
      context_->TryCancel();
      open_ = false;
    }
    return open_;
  }

  ::grpc::Status Finish() override {
    ::grpc::Status status;
    call_->Finish(&status, queue_.tag());
    queue_.await();
    finished_ = true;
    open_ = false;
    if (refused_) return *refused_;
    return status;
  }

  bool NextMessageSize(uint32_t* size) override {
    *size = std::numeric_limits<uint32_t>::max();
    return true;
  }

  void WaitForInitialMetadata() override {
    if (metadata_asked_ || !open_) return;
    metadata_asked_ = true;
    call_->ReadInitialMetadata(queue_.tag());
    queue_.await();
  }

 private:
  CallQueue queue_;  // outlives the call
  ::grpc::ClientContext* context_;
  std::unique_ptr<::grpc::GenericClientAsyncReaderWriter> call_;
  bool open_ = false;
  bool finished_ = false;
  bool metadata_asked_ = false;
  std::optional<::grpc::Status> refused_;  // a compressed message ended the stream
};

// Makes each call as the generated client does, but keeps the answer's bytes: the library's
// message type for them (ByteBuffer) never fails to deserialize, so a malformed answer reaches
// our decoder instead of turning into a missing message.
class GeneratedStub final : public CommanderStub {
 public:
  explicit GeneratedStub(std::shared_ptr<::grpc::Channel> channel) : generic_(channel) {}

#define MORVANE_FORWARD_UNARY(Method)                                                       \
  ::grpc::Status Method(::grpc::ClientContext* context, const v2::Method##Request& request, \
                        WireMessage* response) override {                                   \
    return unary(MORVANE_METHOD_PATH(Method), context, request, response);                  \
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
    static const std::string method = MORVANE_METHOD_PATH(SubscribeLogs);
    return std::make_unique<StreamReader>(generic_, method, context, wire_message(request.SerializeAsString()));
  }

 private:
  template <class Request>
  ::grpc::Status unary(const char* method, ::grpc::ClientContext* context, const Request& request,
                       WireMessage* response) {
    WireMessage payload;
    if (::grpc::Status ok = encode_request(request, payload); !ok.ok()) return ok;
    CallQueue queue(context);
    ::grpc::Status status;
    {
      auto call = generic_.PrepareUnaryCall(context, method, payload, queue.get());
      call->StartCall();
      call->Finish(response, &status, queue.tag());
      queue.await();
    }
    // The blocking call's own outcome for an answer without a message.
    if (status.ok() && !response->Valid()) {
      return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "No message returned for unary request");
    }
    if (auto refused = refused_if_compressed(*response)) return *refused;
    return status;
  }

  ::grpc::GenericStub generic_;
};

#undef MORVANE_METHOD_PATH

}  // namespace

std::shared_ptr<CommanderStub> generated_stub(const std::shared_ptr<::grpc::Channel>& channel) {
  return std::make_shared<GeneratedStub>(channel);
}

std::string job_request_common_wire(const v2::JobRequestCommon& common) {
  std::string out(common_fields_size(common), '\0');
  Writer writer{out.data()};
  common_fields(writer, common);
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
