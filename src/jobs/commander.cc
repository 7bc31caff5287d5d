// Building the job-service channel: target, TLS roots, user agent, authorization and timeout.
#include "jobs/commander.h"

#include <absl/synchronization/mutex.h>
#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>
#include <grpcpp/support/client_interceptor.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "jobs/channel.h"
#include "jobs/stub.h"
#include "util/grpc_connect_timeout.h"
#include "util/http_header.h"
#include "util/trust_roots.h"
#include "log/log.h"

namespace morvane::jobs {
namespace {

// Puts the client's authorization into every outgoing request, replacing any value the caller set.
class AttachAuthorization final : public ::grpc::experimental::Interceptor {
 public:
  explicit AttachAuthorization(std::shared_ptr<const std::string> value) : value_(std::move(value)) {}

  void Intercept(::grpc::experimental::InterceptorBatchMethods* methods) override {
    using ::grpc::experimental::InterceptionHookPoints;
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      auto* metadata = methods->GetSendInitialMetadata();
      metadata->erase("authorization");
      metadata->emplace("authorization", *value_);
    }
    methods->Proceed();
  }

 private:
  std::shared_ptr<const std::string> value_;
};

class AttachAuthorizationFactory final : public ::grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit AttachAuthorizationFactory(std::shared_ptr<const std::string> value) : value_(std::move(value)) {}

  ::grpc::experimental::Interceptor* CreateClientInterceptor(::grpc::experimental::ClientRpcInfo*) override {
    return new AttachAuthorization(value_);
  }

 private:
  std::shared_ptr<const std::string> value_;
};

// The library's own diagnostics become our log events instead of lines on standard error: its
// errors (a failed TLS handshake, say) at warning level; its informational and trace output, which
// may show request headers, is dropped.
void forward_library_log(gpr_log_func_args* args) {
  if (args->severity != GPR_LOG_SEVERITY_ERROR) return;
  log::Event event{log::Level::Warn, std::string(kLogTarget), args->message ? args->message : "",
                   {{"file", args->file ? args->file : ""}, {"line", std::to_string(args->line)}}};
  event.deferred = true;  // gRPC may hold its own locks here
  log::emit(std::move(event));
}

// Protobuf's own diagnostics (an answer's text field that is not UTF-8, for example) likewise
// become warning events instead of lines on standard error; its informational output is dropped.
void forward_protobuf_log(google::protobuf::LogLevel level, const char* file, int line, const std::string& message) {
  if (level < google::protobuf::LOGLEVEL_WARNING) return;
  log::Event event{log::Level::Warn, std::string(kLogTarget), message,
                   {{"file", file ? file : ""}, {"line", std::to_string(line)}}};
  event.deferred = true;  // may run inside a gRPC callback
  log::emit(std::move(event));
}

