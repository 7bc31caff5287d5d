// The job-service connection: channel construction, TLS roots, authorization, user agent, deadlines
// and statuses, checked against the stand-in service (tests/standin) on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <map>

#include "closed_port.h"
#include "standin_process.h"
#include "config/uri.h"
#include "jobs/channel.h"
#include "util/trust_roots.h"
#include "jobs/commander.h"
#include "jobs/call_status.h"
#include "jobs/stub.h"
#include "json/json.h"
#include "log/log.h"

namespace morvane::jobs {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// ---- helpers -------------------------------------------------------------------------------

// Sets (or unsets, with nullopt) an environment variable for the scope, then restores it.
class ScopedEnv {
 public:
  // The old value is copied before setenv or unsetenv runs, because the pointer getenv returns may
  // not survive that change. An absent variable leaves old_ empty, so the destructor unsets the
  // variable rather than setting it.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // Nested guards unwind in reverse order of construction. So two guards on the same name, as in
  // connect or EmptyVariablesCountAsUnset, leave the outer value in place after the inner one
  // ends.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name string must outlive the guard. Every caller here passes
  // a string literal.
  const char* name_;
  // nullopt means the variable was not set when the guard was built.
  std::optional<std::string> old_;
};

// Makes a fresh, uniquely named folder under the system temporary directory and deletes the whole
// tree when it goes out of scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so it needs the writable buffer of templ.
    // path_ is only taken after that rewrite.
    std::string templ = (fs::temp_directory_path() / "morvane-commander-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing if removal fails.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // name may hold a subfolder, as in "certs/ca.pem", which must already exist. The full path is
  // returned so it can go straight into a RootSources or SSL_CERT_FILE.
  std::string file(const std::string& name, const std::string& content) const {
    fs::path p = path_ / name;
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before its path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

 private:
  fs::path path_;
};

// Reads the whole file byte for byte. A file that cannot be opened gives an empty string, which is
// why callers assert on the content afterwards.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stand-ins, started once per test process on first use, by port.
std::map<int, const testing::Standin*>& started_standins() {
  // A function-local static exists before the first Standin registers in it, whatever the order of
  // static initialisation.
  static std::map<int, const testing::Standin*> all;
  return all;
}

const testing::Standin& plain_standin() {
  // The lambda runs once per process, on the first call, and C++ makes that first run thread-safe.
  // The Standin is never deleted, so the reference stays valid for every later test.
  static const testing::Standin* s = [] {
    // false asks for the plain service; tls_standin passes true and is reached through https
    // endpoints.
    auto* p = new testing::Standin(false);
    // Registering by port lets standin_of map a client's target back to the service that answers
    // it.
    started_standins()[p->port()] = p;
    return p;
  }();
  return *s;
}
const testing::Standin& tls_standin() {
  static const testing::Standin* s = [] {
    auto* p = new testing::Standin(true);
    started_standins()[p->port()] = p;
    return p;
  }();
  return *s;
}

// The stand-in that `client` calls, or null.
const testing::Standin* standin_of(const CommanderClient& client) {
  const std::string& target = client.target();
  int port = std::atoi(target.substr(target.rfind(':') + 1).c_str());
  auto it = started_standins().find(port);
  return it == started_standins().end() ? nullptr : it->second;
}

using testing::closed_port;

// Authorization.SentOnlyWhenUsable expects the received user-agent header to begin with this text
// followed by a blank.
constexpr const char* kUserAgent = "morvane-test/1.0 (HEAD:abc, debug, linux/x86_64)";

// A nullopt key leaves api_key unset, which is the "missing" authorization case. An endpoint that
// parse_uri rejects throws, so a malformed test endpoint fails loudly rather than yielding a
// half-built config.
config::ClientConfig make_config(const std::string& endpoint, std::optional<std::string> key,
                                 std::string user_agent = kUserAgent) {
  config::ClientConfig c;
  c.profile = "default";
  c.user_agent = std::move(user_agent);
  c.api_key = std::move(key);
  auto uri = config::parse_uri(endpoint);
  if (!uri) throw std::runtime_error("bad test endpoint " + endpoint);
  c.api_endpoint = std::move(*uri);
  return c;
}

// Calling either function starts its service on first use, so tests need no setup fixture.
std::string plain_endpoint() { return "http://127.0.0.1:" + std::to_string(plain_standin().port()); }
std::string tls_endpoint() { return "https://127.0.0.1:" + std::to_string(tls_standin().port()); }

// Builds a client; for https the stand-in's CA is the only root (SSL_CERT_FILE during construction).
std::shared_ptr<CommanderClient> connect(const std::string& endpoint, std::optional<std::string> key,
                                         uint64_t timeout = 30) {
  // Both guards stay empty for http, leaving the environment untouched. For https they live until
  // connect returns, so the roots read while connect_commander builds the client are the service
  // CA alone.
  std::optional<ScopedEnv> file, dir;
  // rfind with position 0 only matches at the start, so this is a prefix test for "https:".
  if (endpoint.rfind("https:", 0) == 0) {
    file.emplace("SSL_CERT_FILE", tls_standin().ca_file());
    // SSL_CERT_DIR is unset so no folder can add further roots next to the CA file.
    dir.emplace("SSL_CERT_DIR", std::nullopt);
  }
  // timeout is the request timeout in seconds. UnaryDeadlineIsTheEarlierOfCallAndRequestTimeout
  // shows it caps each unary call, and the maximum uint64_t means no cap.
  auto c = connect_commander(make_config(endpoint, std::move(key)), timeout);
  if (!c) throw std::runtime_error("connect_commander failed: " + std::string(c.error().display()));
  return *c;
}

// Events may arrive from threads other than the test's, so every access after start-up goes
// through this mutex.
std::mutex g_events_mutex;
std::vector<log::Event> g_events;
void record_event(log::Event&& e) {
  std::lock_guard<std::mutex> lock(g_events_mutex);
  g_events.push_back(std::move(e));
}

// Routes log events into g_events for as long as the object lives. Because the store and the sink
// are global, only one CaptureLog may be active at a time.
class CaptureLog {
 public:
  CaptureLog() {
    g_events.clear();
    log::set_sink(record_event);
  }
  // A null sink ends the capture, so later tests do not record into g_events.
  ~CaptureLog() { log::set_sink(nullptr); }
  // Returns a copy taken under the lock, so the caller can iterate while other threads keep
  // logging.
  std::vector<log::Event> events() {
    std::lock_guard<std::mutex> lock(g_events_mutex);
    return g_events;
  }
};

// The library rounds the grpc-timeout it sends up to a few significant digits (its own deadline
// stays exact), so the service may see a little more time than the client allows.
constexpr double kTimeoutRounding = 1.02;

// What the stand-in recorded of the GetMorvaneInfo request it received.
struct InfoReport {
  ::grpc::Status grpc_status;
  // The library status mapped by status_from_grpc, the form the rest of the code works with.
  Status status;
  // Every header the service received, as name and value pairs in arrival order.
  std::vector<std::pair<std::string, std::string>> metadata;
  std::optional<double> time_remaining;  // nullopt: the request had no deadline

  // Returns all values of one header in order. Tests compare the result against a one-element
  // vector to prove a header was sent exactly once.
  std::vector<std::string> values(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : metadata) {
      if (k == name) out.push_back(v);
    }
    return out;
  }
};

// extra headers are added after prepare_context has applied the client's own.
// CallersAuthorizationIsReplaced uses this to show that a caller's authorization does not survive.
InfoReport call_info(const CommanderClient& client, std::optional<Deadline> deadline = std::nullopt,
                     std::vector<std::pair<std::string, std::string>> extra = {}) {
  ::grpc::ClientContext context;
  prepare_context(client, context, CallShape::Unary, deadline);
  for (const auto& [k, v] : extra) context.AddMetadata(k, v);
  WireMessage response;
  InfoReport r;
  // The request is a default message; only the headers and deadline matter to these tests.
  r.grpc_status = commander_stub(client)->GetMorvaneInfo(&context, v2::GetMorvaneInfoRequest(), &response);
  r.status = status_from_grpc(r.grpc_status, context, CallShape::Unary);
  // On a failed call the service is not asked, so metadata stays empty and time_remaining stays
  // nullopt. Callers check grpc_status before reading either.
  if (!r.grpc_status.ok()) return r;
  const testing::Standin* standin = standin_of(client);
  if (standin == nullptr) throw std::runtime_error("no stand-in serves " + client.target());
  // The service records each call as JSON. The "metadata" array holds two-element arrays of name
  // and value, which the loop below unpacks.
  json::Value call = standin->last_call("GetMorvaneInfo");
  for (const auto& entry : call.find("metadata")->as_array()) {
    r.metadata.emplace_back(entry.as_array()[0].as_string(), entry.as_array()[1].as_string());
  }
  // remaining_deadline returns nullopt when the request carried no grpc-timeout, as the field's
  // comment states.
  r.time_remaining = testing::remaining_deadline(call);
  return r;
}

// ---- deadlines ----------------------------------------------------------------------------------

TEST(Deadlines, AfterSecondsSaturates) {
  Deadline now = Clock::now();
  // Zero seconds gives `now` itself, which is why a zero request timeout expires a call at once.
  EXPECT_EQ(deadline_after(0, now), now);
  EXPECT_EQ(deadline_after(30, now), now + seconds(30));
  // Beyond what the clock holds: no practical limit, never a wrapped (earlier) time.
  for (uint64_t s : {std::numeric_limits<uint64_t>::max(), uint64_t{1} << 63, uint64_t{1} << 40}) {
    EXPECT_EQ(deadline_after(s, now), std::nullopt) << s;
  }
  // Even one second past Deadline::max has no room and gives nullopt.
  EXPECT_EQ(deadline_after(1, Deadline::max()), std::nullopt);
  // The last second that still fits.
  auto room = std::chrono::duration_cast<seconds>(Deadline::max() - now).count();
  ASSERT_GT(room, 0);
  EXPECT_EQ(deadline_after(static_cast<uint64_t>(room), now), now + seconds(room));
  EXPECT_EQ(deadline_after(static_cast<uint64_t>(room) + 1, now), std::nullopt);
  // Whatever `now` is, nothing overflows.
  EXPECT_EQ(deadline_after(30, Deadline(-seconds(5))), Deadline(seconds(25)));
  EXPECT_EQ(deadline_after(std::numeric_limits<uint64_t>::max(), Deadline::min()), std::nullopt);
  // Nine billion seconds from Deadline::min must still give a value, so the limit comes from the
  // room left after `now`, not from a fixed cap on the seconds.
  auto far = deadline_after(9'000'000'000, Deadline::min());
  ASSERT_TRUE(far.has_value());
  EXPECT_GT(*far, Deadline::min());
}

// nullopt is treated as an infinitely late deadline, so it loses to any real one. Two nullopts
// stay unbounded.
TEST(Deadlines, EarliestTreatsNoneAsUnbounded) {
  Deadline a = Clock::now(), b = a + seconds(5);
  EXPECT_EQ(earliest(a, b), a);
  EXPECT_EQ(earliest(b, a), a);
  EXPECT_EQ(earliest(std::nullopt, b), b);
  EXPECT_EQ(earliest(a, std::nullopt), a);
  EXPECT_EQ(earliest(std::nullopt, std::nullopt), std::nullopt);
}

// unary_deadline takes the earlier of the call's deadline and now plus the request timeout. With
// 10 s: none gives now+10, 3 s gives now+3, and 60 s is cut to now+10. With the maximum timeout
// the request side saturates to nullopt, so only the call deadline can bound it.
TEST(Deadlines, UnaryDeadlineIsTheEarlierOfCallAndRequestTimeout) {
  auto client = connect(plain_endpoint(), "k", 10);
  Deadline now = Clock::now();
  EXPECT_EQ(client->unary_deadline(std::nullopt, now), now + seconds(10));
  EXPECT_EQ(client->unary_deadline(now + seconds(3), now), now + seconds(3));
  EXPECT_EQ(client->unary_deadline(now + seconds(60), now), now + seconds(10));
  auto unlimited = connect(plain_endpoint(), "k", std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(unlimited->unary_deadline(std::nullopt, now), std::nullopt);
  EXPECT_EQ(unlimited->unary_deadline(now + seconds(3), now), now + seconds(3));
}

// ---- root certificates --------------------------------------------------------------------------

std::string to_der(const std::string& pem) {
  // Only the first certificate in the PEM text is read. Comparing DER bytes ignores PEM line
  // wrapping and any text around the blocks.
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  // The BIO is freed before the null check, so nothing is left allocated when the parse fails and
  // this throws.
  BIO_free(in);
  if (cert == nullptr) throw std::runtime_error("test CA does not parse");
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, which OPENSSL_free releases after the
  // copy.
  int len = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

// A block with certificate framing whose body is not a valid certificate. The loaders are expected
// to skip it rather than fail on it.
constexpr const char kBrokenBlock[] =
    "-----BEGIN CERTIFICATE-----\nMIIBnotbase64!!\n-----END CERTIFICATE-----\n";

TEST(RootCertificates, ReadsTheFirstSourceThatIsSet) {
  const std::string ca = read_file(tls_standin().ca_file());
  ASSERT_NE(ca.find("BEGIN CERTIFICATE"), std::string::npos);
  TempDir t;
  const std::string good = t.file("good.pem", ca);
  // A broken block, the CA twice and some text around: the broken one is skipped, the twin dropped.
  const std::string mixed = t.file("mixed.pem", "junk\n" + std::string(kBrokenBlock) + ca + "# comment\n" + ca);
  const std::string empty = t.file("empty.pem", "");
  const std::string der = t.file("ca.der", to_der(ca));
  fs::create_directory(t.path() / "certs");
  t.file("certs/aaa.txt", "not a certificate");
  t.file("certs/ca.pem", ca);
  t.file("certs/ca-again.pem", ca);
  // An empty subfolder inside certs checks that folder loading reads only the files directly
  // inside.
  fs::create_directory(t.path() / "certs/sub");  // folders are not entered
  fs::create_directory(t.path() / "nothing");
  t.file("nothing/x.pem", kBrokenBlock);
  const std::string certs = (t.path() / "certs").string();
  const std::string nothing = (t.path() / "nothing").string();
  const std::string missing = (t.path() / "missing").string();
  const std::string fifo = (t.path() / "fifo").string();
  // Opening a FIFO for reading would block until a writer appears. The 5 s limit in the loop below
  // catches a loader that waits on it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    const char* name;
    RootSources sources;
    // count is the number of distinct certificates loaded.
    size_t count;  // 0: the load fails
  };
  // Fields are file, folders, bundle. A set file is the only source used, even when empty or
  // unreadable. Without a file, the colon-separated folders are used, skipping missing and empty
  // entries and failing if none yields a certificate. Only when both are unset is the system
  // bundle read.
  const Case cases[] = {
      {"file", {good, std::nullopt, missing}, 1},
      {"file skips broken and repeated", {mixed, std::nullopt, missing}, 1},
      {"file wins over folders and bundle", {good, nothing, missing}, 1},
      {"file that is set but empty fails", {empty, certs, good}, 0},
      {"missing file fails", {missing, certs, good}, 0},
      {"a FIFO is not waited on", {fifo, std::nullopt, good}, 0},
      {"a folder named as file fails", {certs, std::nullopt, good}, 0},
      {"DER file", {der, std::nullopt, missing}, 1},
      {"folders: missing, empty of certificates, good", {std::nullopt, missing + ":" + nothing + "::" + certs, missing},
       1},
      {"folders without certificates fail", {std::nullopt, nothing, good}, 0},
      {"system bundle", {std::nullopt, std::nullopt, good}, 1},
      {"missing system bundle fails", {std::nullopt, std::nullopt, missing}, 0},
  };
  for (const Case& c : cases) {
    auto start = Clock::now();
    auto roots = load_root_certificates(c.sources);
    EXPECT_LT(Clock::now() - start, seconds(5)) << c.name;
    if (c.count == 0) {
      ASSERT_FALSE(roots) << c.name;
      // Every failure, whatever its cause, starts with this fixed prefix.
      EXPECT_EQ(roots.error().rfind("no root certificate could be read from ", 0), 0u)
          << c.name << ": " << roots.error();
      continue;
    }
    ASSERT_TRUE(roots) << c.name << ": " << roots.error();
    EXPECT_EQ(roots->count, c.count) << c.name;
    // What is handed to the TLS layer is the CA itself, re-encoded.
    EXPECT_EQ(to_der(roots->pem), to_der(ca)) << c.name;
  }
}

// An empty SSL_CERT_FILE or SSL_CERT_DIR counts as unset. With both unset, only the default bundle
// path remains as a source.
TEST(RootCertificates, EmptyVariablesCountAsUnset) {
  {
    ScopedEnv f("SSL_CERT_FILE", ""), d("SSL_CERT_DIR", "");
    RootSources s = RootSources::from_environment();
    EXPECT_EQ(s.cert_file, std::nullopt);
    EXPECT_EQ(s.cert_dirs, std::nullopt);
    EXPECT_EQ(s.system_bundle, "/etc/ssl/certs/ca-certificates.crt");
  }
  // Non-empty values are taken verbatim; the folder list keeps its colons for
  // load_root_certificates to split.
  ScopedEnv f("SSL_CERT_FILE", "/x/ca.pem"), d("SSL_CERT_DIR", "/a:/b");
  RootSources s = RootSources::from_environment();
  EXPECT_EQ(s.cert_file, std::optional<std::string>("/x/ca.pem"));
  EXPECT_EQ(s.cert_dirs, std::optional<std::string>("/a:/b"));
}

// ---- construction -------------------------------------------------------------------------------

TEST(ConnectCommander, RefusesWhatCannotBeBuilt) {
  TempDir t;
  const std::string no_cert = t.file("none.pem", "no certificate here\n");
  struct Case {
    const char* name;
    config::ClientConfig config;
    std::optional<std::string> cert_file;
    // display() must equal this text exactly, so no cause text is appended to the transport error.
    const char* text;  // the whole display text; no cause is appended
  };
  // These configs start from a URI that parses and are then edited, so the rejection comes from
  // connect_commander itself rather than from parse_uri.
  config::ClientConfig no_host = make_config("https://example.com", "k");
  no_host.api_endpoint.host.clear();
  config::ClientConfig other_scheme = make_config("https://example.com", "k");
  other_scheme.api_endpoint.scheme = "ftp";
  // The root cases set SSL_CERT_FILE to a file without certificates or to one that does not exist.
  // Since a set file is the only source, neither falls back to the system bundle. The user agent
  // cases use http so roots play no part; a tab and high bytes are accepted, as
  // UserAgentWithTabAndHighBytesIsSentAsGiven shows.
  const Case cases[] = {
      {"endpoint without host", no_host, std::nullopt, "transport error"},
      {"scheme other than http(s)", other_scheme, std::nullopt, "transport error"},
      {"no usable root", make_config("https://example.com", "k"), no_cert, "transport error"},
      {"root file missing", make_config("https://example.com", "k"), t.path().string() + "/absent.pem",
       "transport error"},
      {"user agent with a line end", make_config("http://127.0.0.1:1", "k", "agent\r\nx: y"), std::nullopt,
       "user agent is not a valid header value"},
      {"user agent with DEL", make_config("http://127.0.0.1:1", "k", "agent\x7f"), std::nullopt,
       "user agent is not a valid header value"},
  };
  for (const Case& c : cases) {
    // A nullopt cert_file unsets the variable, so the caller's environment cannot change which
    // roots a case sees.
    ScopedEnv f("SSL_CERT_FILE", c.cert_file);
    auto client = connect_commander(c.config, 30);
    ASSERT_FALSE(client) << c.name;
    EXPECT_EQ(client.error().display(), c.text) << c.name;
  }
}

TEST(ConnectCommander, IsLazyAndAnUnreachableEndpointFailsOnlyTheCall) {
  // closed_port gives the port used here for an endpoint that nothing answers.
  const int port = closed_port();
  for (const std::string scheme : {"http", "https"}) {
    auto client = connect(scheme + "://127.0.0.1:" + std::to_string(port), "k", 30);
    EXPECT_EQ(client->target(), "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(client->uses_tls(), scheme == "https");
    // Nothing was resolved or connected while building.
    EXPECT_EQ(current_channel(*client)->GetState(false), GRPC_CHANNEL_IDLE) << scheme;
    auto start = Clock::now();
    InfoReport r = call_info(*client);
    // The 20 s bound sits under the 30 s request timeout, so the Unavailable must come from the
    // failed connection, not from the deadline.
    EXPECT_LT(Clock::now() - start, seconds(20));
    EXPECT_EQ(r.status.code, StatusCode::Unavailable) << scheme << ": " << status_text(r.status);
  }
}

TEST(ConnectCommander, DefaultPortsAndPathIgnored) {
  // A missing port becomes 443 for https and 80 for http, and anything after the host is left out
  // of the target.
  auto https = connect("https://example.com/base/path", "k");
  EXPECT_EQ(https->target(), "example.com:443");
  auto http = connect("http://example.com", "k");
  EXPECT_EQ(http->target(), "example.com:80");
  // A path after the host does not reach the method path: the call is answered.
  auto client = connect(plain_endpoint() + "/some/base", "k");
  InfoReport r = call_info(*client);
  EXPECT_TRUE(r.grpc_status.ok()) << status_text(r.status);
}

TEST(ConnectCommander, TrustsOnlyTheConfiguredRoots) {
  // The system bundle does not hold the stand-in's test CA: the handshake, and so the call, fails.
  if (!fs::exists(kSystemRootBundle)) GTEST_SKIP() << "no system bundle";
  // With both variables unset, from_environment falls through to the system bundle, which does not
  // hold the service CA.
  ScopedEnv f("SSL_CERT_FILE", std::nullopt), d("SSL_CERT_DIR", std::nullopt);
  CaptureLog log;
  auto client = connect_commander(make_config(tls_endpoint(), "secret-key"), 30);
  ASSERT_TRUE(client) << client.error().display();
  InfoReport r = call_info(**client);
  EXPECT_EQ(r.status.code, StatusCode::Unavailable) << status_text(r.status);
  // The library's complaint arrives as our warning, not on standard error, and holds no key.
  bool handshake_logged = false;
  for (const auto& e : log.events()) {
    EXPECT_EQ(e.target, "morvane::grpc");
    EXPECT_EQ(e.message.find("secret-key"), std::string::npos) << e.message;
    // "andshake" matches both "Handshake" and "handshake".
    if (e.level == log::Level::Warn && e.message.find("andshake") != std::string::npos) handshake_logged = true;
  }
  EXPECT_TRUE(handshake_logged);
  // The same endpoint through a folder that holds the CA among other files.
  TempDir t;
  t.file("readme.txt", "not a certificate");
  t.file("ca.pem", read_file(tls_standin().ca_file()));
  // f is still in scope and keeps SSL_CERT_FILE unset, so this folder becomes the root source and
  // its non-certificate file is skipped.
  ScopedEnv d2("SSL_CERT_DIR", t.path().string());
  auto trusted = connect_commander(make_config(tls_endpoint(), "k"), 30);
  ASSERT_TRUE(trusted) << trusted.error().display();
  r = call_info(**trusted);
  EXPECT_TRUE(r.grpc_status.ok()) << status_text(r.status);
}

TEST(ConnectCommander, UserAgentWithTabAndHighBytesIsSentAsGiven) {
  // A tab and the two UTF-8 bytes of an accented letter must pass. Only line ends and DEL are
  // refused, as in RefusesWhatCannotBeBuilt.
  const std::string agent = "morvane-test/1.0\t(caf\xc3\xa9)";
  auto client = connect_commander(make_config(plain_endpoint(), "k", agent), 30);
  ASSERT_TRUE(client) << client.error().display();
  InfoReport r = call_info(**client);
  ASSERT_TRUE(r.grpc_status.ok()) << status_text(r.status);
  auto sent = r.values("user-agent");
  ASSERT_EQ(sent.size(), 1u);
  // Our text unchanged (the stand-in decodes it as UTF-8), then the library's token.
  EXPECT_EQ(sent[0].rfind(agent + " ", 0), 0u) << sent[0];
}

// ---- what the service receives ------------------------------------------------------------------

struct AuthCase {
  const char* name;
  std::optional<std::string> key;
  // nullopt expects no authorization header and exactly one warning at construction.
  std::optional<std::string> authorization;  // expected on the wire; nullopt: none, with the warning
};

// Runs every key case over both plain and TLS connections, so the header rules cannot depend on
// the transport.
class Authorization : public ::testing::TestWithParam<std::tuple<bool, AuthCase>> {};

TEST_P(Authorization, SentOnlyWhenUsable) {
  const auto& [tls, c] = GetParam();
  CaptureLog log;
  auto client = connect(tls ? tls_endpoint() : plain_endpoint(), c.key);
  // The decision on the key is made once when the client is built, not per call.
  EXPECT_EQ(client->sends_authorization(), c.authorization.has_value());
  auto events = log.events();
  if (c.authorization) {
    // A usable key, including the empty one, logs nothing at all.
    EXPECT_TRUE(events.empty());
  } else {
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].target, "morvane::grpc");
    EXPECT_EQ(events[0].message, "API key missing or not ASCII");
    EXPECT_TRUE(events[0].fields.empty());  // the key never reaches a log event
  }

  InfoReport r = call_info(*client);
  ASSERT_TRUE(r.grpc_status.ok()) << status_text(r.status);
  auto auth = r.values("authorization");
  if (c.authorization) {
    EXPECT_EQ(auth, std::vector<std::string>{*c.authorization});
  } else {
    EXPECT_TRUE(auth.empty());
  }
  auto agent = r.values("user-agent");
  ASSERT_EQ(agent.size(), 1u);
  // Our user agent, a blank, then the library's own product token.
  EXPECT_EQ(agent[0].rfind(std::string(kUserAgent) + " ", 0), 0u) << agent[0];
  // With the default 30 s request timeout, the service must see between 20 and 30 ×
  // kTimeoutRounding seconds. The lower bound leaves room for start-up delay.
  ASSERT_TRUE(r.time_remaining.has_value()) << "no grpc-timeout on the request";
  EXPECT_GT(*r.time_remaining, 20.0);
  EXPECT_LE(*r.time_remaining, 30.0 * kTimeoutRounding);
}

// Accepted keys are printable ASCII, including an inner space and the empty string, which gives
// "Bearer " with its trailing blank. Any control character, DEL or non-ASCII byte suppresses the
// header entirely.
INSTANTIATE_TEST_SUITE_P(
    Keys, Authorization,
    ::testing::Combine(
        ::testing::Bool(),
        ::testing::Values(AuthCase{"plain", "k-123_ABC.xyz", "Bearer k-123_ABC.xyz"},
                          AuthCase{"inner_space", "a b", "Bearer a b"}, AuthCase{"empty", "", "Bearer "},
                          AuthCase{"missing", std::nullopt, std::nullopt},
                          AuthCase{"trailing_newline", "k-123\n", std::nullopt},
                          AuthCase{"carriage_return", "k\r", std::nullopt}, AuthCase{"tab", "k\tx", std::nullopt},
                          AuthCase{"nul", std::string("k\0x", 3), std::nullopt},
                          AuthCase{"del", "k\x7f", std::nullopt}, AuthCase{"non_ascii", "k\xc3\xa9", std::nullopt})),
    [](const ::testing::TestParamInfo<std::tuple<bool, AuthCase>>& info) {
      // Names come out as e.g. "tls_nul" or "plain_missing"; gtest needs each to be unique and
      // alphanumeric or underscore.
      return std::string(std::get<0>(info.param) ? "tls_" : "plain_") + std::get<1>(info.param).name;
    });

TEST(Requests, CallersAuthorizationIsReplaced) {
  auto client = connect(plain_endpoint(), "mine");
  InfoReport r = call_info(*client, std::nullopt, {{"authorization", "Bearer theirs"}});
  ASSERT_TRUE(r.grpc_status.ok()) << status_text(r.status);
  // Only the client's value arrives, so the caller's header was dropped, not merely joined by a
  // second one.
  EXPECT_EQ(r.values("authorization"), std::vector<std::string>{"Bearer mine"});
}

TEST(Requests, DeadlineIsTheEarlierOfCallAndRequestTimeout) {
  struct Case {
    uint64_t request_timeout;
    std::optional<int> call_seconds;
    std::optional<double> at_most;  // nullopt: no grpc-timeout at all
  };
  // Each row expects the earlier of the request timeout and the call deadline, e.g. 4 s against 60
  // s gives 4. Only the maximum timeout with no call deadline sends no grpc-timeout.
  const Case cases[] = {
      {30, std::nullopt, 30.0},
      {30, 5, 5.0},
      {4, 60, 4.0},
      {std::numeric_limits<uint64_t>::max(), 7, 7.0},
      {std::numeric_limits<uint64_t>::max(), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto client = connect(plain_endpoint(), "k", c.request_timeout);
    std::optional<Deadline> d;
    if (c.call_seconds) d = Clock::now() + seconds(*c.call_seconds);
    InfoReport r = call_info(*client, d);
    ASSERT_TRUE(r.grpc_status.ok()) << c.request_timeout << ": " << status_text(r.status);
    if (!c.at_most) {
      EXPECT_EQ(r.time_remaining, std::nullopt) << c.request_timeout;
      continue;
    }
    ASSERT_TRUE(r.time_remaining.has_value()) << c.request_timeout;
    EXPECT_LE(*r.time_remaining, *c.at_most * kTimeoutRounding) << c.request_timeout;
    // Three seconds of slack below at_most covers time spent before the service reads the header.
    EXPECT_GT(*r.time_remaining, *c.at_most - 3.0) << c.request_timeout;
  }
}

TEST(Requests, ZeroTimeoutFailsTheCallAsTimeoutExpired) {
  // A zero timeout makes the deadline `now`, so the call has expired before it is sent.
  auto client = connect(plain_endpoint(), "k", 0);
  InfoReport r = call_info(*client);
  // A passed client deadline is reported as Cancelled with "Timeout expired", and status_text
  // below fixes the exact rendering.
  EXPECT_EQ(r.status, (Status{StatusCode::Cancelled, "Timeout expired", {}}));
  EXPECT_EQ(status_text(r.status), "status: 'The operation was cancelled', self: \"Timeout expired\"");
}

TEST(Requests, PassedCallDeadlineFailsAsTimeoutExpired) {
  auto client = connect(plain_endpoint(), "k", 30);
  // Deadline::min must be handled as a passed deadline too, without overflowing when converted for
  // the library.
  for (Deadline d : {Deadline::min(), Clock::now() - seconds(1)}) {
    InfoReport r = call_info(*client, d);
    EXPECT_EQ(r.status, (Status{StatusCode::Cancelled, "Timeout expired", {}}));
  }
}

TEST(Requests, StalledPeerDoesNotHoldTheCallerPastTheTimeout) {
  auto client = connect(plain_endpoint(), "k", 1);
  // The script makes the service hold back its GetJobs answer, so only the client's 1 s deadline
  // can end the call.
  plain_standin().script(R"({"method": "GetJobs", "delay": 20})");
  ::grpc::ClientContext context;
  // No deadline is passed, so the request timeout alone sets it.
  prepare_context(*client, context, CallShape::Unary);
  WireMessage response;
  auto start = Clock::now();
  ::grpc::Status s = commander_stub(*client)->GetJobs(&context, v2::GetJobsRequest(), &response);
  auto took = Clock::now() - start;
  // At least 0.9 s shows the deadline was not cut short; under 5 s shows the call did not wait for
  // the stalled reply.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, seconds(5));
  EXPECT_EQ(status_from_grpc(s, context, CallShape::Unary), (Status{StatusCode::Cancelled, "Timeout expired", {}}));
}

TEST(Requests, ServiceStatusKeepsMessageAndMetadata) {
  auto client = connect(tls_endpoint(), "k");
  // Quotes in the details and in a trailing header value check that both are kept as sent and
  // escaped only when status_text renders them.
  tls_standin().script(R"({"method": "GetJobContext", "status": "NOT_FOUND", "details": "no job \"j1\"",
                           "trailing_metadata": [["x-detail", "a\"b"]]})");
  ::grpc::ClientContext context;
  prepare_context(*client, context, CallShape::Unary);
  v2::GetJobContextRequest request;
  request.add_job_ids("j1");
  WireMessage response;
  ::grpc::Status s = commander_stub(*client)->GetJobContext(&context, request, &response);
  Status ours = status_from_grpc(s, context, CallShape::Unary);
  EXPECT_EQ(ours.code, StatusCode::NotFound);
  EXPECT_EQ(ours.message, "no job \"j1\"");
  ASSERT_EQ(ours.metadata.size(), 1u);
  EXPECT_EQ(ours.metadata[0], std::make_pair(std::string("x-detail"), std::string("a\"b")));
  EXPECT_EQ(status_text(ours),
            "status: 'Some requested entity was not found', self: \"no job \\\"j1\\\"\", "
            "metadata: {\"x-detail\": \"a\\\"b\"}");
}

TEST(Requests, LibraryOutcomesMapToOurStatuses) {
  struct Case {
    ::grpc::Status in;
    CallShape shape;
    bool deadline_passed;
    Status out;
  };
  // Unary UNIMPLEMENTED with exactly this library message means no response arrived and becomes
  // Internal. Any other UNIMPLEMENTED message is kept. DEADLINE_EXCEEDED becomes Cancelled
  // "Timeout expired" only for a unary call whose own deadline has passed; otherwise the service's
  // code and text pass through.
  const Case cases[] = {
      {{::grpc::StatusCode::UNIMPLEMENTED, "No message returned for unary request"}, CallShape::Unary, false,
       {StatusCode::Internal, "Missing response message.", {}}},
      {{::grpc::StatusCode::UNIMPLEMENTED, "not here"}, CallShape::Unary, false,
       {StatusCode::Unimplemented, "not here", {}}},
      {{::grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"}, CallShape::Unary, true,
       {StatusCode::Cancelled, "Timeout expired", {}}},
      // The service's own DEADLINE_EXCEEDED before ours passed is passed on as it came.
      {{::grpc::StatusCode::DEADLINE_EXCEEDED, "server gave up"}, CallShape::Unary, false,
       {StatusCode::DeadlineExceeded, "server gave up", {}}},
      // A stream's deadline is the operation's; the caller judges it.
      {{::grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"}, CallShape::ServerStream, true,
       {StatusCode::DeadlineExceeded, "Deadline Exceeded", {}}},
      {::grpc::Status::OK, CallShape::Unary, true, {StatusCode::Ok, "", {}}},
  };
  for (const Case& c : cases) {
    ::grpc::ClientContext context;
    // status_from_grpc judges whether the deadline passed from this context, so each case sets it
    // either 1 s in the past or 60 s ahead.
    context.set_deadline(std::chrono::system_clock::now() + (c.deadline_passed ? seconds(-1) : seconds(60)));
    EXPECT_EQ(status_from_grpc(c.in, context, c.shape), c.out) << c.in.error_message();
  }
}

TEST(Requests, OneConnectionPerClientSharedByCopies) {
  auto a = connect(plain_endpoint(), "k");
  // Copying a CommanderClient shares its channel, so the copy's call must not open a new
  // connection.
  CommanderClient copy = *a;
  auto b = connect(plain_endpoint(), "k");
  // The count is read after both clients exist, which shows that building a client opens nothing,
  // in line with IsLazyAndAnUnreachableEndpointFailsOnlyTheCall.
  size_t before = plain_standin().grpc_connections();
  InfoReport a1 = call_info(*a), a2 = call_info(copy);
  ASSERT_TRUE(a1.grpc_status.ok() && a2.grpc_status.ok());
  EXPECT_EQ(plain_standin().grpc_connections(), before + 1);  // the copy used the same connection
  InfoReport b1 = call_info(*b);
  ASSERT_TRUE(b1.grpc_status.ok());
  EXPECT_EQ(plain_standin().grpc_connections(), before + 2);  // another Client has a connection of its own
}

TEST(Lifetime, ForkedChildDropsTheClientWithoutHanging) {
  // The parent has used the channel, so the library's threads run; a child that drops the last
  // reference must not wait for threads that did not follow it across the fork.
  auto client = connect(plain_endpoint(), "k");
  ASSERT_TRUE(call_info(*client).grpc_status.ok());
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // In the child, its own copy of the shared pointer is the only reference, so reset() releases
  // the client there. _exit then skips static destructors and atexit handlers, so only that
  // release is tested.
  if (pid == 0) {
    client.reset();
    _exit(0);
  }
  int status = 0;
  pid_t done = 0;
  // Polls without blocking every 50 ms, so a hung child fails the test instead of stalling it.
  for (int i = 0; i < 200 && done == 0; ++i) {  // up to 10 s
    done = waitpid(pid, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (done == 0) {
    // The hung child is killed and reaped so no process is left behind after the failure.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    FAIL() << "the child hung while releasing the client";
  }
  // status holds the child's wait status and is only meaningful once waitpid has returned the pid.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The parent's channel still serves.
  EXPECT_TRUE(call_info(*client).grpc_status.ok());
}

}  // namespace
}  // namespace morvane::jobs
