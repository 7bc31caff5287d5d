// A scripted HTTP/1.1 server on 127.0.0.1 for the REST transport tests: one thread per
// connection, keep-alive, optionally TLS, a handler that writes each answer byte for byte.
#pragma once

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace morvane::testing {

// One request as the server parsed it, recorded before the handler sees it.
struct ReceivedRequest {
  int connection = 0;        // 1-based number of the connection it came on
  uint16_t peer_port = 0;    // client's port of that connection
  std::string method;
  std::string target;        // exactly as on the request line
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;

  // A linear search where the first header of a repeated name wins. `name` must be lower-case to
  // match, and the result is null when the header is absent.
  const std::string* header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return &v;
    }
    return nullptr;
  }
};

class LoopbackServer;

// The server side of one connection, handed to the handler.
class Session {
 public:
  // Loops because send or SSL_write may take only part of the bytes. It stops silently on an error
  // or a closed peer, so a handler writing to a departed client just returns. MSG_NOSIGNAL keeps a
  // closed socket from raising SIGPIPE.
  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                       : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Closes the connection after the handler returns.
  void close() { closed_ = true; }
  // Waits for `d` or until the server stops.
  inline void stall(std::chrono::milliseconds d);

 private:
  friend class LoopbackServer;
  // Private: only serve() makes sessions, and it sets ssl_ afterwards for TLS connections.
  Session(LoopbackServer* server, int fd) : server_(server), fd_(fd) {}
  LoopbackServer* server_;
  int fd_;
  SSL* ssl_ = nullptr;
  bool closed_ = false;
};

// A complete answer with a content-length.
inline std::string http_response(int status, std::string_view body,
                                 std::string_view extra_headers = "") {
  // The reason phrase is always "Status". extra_headers go in verbatim before the blank line, so
  // each must end with "\r\n".
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  out += "content-length: " + std::to_string(body.size()) + "\r\n";
  out += extra_headers;
  out += "\r\n";
  out += body;
  return out;
}

class LoopbackServer {
 public:
  using Handler = std::function<void(Session&, const ReceivedRequest&)>;

  // With `tls`, every connection is a TLS server session of that context (not owned).
  explicit LoopbackServer(Handler handler, SSL_CTX* tls = nullptr)
      : handler_(std::move(handler)), tls_(tls) {
    // Port 0 lets the kernel pick a free port, which getsockname reads back into port_.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once port_ and the listening socket are ready.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  // Order matters. Shutting the open connections under the lock wakes workers blocked in recv or
  // SSL_read. notify_all ends any stall(). Shutting the listening socket makes accept4 fail. The
  // acceptor is joined before the workers so that workers_ no longer grows while it is walked.
  ~LoopbackServer() {
    {
      std::lock_guard g(mu_);
      stopping_ = true;
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(listen_fd_);
  }

  uint16_t port() const { return port_; }
  std::string origin() const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
  }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }

  std::vector<ReceivedRequest> requests() const {
    std::lock_guard g(mu_);
    return requests_;
  }
  int connections() const {
    std::lock_guard g(mu_);
    return connections_;
  }
  // TLS close_notify alerts received from clients.
  int close_notifies() const {
    std::lock_guard g(mu_);
    return close_notifies_;
  }

 private:
  friend class Session;

  // accept4 fails once the listening socket is shut. A connection accepted just as stopping_ was
  // set is closed under the lock instead of getting a worker.
  void accept_loop() {
    for (;;) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard g(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      // Connection ids start at 1 in accept order. connections_ counts every connection accepted,
      // not only the open ones.
      int id = ++connections_;
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd, id, p = ntohs(peer.sin_port)] { serve(fd, id, p); });
    }
  }

  // Keep-alive loop: read to the blank line, then read content-length more bytes, record the
  // request and call the handler. Bytes past one request stay in buf, so a pipelined second
  // request is parsed without another read. The loop ends when a read fails or the handler calls
  // close().
  void serve(int fd, int id, uint16_t peer_port) {
    std::string buf;
    Session session(this, fd);
    if (tls_) {
      session.ssl_ = SSL_new(tls_);
      SSL_set_fd(session.ssl_, fd);
      // A failed TLS handshake ends the connection before any request is recorded.
      if (SSL_accept(session.ssl_) <= 0) return finish(fd, session.ssl_);
    }
    for (;;) {
      size_t head_end;
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!read_more(session, buf)) return finish(fd, session.ssl_);
      }
      ReceivedRequest req = parse_head(buf.substr(0, head_end));
      buf.erase(0, head_end + 4);
      size_t want = 0;
      // Without a content-length header the body is empty.
      if (const std::string* cl = req.header("content-length")) want = std::stoul(*cl);
      while (buf.size() < want) {
        if (!read_more(session, buf)) return finish(fd, session.ssl_);
      }
      req.body = buf.substr(0, want);
      buf.erase(0, want);
      req.connection = id;
      req.peer_port = peer_port;
      {
        std::lock_guard g(mu_);
        requests_.push_back(req);
      }
      // The handler runs outside the lock, so it may call requests() or stall().
      handler_(session, req);
      if (session.closed_) return finish(fd, session.ssl_);
    }
  }

  // Returns false on end of stream or error. With TLS, a clean close_notify from the client is
  // counted first.
  bool read_more(Session& s, std::string& buf) {
    char chunk[4096];
    if (s.ssl_) {
      int n = SSL_read(s.ssl_, chunk, sizeof chunk);
      if (n <= 0) {
        if (SSL_get_error(s.ssl_, n) == SSL_ERROR_ZERO_RETURN) {
          std::lock_guard g(mu_);
          ++close_notifies_;
        }
        return false;
      }
      buf.append(chunk, static_cast<size_t>(n));
      return true;
    }
    ssize_t n = ::recv(s.fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }

  // The fd leaves open_fds_ under the lock before it is closed. This keeps the destructor from
  // shutting down the same number after it has been closed and reused.
  void finish(int fd, SSL* ssl = nullptr) {
    if (ssl) SSL_free(ssl);
    std::lock_guard g(mu_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
  }

  // The method runs to the first space, and the target lies between the first and last spaces:
  // "GET /a?b=1 HTTP/1.1" gives "GET" and "/a?b=1". For each header line, the name is lower-cased
  // and one space after the colon is dropped: "Content-Length: 5" gives ("content-length", "5").
  static ReceivedRequest parse_head(const std::string& head) {
    ReceivedRequest req;
    size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      std::string h = head.substr(pos, end - pos);
      size_t colon = h.find(':');
      std::string name = h.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      std::string value = colon == std::string::npos ? "" : h.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers.emplace_back(name, value);
      pos = end + 2;
    }
    return req;
  }

  Handler handler_;
  SSL_CTX* tls_ = nullptr;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  // Waited on only by stall(), and notified by the destructor.
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::vector<ReceivedRequest> requests_;
  int connections_ = 0;
  int close_notifies_ = 0;
};

// Returns early once stopping_ is set, so a handler stalling for long does not hold up the
// server's destruction.
inline void Session::stall(std::chrono::milliseconds d) {
  std::unique_lock lk(server_->mu_);
  server_->cv_.wait_for(lk, d, [this] { return server_->stopping_; });
}

}  // namespace morvane::testing
