// The blocking HTTP agent of the REST API over libcurl, shared by a client and its pagers.
//
// Each connection lives in its own easy handle (at most one cached connection per handle), and
// idle handles wait in a pool keyed by origin, so the pool limits (10 idle, 3 per origin, 15 s
// idle) hold exactly. Handles share name resolutions and TLS sessions through one share handle.
// A handle gets its fixed options once, when it is made; each request then sets only what
// differs between requests. The trust roots are read at the first https request of the process
// (per set of sources) into one certificate store that every TLS context of every agent shares.
// Redirects are followed here rather than by libcurl, so that the time limit covers the whole
// chain and the authorization rule is ours.
#include "api/http_agent.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "util/ascii.h"
#include "util/interrupt.h"
#include "util/trust_roots.h"

namespace morvane::api {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kMaxRedirects = 10;
constexpr size_t kMaxHeadBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = size_t{256} << 20;
constexpr size_t kMaxIdle = 10;
constexpr size_t kMaxIdlePerOrigin = 3;
constexpr auto kIdleTimeout = std::chrono::seconds(15);
// libcurl keeps its time limits as unsigned int milliseconds and clamps larger values.
constexpr uint64_t kCurlMaxTimeoutMs = UINT_MAX - 1;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), ascii::to_lower);
  return s;
}

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
  std::string origin() const { return scheme + "://" + host + ":" + port; }
};

std::optional<UrlParts> parse_url(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<UrlParts> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) ==
      CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = UrlParts{lower(scheme), lower(host), port};
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

bool is_redirect_status(uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

const char* non_empty_env(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

// The first of `names` set to a non-empty value, as libcurl takes them.
const char* first_env(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (const char* v = non_empty_env(name)) return v;
  }
  return nullptr;
}

// The proxy variables libcurl would otherwise read again at every transfer, taken once so that a
// later change to the environment leaves an existing agent alone. An empty text tells libcurl
// there is no proxy (or no host to exempt), and keeps it from reading the variables itself.
struct ProxySettings {
  std::string http;      // http_proxy (never HTTP_PROXY, as in libcurl), else all_proxy
  std::string https;     // https_proxy or HTTPS_PROXY, else all_proxy
  std::string no_proxy;  // no_proxy or NO_PROXY

  static ProxySettings from_environment() {
    const char* all = first_env({"all_proxy", "ALL_PROXY"});
    auto either = [all](const char* own) { return std::string(own ? own : all ? all : ""); };
    const char* no_proxy = first_env({"no_proxy", "NO_PROXY"});
    return ProxySettings{either(non_empty_env("http_proxy")),
                         either(first_env({"https_proxy", "HTTPS_PROXY"})),
                         no_proxy ? no_proxy : ""};
  }
};

// ---- connections -------------------------------------------------------------------------------

struct Pool;

// What one request's callbacks gather.
struct Exchange {
  CURL* easy = nullptr;
  std::string body;
  size_t head_bytes = 0;
  long status = 0;
  bool head_done = false;
  bool head_too_large = false;
  bool body_too_large = false;
  // The current head's Transfer-Encoding names a coding other than chunked.
  bool transfer_coded = false;
  bool transfer_coding_refused = false;
};

// One easy handle and the sockets libcurl opened through it and has not closed yet. Whatever the
// handle points to (callback data, error buffer) lives here, as long as the handle. The handle's
// transfers run on its own multi handle, which keeps its one cached connection between them (as
// curl_easy_perform's internal one would).
struct Conn {
  Pool* pool = nullptr;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  bool configured = false;  // the fixed options are set
  std::string origin;
  std::vector<int> sockets;
  Clock::time_point idle_since;
  Exchange ex;
  char errbuf[CURL_ERROR_SIZE] = {0};
};

int on_sockopt(void* clientp, curl_socket_t fd, curlsocktype purpose);
int on_close_socket(void* clientp, curl_socket_t fd);
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* userptr);
void share_unlock(CURL*, curl_lock_data data, void* userptr);