// "Bearer <key>" when the key exists and the value can travel as metadata.
std::optional<std::string> authorization_value(const std::optional<std::string>& api_key) {
  if (!api_key) return std::nullopt;
  std::string value = "Bearer " + *api_key;
  if (!is_printable_ascii(value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Deadline> deadline_after(uint64_t seconds, Deadline now) {
  using Rep = Clock::duration::rep;
  constexpr auto kUnitsPerSecond =
      static_cast<uint64_t>(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count());
  // Room left before the clock's last value, in unsigned arithmetic so that no step can overflow.
  uint64_t room = static_cast<uint64_t>(Deadline::max().time_since_epoch().count()) -
                  static_cast<uint64_t>(now.time_since_epoch().count());
  uint64_t limit = std::min(room, static_cast<uint64_t>(std::numeric_limits<Rep>::max()));
  if (seconds > limit / kUnitsPerSecond) return std::nullopt;
  return now + Clock::duration(static_cast<Rep>(seconds * kUnitsPerSecond));
}

std::optional<Deadline> earliest(std::optional<Deadline> a, std::optional<Deadline> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

CommanderClient::Impl::~Impl() {
  if (owner_pid == 0 || owner_pid == ::getpid()) return;
  // A forked child: the library's threads stayed behind in the parent, and releasing the last
  // channel here would shut the library down and wait for them forever. The child never uses the
  // channel (the fork guard refuses), so it is left to the end of the process.
  static_cast<void>(new std::shared_ptr<::grpc::Channel>(std::move(channel)));
  static_cast<void>(new std::shared_ptr<CommanderStub>(std::move(stub)));
}

const std::string& CommanderClient::target() const { return impl_->target; }
bool CommanderClient::uses_tls() const { return impl_->tls; }
bool CommanderClient::sends_authorization() const { return impl_->authorization; }
uint64_t CommanderClient::request_timeout_seconds() const { return impl_->request_timeout_seconds; }

std::optional<Deadline> CommanderClient::unary_deadline(std::optional<Deadline> deadline, Deadline now) const {
  return earliest(deadline, deadline_after(impl_->request_timeout_seconds, now));
}

std::string_view ConnectError::display() const {
  switch (kind) {
    case Kind::Transport:
      return "transport error";
    case Kind::InvalidUserAgent:
      return "user agent is not a valid header value";
  }
  return "transport error";
}

namespace {

// The credentials of one set of trust roots, made once and shared by every channel: each would
// otherwise hold its own copy of the roots and read them again for its TLS handshakes.
std::shared_ptr<::grpc::ChannelCredentials> tls_credentials(const RootCertificates& roots) {
  static std::mutex mutex;
  static auto* made = new std::map<const RootCertificates*, std::shared_ptr<::grpc::ChannelCredentials>>();
  std::lock_guard<std::mutex> lock(mutex);
  auto& credentials = (*made)[&roots];  // the roots stay in their own cache for the process
  if (!credentials) {
    ::grpc::SslCredentialsOptions options;
    options.pem_root_certs = roots.pem;
    credentials = ::grpc::SslCredentials(options);
  }
  return credentials;
}

}  // namespace

Expected<std::shared_ptr<CommanderClient>, ConnectError> connect_commander(const config::ClientConfig& config,
                                                                           uint64_t timeout_seconds) {
  constexpr ConnectError kTransportError{ConnectError::Kind::Transport};
  // Every way the channel's transport cannot be set up shows the same text; what exactly went
  // wrong (no host, no readable root certificate) is not part of it.
  const config::Uri& endpoint = config.api_endpoint;
  if (endpoint.host.empty()) return unexpected(kTransportError);
  bool tls;
  if (endpoint.scheme == "https") {
    tls = true;
  } else if (endpoint.scheme == "http") {
    tls = false;
  } else {
    return unexpected(kTransportError);
  }

  std::shared_ptr<::grpc::ChannelCredentials> credentials;
  if (tls) {
    auto roots = cached_root_certificates(RootSources::from_environment());
    if (!roots) return unexpected(kTransportError);
    credentials = tls_credentials(**roots);
  } else {
    credentials = ::grpc::InsecureChannelCredentials();
  }

  if (!is_valid_header_value(config.user_agent)) return unexpected(ConnectError{ConnectError::Kind::InvalidUserAgent});

  ::grpc::ChannelArguments args;
  args.SetUserAgentPrefix(config.user_agent);
  // Each Client has its own connection rather than one pooled across the process.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // Calls are made once; a failure reaches the caller instead of being retried behind its back,
  // and no service configuration from DNS changes that.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetInt(GRPC_ARG_SERVICE_CONFIG_DISABLE_RESOLUTION, 1);
  // Answers come uncompressed: none is offered, and one compressed anyway is refused before it
  // is inflated, so what a call holds follows the bytes received, not a size the sender chose.
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1 << GRPC_COMPRESS_NONE);
  // The library checks an answer's coding only as it reads the answer's head, which may come
  // with the whole answer, already inflated: so it inflates nothing, and the stub refuses a
  // message that comes compressed before anything reads it.
  args.SetInt(GRPC_ARG_ENABLE_PER_MESSAGE_DECOMPRESSION, 0);
  // The connection goes straight to the endpoint's host and port, whatever proxy variables the
  // environment holds now or later.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // A connection attempt has no timeout of its own: the call's request timeout bounds it.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, grpc_connect_timeout_ms(static_cast<double>(timeout_seconds)));

  std::optional<std::string> authorization = authorization_value(config.api_key);
  if (!authorization) log::warn(kLogTarget, "API key missing or not ASCII");

  static std::once_flag log_once;
  std::call_once(log_once, [] {
    gpr_set_log_function(forward_library_log);
    google::protobuf::SetLogHandler(forward_protobuf_log);
    // The system's abseil is built with its debug checks on: every lock the library takes would
    // also update a process-wide lock-order graph, a seventh of a call's own work, and a cycle
    // found there would abort the process. Release builds of the library run without it.
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  });

  auto impl = std::make_shared<CommanderClient::Impl>();
  impl->target = endpoint.host + ":" + std::to_string(endpoint.port.value_or(tls ? 443 : 80));
  impl->tls = tls;
  impl->authorization = authorization.has_value();
  impl->request_timeout_seconds = timeout_seconds;
  impl->owner_pid = ::getpid();
  std::shared_ptr<const std::string> value;
  if (authorization) value = std::make_shared<const std::string>(std::move(*authorization));
  impl->open_channel = [target = "dns:///" + impl->target, credentials, args, value] {
    std::vector<std::unique_ptr<::grpc::experimental::ClientInterceptorFactoryInterface>> interceptors;
    if (value) interceptors.push_back(std::make_unique<AttachAuthorizationFactory>(value));
    return ::grpc::experimental::CreateCustomChannelWithInterceptors(target, credentials, args,
                                                                    std::move(interceptors));
  };
  // The channel starts idle: name resolution and the connection wait for the first call.
  impl->channel = impl->open_channel();
  impl->stub = generated_stub(impl->channel);
  return std::make_shared<CommanderClient>(std::move(impl));
}

std::shared_ptr<CommanderStub> commander_stub(const CommanderClient& client) {
  const CommanderClient::Impl& impl = client.impl();
  std::shared_ptr<::grpc::Channel> failed;  // let go once the lock is
  std::shared_ptr<CommanderStub> failed_stub;
  std::lock_guard<std::mutex> lock(impl.mutex);
  if (impl.open_channel && impl.channel->GetState(false) == GRPC_CHANNEL_TRANSIENT_FAILURE) {
    failed = std::exchange(impl.channel, impl.open_channel());
    failed_stub = std::exchange(impl.stub, generated_stub(impl.channel));
  }
  return impl.stub;
}

std::shared_ptr<::grpc::Channel> current_channel(const CommanderClient& client) {
  std::lock_guard<std::mutex> lock(client.impl().mutex);
  return client.impl().channel;
}

std::shared_ptr<CommanderClient> client_over_stub(std::shared_ptr<CommanderStub> stub, uint64_t timeout_seconds) {
  auto impl = std::make_shared<CommanderClient::Impl>();
  impl->target = "stub";
  impl->request_timeout_seconds = timeout_seconds;
  impl->owner_pid = ::getpid();
  impl->stub = std::move(stub);
  return std::make_shared<CommanderClient>(std::move(impl));
}

}  // namespace morvane::jobs
