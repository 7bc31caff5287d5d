// Internal to the job-service calls: the client's stub, the context of one call and its status.
// Only sources of src/jobs include this header; the rest of the code sees plain records.
#pragma once

#include <grpcpp/grpcpp.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "jobs/commander.h"
#include "jobs/call_status.h"
#include "jobs/protocol_decl.h"

namespace morvane::jobs {

struct CommanderClient::Impl {
  // Opens a channel to the target with the client's settings; null for a client over a stand-in stub.
  std::function<std::shared_ptr<::grpc::Channel>()> open_channel;
  // The channel in use and the stub on it: replaced together, under the mutex, by commander_stub.
  mutable std::mutex mutex;
  mutable std::shared_ptr<::grpc::Channel> channel;
  mutable std::shared_ptr<CommanderStub> stub;
  std::string target;
  bool tls = true;
  bool authorization = false;
  uint64_t request_timeout_seconds = 0;
  pid_t owner_pid = 0;  // the process that built the channel

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // In a forked child the channel is left alone (see commander.cc).
  ~Impl();
};

// The stub for one call, which holds it for as long as the call needs it; it may serve several
// calls at once. Every call takes it here. A channel whose last connection attempt failed would
// fail every call at once without trying again until the library's reconnect backoff ran out (up
// to two minutes); so it is replaced by a fresh channel, whose first call tries to connect at
// once and ends with that attempt's result. Still one connection at a time for the client.
std::shared_ptr<CommanderStub> commander_stub(const CommanderClient& client);

// The channel in use now; null for a client over a stand-in stub.
std::shared_ptr<::grpc::Channel> current_channel(const CommanderClient& client);

// A client whose calls go to `stub` instead of a channel (tests put a fake service there), with
// `timeout_seconds` as request timeout and no authorization of its own.
std::shared_ptr<CommanderClient> client_over_stub(std::shared_ptr<CommanderStub> stub, uint64_t timeout_seconds);

enum class CallShape {
  Unary,         // bounded by the earlier of the caller's deadline and the request timeout
  ServerStream,  // bounded by the caller's deadline alone (the request timeout when none is given)
  Untimed,       // a unary call that carries no deadline; the caller bounds it with a CallTimer
};

// Prepares a fresh context for one call on `client`: sets its deadline by `shape`. The channel adds
// the user agent, and its interceptor the authorization, to every call; a caller's own
// "authorization" metadata is replaced by the client's value.
void prepare_context(const CommanderClient& client, ::grpc::ClientContext& context, CallShape shape,
                     std::optional<Deadline> deadline = std::nullopt);

// The status of a finished call in our terms, with the server's trailing metadata. For a unary call
// the library's own client-side outcomes become the statuses callers expect: the deadline passed by
// the local clock is Cancelled "Timeout expired", an answer without a message is Internal
// "Missing response message." (both without metadata). A message over the size limit is OutOfRange
// "Error, decoded message length too large: found <n> bytes, the limit is: <limit> bytes". An
// answer without "grpc-status" whose HTTP status is not 200 keeps the code the library mapped from
// that status, with the message "grpc-status header missing, mapped from HTTP status code <n>".
Status status_from_grpc(const ::grpc::Status& status, const ::grpc::ClientContext& context, CallShape shape);

}  // namespace morvane::jobs