// The connections of one process. In a forked child a fresh pool replaces the inherited one,
// which is then only dismantled, never locked (a lock may be held by a thread that the child
// does not have).
struct Pool {
  Pool(pid_t owner_pid, std::function<void(int)> socket_hook)
      : owner(owner_pid), on_socket(std::move(socket_hook)) {
    share = curl_share_init();
    if (share) {
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, share_lock);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, share_unlock);
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  ~Pool() {
    for (auto& c : idle) destroy_now(std::move(c));
    idle.clear();
    if (share) curl_share_cleanup(share);
  }

  std::unique_ptr<Conn> acquire(const std::string& origin) {
    std::vector<std::unique_ptr<Conn>> expired;
    std::unique_ptr<Conn> found;
    {
      std::lock_guard g(mu);
      auto now = Clock::now();
      for (auto it = idle.begin(); it != idle.end();) {
        if (now - (*it)->idle_since >= kIdleTimeout) {
          expired.push_back(std::move(*it));
          it = idle.erase(it);
        } else {
          ++it;
        }
      }
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if ((*it)->origin == origin) {
          found = std::move(*it);
          idle.erase(std::next(it).base());
          break;
        }
      }
    }
    for (auto& c : expired) destroy(std::move(c));
    if (found) return found;

    auto c = std::make_unique<Conn>();
    c->pool = this;
    c->origin = origin;
    c->easy = curl_easy_init();
    c->multi = curl_multi_init();
    if (!c->easy || !c->multi) {
      destroy_now(std::move(c));
      return nullptr;
    }
    curl_multi_setopt(c->multi, CURLMOPT_MAXCONNECTS, 1L);
    if (share) curl_easy_setopt(c->easy, CURLOPT_SHARE, share);
    std::lock_guard g(mu);
    live.insert(c.get());
    return c;
  }

  void release(std::unique_ptr<Conn> c, bool reusable) {
    if (!reusable) return destroy(std::move(c));
    std::vector<std::unique_ptr<Conn>> evicted;
    {
      std::lock_guard g(mu);
      c->idle_since = Clock::now();
      const std::string origin = c->origin;
      idle.push_back(std::move(c));
      size_t same = std::count_if(idle.begin(), idle.end(),
                                  [&](const auto& x) { return x->origin == origin; });
      for (auto it = idle.begin(); same > kMaxIdlePerOrigin && it != idle.end();) {
        if ((*it)->origin == origin) {
          evicted.push_back(std::move(*it));
          it = idle.erase(it);
          --same;
        } else {
          ++it;
        }
      }
      while (idle.size() > kMaxIdle) {
        evicted.push_back(std::move(idle.front()));
        idle.erase(idle.begin());
      }
    }
    for (auto& e : evicted) destroy(std::move(e));
  }

  void destroy(std::unique_ptr<Conn> c) {
    {
      std::lock_guard g(mu);
      live.erase(c.get());
    }
    destroy_now(std::move(c));
  }

  // Closing the handles closes the connection (with a TLS close_notify where there is one).
  static void destroy_now(std::unique_ptr<Conn> c) {
    if (c->multi) curl_multi_cleanup(c->multi);
    if (c->easy) curl_easy_cleanup(c->easy);
  }

  // In a forked child: every inherited socket is replaced by /dev/null in this process only, so
  // that dismantling the handles neither writes to the parent's connections nor shuts them down;
  // then the idle handles are closed. Handles that were in use by other threads at the fork
  // belong to threads that do not exist here; they are left alone.
  void discard_in_child() {
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (Conn* c : live) {
      for (int fd : c->sockets) {
        if (devnull >= 0) {
          ::dup2(devnull, fd);
        }
      }
    }
    if (devnull >= 0) {
      for (auto& c : idle) {
        live.erase(c.get());
        destroy_now(std::move(c));
      }
      ::close(devnull);
    }
    // Without /dev/null the idle handles are abandoned rather than closed over live sockets.
    idle.clear();
    if (share && curl_share_cleanup(share) == CURLSHE_OK) share = nullptr;
  }

  const pid_t owner;
  const std::function<void(int)> on_socket;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_mu;
  std::mutex mu;
  std::vector<std::unique_ptr<Conn>> idle;  // oldest first
  std::unordered_set<Conn*> live;           // every handle of this pool, idle or in use
};

