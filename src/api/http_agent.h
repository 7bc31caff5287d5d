// The blocking HTTP agent of the REST API over libcurl, shared by a client and its pagers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/request.h"
#include "util/expected.h"

namespace morvane::api {

// Sending failed before the head of the final response was read: name resolution, connection,
// TLS, the time limit, a protocol error, too many redirects. `text` is libcurl's description.
struct TransportError {
  std::string text;
};

// The final response, whatever its status (4xx and 5xx included).
struct Response {
  uint16_t status = 0;
  std::string body;
  // Set when the head arrived but reading the body then failed (the connection dropped, the time
  // limit ran out): libcurl's description of that failure. `body` holds what was read before it.
  // The decoders treat this as a body that cannot be read, not as a transport failure.
  std::optional<std::string> body_error;
};

struct HttpAgentSettings {
  // Limit for one whole exchange, from name resolution to the last byte of the body, redirects
  // included. 0 is a limit of zero: every send fails with the time limit before anything is
  // sent. Values beyond what libcurl can hold (about 49 days) mean no limit.
  uint64_t timeout_seconds = 30;
  // Called with each new socket after libcurl has set its options (TCP_NODELAY among them).
  // For diagnostics and tests.
  std::function<void(int fd)> on_socket;
};

// Agent settings: every status is returned with its body; redirects followed at most 10 times,
// never carrying `authorization` to another scheme, host or port than the request's own and never
// from https to http (such a redirect is returned as the response); response heads of at most
// 64 KiB; response bodies of at most 256 MiB (a longer one, announced or arriving, fails the send
// as "response body larger than 268435456 bytes" and drops the connection); an answer whose
// Transfer-Encoding names a coding other than chunked is refused at the end of its head, before
// its body is read, as a body that could not be read (`body_error`); at most 10 idle
// connections, 3 per origin, each dropped after 15 s idle, and never reused after an answer of
// status 204 or 304; TCP_NODELAY; HTTP/1.1; request targets sent as built (no dot-segment
// removal); TLS roots from SSL_CERT_FILE, else the folder(s) of SSL_CERT_DIR, else the system
// bundle, as the environment names them at creation, read at the first https request (once per
// process for each set of sources, shared by every agent; an http-only agent reads none); proxies
// from http_proxy (lower case only), https_proxy or HTTPS_PROXY, else all_proxy or ALL_PROXY, by
// the request's scheme, bypassed for the hosts of no_proxy or NO_PROXY, all as the environment
// names them at creation.
//
// Thread-safe: concurrent sends each use their own connection. After fork() the child closes the
// sockets it inherited (without a TLS shutdown, so the parent's sessions stay intact) and opens
// its own connections.
class HttpAgent {
 public:
  static std::shared_ptr<HttpAgent> create(uint64_t timeout_seconds);
  static std::shared_ptr<HttpAgent> create(HttpAgentSettings settings);
  ~HttpAgent();
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;

  Expected<Response, TransportError> send(const Request& request);

  uint64_t timeout_seconds() const;

  struct Impl;

 private:
  explicit HttpAgent(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Where a redirect leads, as libcurl resolved its Location against the current URL.
struct RedirectStep {
  Method method;
  std::string url;
  std::string body;
  bool keep_authorization;
};

// Decides the next hop of a redirect answer `status` with the resolved `location`, from the
// hop at `current_url` (sent with `method` and `body`) of a request addressed to `origin_url`.
// nullopt: not followed (not a redirect status, or https to http). 301, 302 and 303 turn a
// request other than GET into a bodiless GET; 307 and 308 keep method and body. Authorization
// stays only while scheme, host and port equal those of `origin_url` and it was kept so far.
std::optional<RedirectStep> next_redirect_step(uint16_t status, const std::string& location,
                                               const std::string& current_url, Method method,
                                               const std::string& body,
                                               const std::string& origin_url,
                                               bool authorization_kept);

// The PEM text of the roots that SSL_CERT_FILE (else the regular files in the ':'-separated
// folders of SSL_CERT_DIR) hold, skipping anything that does not read as a certificate;
// nullopt when neither variable is set (non-empty), meaning the system bundle.
std::optional<std::string> load_trust_roots_from_environment();

}  // namespace morvane::api
