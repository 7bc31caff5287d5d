// The client of the job service V2CommanderService: one channel per Client, shared by copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "util/expected.h"

namespace morvane::jobs {

inline constexpr const char kLogTarget[] = "morvane::grpc";

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// `now` plus `seconds`; nullopt when the sum lies beyond what the clock can hold, which means no
// practical limit. Never overflows.
std::optional<Deadline> deadline_after(uint64_t seconds, Deadline now = Clock::now());

// The earlier of two deadlines, where nullopt is no deadline.
std::optional<Deadline> earliest(std::optional<Deadline> a, std::optional<Deadline> b);

// A handle on the job-service channel. Copies share the channel (and with it the one connection);
// every member is safe to use from several threads at once. The calls themselves reach the
// generated stub through the internal header jobs/channel.h.
class CommanderClient {
 public:
  struct Impl;
  explicit CommanderClient(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  const Impl& impl() const { return *impl_; }

  // "host:port" the channel connects to.
  const std::string& target() const;
  // False for an http:// endpoint, which is served without TLS (h2c).
  bool uses_tls() const;
  // Whether requests carry "authorization: Bearer <key>".
  bool sends_authorization() const;
  // The request timeout of every call, in whole seconds, as given at construction.
  uint64_t request_timeout_seconds() const;
  // The deadline of a unary call started at `now`: the earlier of the caller's deadline and
  // `now` plus the request timeout; nullopt when neither bounds it.
  std::optional<Deadline> unary_deadline(std::optional<Deadline> deadline, Deadline now = Clock::now()) const;

 private:
  std::shared_ptr<const Impl> impl_;
};

// Why the job-service client could not be built.
struct ConnectError {
  enum class Kind : uint8_t {
    Transport,         // no host, an unknown scheme, or no usable root certificate
    InvalidUserAgent,  // the user agent cannot travel as a header value
  };
  Kind kind = Kind::Transport;

  // "transport error" or "user agent is not a valid header value".
  std::string_view display() const;
  bool operator==(const ConnectError&) const = default;
};

// Builds the job-service client on one lazily connected channel to the host and port of the
// configuration's endpoint (443 for https, 80 for http when no port is given; a path is not used):
// TLS for https with the roots of SSL_CERT_FILE, else SSL_CERT_DIR, else the system bundle, read
// once here; plaintext HTTP/2 for http. The user agent is the configuration's, and the requests
// carry "authorization: Bearer <key>" when the configuration has a key made of printable ASCII;
// otherwise the WARN event "API key missing or not ASCII" is logged and no authorization is sent.
// `timeout_seconds` is the request timeout of every call. Nothing is sent on the network.
// Failures (their display text): "transport error" for an endpoint without a host or without any
// usable root certificate, "user agent is not a valid header value".
[[nodiscard]] Expected<std::shared_ptr<CommanderClient>, ConnectError> connect_commander(
    const config::ClientConfig& config, uint64_t timeout_seconds);

}  // namespace morvane::jobs