int on_sockopt(void* clientp, curl_socket_t fd, curlsocktype purpose) {
  auto* c = static_cast<Conn*>(clientp);
  c->sockets.push_back(fd);
  if (purpose == CURLSOCKTYPE_IPCXN && c->pool->on_socket) c->pool->on_socket(fd);
  return CURL_SOCKOPT_OK;
}

int on_close_socket(void* clientp, curl_socket_t fd) {
  auto* c = static_cast<Conn*>(clientp);
  c->sockets.erase(std::remove(c->sockets.begin(), c->sockets.end(), fd), c->sockets.end());
  return ::close(fd);
}

// The share's locks are skipped in a process other than the pool's owner: there the share is
// only being dismantled, by a single thread.
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* userptr) {
  auto* p = static_cast<Pool*>(userptr);
  if (data < CURL_LOCK_DATA_LAST && ::getpid() == p->owner) p->share_mu[data].lock();
}

void share_unlock(CURL*, curl_lock_data data, void* userptr) {
  auto* p = static_cast<Pool*>(userptr);
  if (data < CURL_LOCK_DATA_LAST && ::getpid() == p->owner) p->share_mu[data].unlock();
}

// ---- one hop -----------------------------------------------------------------------------------

struct Hop {
  Method method;
  std::string url;
  std::vector<Header> headers;
  std::string body;
  // The request line's target when it must go out byte for byte (the built request); libcurl
  // would percent-encode non-ASCII bytes of `url`. Redirect hops use libcurl's form of `url`.
  std::optional<std::string> target;
};

// Whether a Transfer-Encoding value (a comma-separated list) names any coding but chunked.
bool names_other_coding(std::string_view value) {
  for (;;) {
    size_t comma = value.find(',');
    std::string_view item = ascii::trim(value.substr(0, comma));
    if (!item.empty() && !ascii::equals_folded(item, "chunked")) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

// The answer's head is noted line by line. An answer in a transfer coding other than chunked is
// refused once its head is complete, before any of its body arrives: libcurl would inflate such
// a coding on its own although none was asked for, so a small answer could grow far past what
// the body cap bounds on the way there.
size_t on_header(char* data, size_t size, size_t n, void* userdata) {
  auto* ex = static_cast<Exchange*>(userdata);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new response head (an interim 1xx may come first).
    ex->head_bytes = 0;
    ex->head_done = false;
    ex->transfer_coded = false;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos && sp + 4 <= line.size()) {
      long s = 0;
      for (size_t i = sp + 1; i < sp + 4; ++i) {
        char ch = line[i];
        if (ch < '0' || ch > '9') { s = 0; break; }
        s = s * 10 + (ch - '0');
      }
      ex->status = s;
    }
  }
  if (ex->head_done) return len;  // trailers
  ex->head_bytes += len;
  if (ex->head_bytes > kMaxHeadBytes) {
    ex->head_too_large = true;
    return 0;
  }
  constexpr std::string_view kTransferEncoding = "transfer-encoding:";
  if (line == "\r\n" || line == "\n") {
    if (ex->status >= 200) {
      ex->head_done = true;
      if (ex->transfer_coded) {
        ex->transfer_coding_refused = true;
        return 0;
      }
    }
  } else if (line.size() >= kTransferEncoding.size() &&
             ascii::equals_folded(line.substr(0, kTransferEncoding.size()), kTransferEncoding) &&
             names_other_coding(line.substr(kTransferEncoding.size()))) {
    ex->transfer_coded = true;
  }
  return len;
}

// The body is kept up to kMaxBodyBytes; a longer one (announced or arriving) ends the exchange.
size_t on_body(char* data, size_t size, size_t n, void* userdata) {
  auto* ex = static_cast<Exchange*>(userdata);
  const size_t len = size * n;
  if (ex->body.empty()) {
    curl_off_t announced = -1;
    curl_easy_getinfo(ex->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced > static_cast<curl_off_t>(kMaxBodyBytes)) {
      ex->body_too_large = true;
      return 0;
    }
    if (announced > 0) ex->body.reserve(static_cast<size_t>(announced));
  }
  if (len > kMaxBodyBytes - ex->body.size()) {
    ex->body_too_large = true;
    ex->body.clear();
    ex->body.shrink_to_fit();
    return 0;
  }
  ex->body.append(data, len);
  return len;
}

