// Internal to the job-service calls: the generated stub, the context of one call and its status.
// Only sources of src/jobs include this header; the rest of the code sees plain records.
#pragma once

#include <grpcpp/grpcpp.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "jobs/commander.h"
#include "jobs/status_text.h"
#include "mrvn_proto/commander/service/v2/service.grpc.pb.h"

namespace morvane::jobs {

namespace v2 = ::mrvn_proto::commander::service::v2;

struct CommanderClient::Impl {
  std::shared_ptr<::grpc::Channel> channel;
  std::unique_ptr<v2::V2CommanderService::Stub> stub;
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

// The generated stub on the client's channel; it may serve several calls at once.
inline v2::V2CommanderService::Stub& commander_stub(const CommanderClient& client) { return *client.impl().stub; }

enum class CallShape {
  Unary,         // bounded by the earlier of the caller's deadline and the request timeout
  ServerStream,  // bounded by the caller's deadline alone (the request timeout when none is given)
};

// Prepares a fresh context for one call on `client`: sets its deadline by `shape`. The channel adds
// the user agent, and its interceptor the authorization, to every call; a caller's own
// "authorization" metadata is replaced by the client's value.
void prepare_context(const CommanderClient& client, ::grpc::ClientContext& context, CallShape shape,
                     std::optional<Deadline> deadline = std::nullopt);

// The status of a finished call in our terms, with the server's trailing metadata. For a unary call
// the library's own client-side outcomes become the statuses callers expect: the deadline passed by
// the local clock is Cancelled "Timeout expired", an answer without a message is Internal
// "Missing response message." (both without metadata).
Status status_from_grpc(const ::grpc::Status& status, const ::grpc::ClientContext& context, CallShape shape);

}  // namespace morvane::jobs