struct HopResult {
  CURLcode code = CURLE_OK;
  bool interrupted = false;  // the caller's interrupt check stopped the transfer
  uint16_t status = 0;
  bool head_done = false;
  bool body_too_large = false;
  std::string body;
  std::string error;
  std::string redirect_url;
};

// Runs the hop's transfer as curl_easy_perform would, on the handle's own multi handle, but waits
// for its sockets in slices so that the caller's interrupt check runs at least every
// interrupt::kPollInterval (libcurl's progress callback comes only about once a second while a
// peer is silent). A transfer that the check stops is abandoned and its connection closed.
CURLcode transfer(Conn& c, bool* interrupted) {
  if (curl_multi_add_handle(c.multi, c.easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  CURLMcode failed = CURLM_OK;
  for (;;) {
    int running = 0;
    failed = curl_multi_perform(c.multi, &running);
    if (failed != CURLM_OK) break;
    bool done = false;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(c.multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == c.easy) {
        result = message->data.result;
        done = true;
      }
    }
    if (done) break;
    if (running == 0) {  // no transfer left and none reported done: cannot happen, but never spin
      result = CURLE_RECV_ERROR;
      break;
    }
    if (interrupt::requested()) {
      *interrupted = true;
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    failed = curl_multi_poll(c.multi, nullptr, 0, static_cast<int>(interrupt::kPollInterval.count()), nullptr);
    if (failed != CURLM_OK) break;
  }
  curl_multi_remove_handle(c.multi, c.easy);
  if (failed != CURLM_OK) return failed == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
  return result;
}

// Gives a new TLS context the shared store of trust roots.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

}  // namespace

struct HttpAgent::Impl {
  HttpAgentSettings settings;
  std::optional<milliseconds> limit;       // nullopt: no limit
  RootSources root_sources;                // as the environment named them at creation
  ProxySettings proxies;                   // likewise
  std::once_flag roots_once;
  // Read at the first https hop. Null when nothing could be read: with SSL_CERT_FILE or
  // SSL_CERT_DIR set, https then fails without connecting; else libcurl's own default applies.
  std::shared_ptr<const RootCertificates> roots;
  std::atomic<pid_t> pid;
  std::mutex fork_mu;
  std::atomic<Pool*> pool;

  ~Impl() {
    Pool* p = pool.load();
    if (::getpid() == p->owner) {
      delete p;
    } else {
      p->discard_in_child();  // an agent inherited across fork() and never used in this process
    }
  }

  Pool* current_pool() {
    pid_t now = ::getpid();
    if (pid.load(std::memory_order_acquire) != now) {
      std::lock_guard g(fork_mu);
      if (pid.load(std::memory_order_acquire) != now) {
        // The inherited pool object is abandoned, not deleted: its mutexes may be locked.
        pool.load()->discard_in_child();
        pool.store(new Pool(now, settings.on_socket));
        pid.store(now, std::memory_order_release);
      }
    }
    return pool.load(std::memory_order_acquire);
  }

  bool roots_from_environment() const { return root_sources.cert_file || root_sources.cert_dirs; }

  const RootCertificates* trust_roots() {
    std::call_once(roots_once, [this] {
      auto loaded = cached_root_certificates(root_sources);
      if (loaded) roots = std::move(*loaded);
    });
    return roots.get();
  }

  void configure(Conn& c, bool https);
  HopResult perform(Conn& c, const Hop& hop, std::optional<milliseconds> remaining);
  Expected<Response, TransportError> send(const Request& request);
};

void HttpAgent::Impl::configure(Conn& c, bool https) {
  CURL* h = c.easy;
  c.ex.easy = h;
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleTimeout.count()));
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, on_sockopt);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &c);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, on_close_socket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &c);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, c.errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &c.ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &c.ex);
  // A handle serves one origin, so its scheme picks its proxy once, and only an https handle
  // ever needs the roots.
  curl_easy_setopt(h, CURLOPT_PROXY, (https ? proxies.https : proxies.http).c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, proxies.no_proxy.c_str());
  if (https) {
    if (const RootCertificates* r = trust_roots(); r && r->store) {
      curl_easy_setopt(h, CURLOPT_CAINFO, static_cast<char*>(nullptr));
      curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
      curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, r->store.get());
    }
  }
  c.configured = true;
}

HopResult HttpAgent::Impl::perform(Conn& c, const Hop& hop, std::optional<milliseconds> remaining) {
  CURL* h = c.easy;
  c.errbuf[0] = '\0';
  Exchange& ex = c.ex;
  ex = Exchange{h};
  curl_slist* headers = nullptr;
  for (const Header& hd : hop.headers) {
    // "name;" is libcurl's way to send a header with an empty value.
    std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
    headers = curl_slist_append(headers, line.c_str());
  }
  headers = curl_slist_append(headers, "Expect:");
  const bool has_content_type =
      std::any_of(hop.headers.begin(), hop.headers.end(),
                  [](const Header& hd) { return hd.name == "content-type"; });
  if (!hop.body.empty() && !has_content_type) {
    headers = curl_slist_append(headers, "Content-Type:");
  }

  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(h, CURLOPT_REQUEST_TARGET, hop.target ? hop.target->c_str() : nullptr);
  switch (hop.method) {
    case Method::Get:
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      break;
    case Method::Post:
    case Method::Delete:
    case Method::Patch:
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST,
                       hop.method == Method::Post ? nullptr : std::string(method_name(hop.method)).c_str());
      if (hop.body.empty() && hop.method != Method::Post) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      } else {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body.data());
      }
      break;
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (remaining) {
    long ms = static_cast<long>(std::max<int64_t>(1, remaining->count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
  } else {
    // No limit at all; libcurl would otherwise give up connecting after 300 s.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kCurlMaxTimeoutMs));
  }

  HopResult r;
  r.code = transfer(c, &r.interrupted);
  if (r.code == CURLE_OK && !ex.head_done) {
    // libcurl accepts a connection that closes inside the head as the end of the answer.
    r.code = CURLE_RECV_ERROR;
    std::snprintf(c.errbuf, sizeof c.errbuf, "connection closed before the end of the response head");
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  char* location = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
    r.redirect_url = location;
  }
  // Nothing of this frame may stay referenced by the handle once it goes back to the pool.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  curl_slist_free_all(headers);

  r.status = static_cast<uint16_t>(status > 0 && status < 1000 ? status : ex.status);
  r.head_done = ex.head_done;
  r.body_too_large = ex.body_too_large;
  r.body = std::move(ex.body);
  if (r.code != CURLE_OK) {
    if (r.interrupted) {
      r.error = "interrupted";
    } else if (ex.head_too_large) {
      r.error = "response head larger than " + std::to_string(kMaxHeadBytes) + " bytes";
    } else if (ex.body_too_large) {
      r.error = "response body larger than " + std::to_string(kMaxBodyBytes) + " bytes";
    } else if (ex.transfer_coding_refused) {
      r.error = "response in a transfer coding other than chunked";
    } else {
      r.error = c.errbuf[0] ? std::string(c.errbuf) : std::string(curl_easy_strerror(r.code));
    }
  }
  return r;
}

Expected<Response, TransportError> HttpAgent::Impl::send(const Request& request) {
  Pool* p = current_pool();
  const auto start = Clock::now();
  auto timed_out = [] { return TransportError{curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)}; };

  const std::string origin_url = request.url();
  Hop hop{request.method, origin_url, request.headers, request.body, request.target};
  bool authorization_kept = true;

  for (int redirects = 0;; ++redirects) {
    std::optional<milliseconds> remaining;
    if (limit) {
      auto left = *limit - std::chrono::duration_cast<milliseconds>(Clock::now() - start);
      if (left <= milliseconds(0)) return unexpected(timed_out());
      remaining = left;
    }
    std::optional<UrlParts> parts = parse_url(hop.url);
    if (!parts) return unexpected(TransportError{curl_easy_strerror(CURLE_URL_MALFORMAT)});
    const bool https = parts->scheme == "https";
    if (https && roots_from_environment() && !trust_roots()) {
      return unexpected(
          TransportError{"no root certificate could be read from SSL_CERT_FILE or SSL_CERT_DIR"});
    }

    std::unique_ptr<Conn> c = p->acquire(parts->origin());
    if (!c) return unexpected(TransportError{curl_easy_strerror(CURLE_FAILED_INIT)});
    if (!c->configured) configure(*c, https);
    HopResult r = perform(*c, hop, remaining);
    // An answer that has no body by its status (204, 304) may still be followed by bytes that
    // libcurl leaves unread on the connection, where they would be taken for the next answer.
    p->release(std::move(c), r.code == CURLE_OK && r.status != 204 && r.status != 304);

    if (r.code != CURLE_OK) {
      if (!r.head_done || r.body_too_large || r.interrupted) return unexpected(TransportError{std::move(r.error)});
      return Response{r.status, std::move(r.body), std::move(r.error)};
    }
    std::optional<RedirectStep> next;
    if (!r.redirect_url.empty()) {
      next = next_redirect_step(r.status, r.redirect_url, hop.url, hop.method, hop.body, origin_url,
                                authorization_kept);
    }
    if (!next) return Response{r.status, std::move(r.body), std::nullopt};
    if (redirects == kMaxRedirects) {
      return unexpected(TransportError{curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS)});
    }

    const bool body_dropped = next->body.empty() && !hop.body.empty();
    std::vector<Header> headers;
    for (Header& hd : hop.headers) {
      if (hd.name == "authorization" && !next->keep_authorization) continue;
      if (body_dropped && (hd.name == "content-type" || hd.name == "content-length")) continue;
      headers.push_back(std::move(hd));
    }
    authorization_kept = next->keep_authorization;
    hop = Hop{next->method, std::move(next->url), std::move(headers), std::move(next->body),
              std::nullopt};
  }
}

std::optional<RedirectStep> next_redirect_step(uint16_t status, const std::string& location,
                                               const std::string& current_url, Method method,
                                               const std::string& body,
                                               const std::string& origin_url,
                                               bool authorization_kept) {
  if (!is_redirect_status(status) || location.empty()) return std::nullopt;
  std::optional<UrlParts> cur = parse_url(current_url);
  std::optional<UrlParts> next = parse_url(location);
  std::optional<UrlParts> origin = parse_url(origin_url);
  if (!cur || !next || !origin) return std::nullopt;
  if (next->scheme != "http" && next->scheme != "https") return std::nullopt;
  if (cur->scheme == "https" && next->scheme == "http") return std::nullopt;

  RedirectStep step{method, location, body, false};
  if (status != 307 && status != 308 && method != Method::Get) {
    step.method = Method::Get;
    step.body.clear();
  }
  step.keep_authorization = authorization_kept && next->scheme == origin->scheme &&
                            next->host == origin->host && next->port == origin->port;
  return step;
}

std::optional<std::string> load_trust_roots_from_environment() {
  RootSources sources = RootSources::from_environment();
  if (!sources.cert_file && !sources.cert_dirs) return std::nullopt;
  auto roots = cached_root_certificates(sources);
  if (!roots) return std::string();  // nothing readable: https then fails without connecting
  return (*roots)->pem;
}

HttpAgent::HttpAgent(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpAgent::~HttpAgent() = default;

std::shared_ptr<HttpAgent> HttpAgent::create(uint64_t timeout_seconds) {
  HttpAgentSettings s;
  s.timeout_seconds = timeout_seconds;
  return create(std::move(s));
}

std::shared_ptr<HttpAgent> HttpAgent::create(HttpAgentSettings settings) {
  init_curl_once();
  auto impl = std::make_unique<Impl>();
  if (settings.timeout_seconds <= kCurlMaxTimeoutMs / 1000) {
    impl->limit = milliseconds(settings.timeout_seconds * 1000);
  }
  impl->root_sources = RootSources::from_environment();
  impl->proxies = ProxySettings::from_environment();
  const pid_t pid = ::getpid();
  impl->pid.store(pid);
  impl->pool.store(new Pool(pid, settings.on_socket));
  impl->settings = std::move(settings);
  return std::shared_ptr<HttpAgent>(new HttpAgent(std::move(impl)));
}

Expected<Response, TransportError> HttpAgent::send(const Request& request) {
  return impl_->send(request);
}

uint64_t HttpAgent::timeout_seconds() const { return impl_->settings.timeout_seconds; }

}  // namespace morvane::api
