// The REST HTTP agent against a scripted loopback server: statuses, time limits, broken bodies,
// redirects, connection handling, fork and trust roots.
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/inotify.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "api/http_agent.h"
#include "loopback_http.h"

namespace morvane::api {
namespace {

using morvane::testing::http_response;
using morvane::testing::LoopbackServer;
using morvane::testing::ReceivedRequest;
using morvane::testing::Session;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Builds a request for the given loopback server with fixed user-agent and authorization headers.
// Content-type and content-length are added only for a non-empty body, so bodiless requests carry
// neither header; for example, body "{}" gets content-length "2". MethodsHeadersAndBodies checks
// exactly this rule on the wire.
Request make_request(const LoopbackServer& server, Method method, std::string target,
                     std::string body = "") {
  Request r;
  r.method = method;
  r.origin = server.origin();
  r.target = std::move(target);
  r.headers = {{"user-agent", "morvane-pysdk/test"}, {"authorization", "Bearer secret"}};
  if (!body.empty()) {
    r.headers.push_back({"content-type", "application/json"});
    r.headers.push_back({"content-length", std::to_string(body.size())});
  }
  r.body = std::move(body);
  return r;
}

// Returns the seconds elapsed on the steady clock since t, as a double, so the time-limit tests
// can bound a send from both sides.
double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Base fixture for every agent test that talks to a loopback server; RedirectRules does not use it
// because it calls the step function directly.
class HttpAgentTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. unsetenv changes the environment of the whole
  // process, so the agent finds no proxy variables when it is created later.
  static void SetUpTestSuite() {
    // Requests go to 127.0.0.1 directly whatever the environment says about proxies.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY",
                          "all_proxy"}) {
      ::unsetenv(v);
    }
  }
};

// ---- statuses and bodies -----------------------------------------------------------------------

struct StatusCase {
  // Status the server sends; the agent must hand it back unchanged rather than turn it into an
  // error.
  int status;
  std::string body;
};
// Lets gtest name each parameter by its status in test output instead of dumping the struct's
// bytes.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.status; }

class StatusPassThrough : public HttpAgentTest, public ::testing::WithParamInterface<StatusCase> {};

// Covers success, client and server errors, an empty 409 and a bodiless 304. Every one must come
// back as a value carrying the body, and an empty body_error means the body was read to its end.
TEST_P(StatusPassThrough, EveryStatusReturnsItsBody) {
  const StatusCase& c = GetParam();
  // The handler captures c by reference; GetParam's object lives for the whole test, so it
  // outlives the server.
  LoopbackServer server([&](Session& s, const ReceivedRequest&) {
    s.write(http_response(c.status, c.body, "content-type: application/json\r\n"));
  });
  // The number given to create is the time limit in seconds, as the one-second tests below show by
  // their timings.
  auto agent = HttpAgent::create(10);
  auto r = agent->send(make_request(server, Method::Get, "/catalog/v0/tags/v1"));
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->status, c.status);
  EXPECT_EQ(r->body, c.body);
  EXPECT_FALSE(r->body_error.has_value());
}

// The test names come from PrintTo, so a failure shows the status, such as 503.
INSTANTIATE_TEST_SUITE_P(
    Statuses, StatusPassThrough,
    ::testing::Values(StatusCase{200, R"({"data":{},"metadata":{}})"},
                      StatusCase{404, R"({"error":{"type":"TAG_NOT_FOUND"}})"},
                      StatusCase{409, ""}, StatusCase{500, "<html>oops</html>"},
                      StatusCase{503, "busy"}, StatusCase{304, ""}));

// Two chunks of 5 and 6 bytes, then the zero-length chunk that ends the body, must be joined into
// "hello world". The 502 status does not stop the body from being read.
TEST_F(HttpAgentTest, ChunkedBodyIsReadWhole) {
  LoopbackServer server([](Session& s, const ReceivedRequest&) {
    s.write("HTTP/1.1 502 Bad Gateway\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello\r\n"
            "6\r\n world\r\n0\r\n\r\n");
  });
  auto r = HttpAgent::create(10)->send(make_request(server, Method::Get, "/x"));
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(r->body, "hello world");
}

// ---- what goes on the wire ---------------------------------------------------------------------

TEST_F(HttpAgentTest, RequestTargetIsSentExactlyAsBuilt) {
  // The target holds dot segments, encoded dots and slash, raw UTF-8 bytes, characters usually
  // percent-encoded, a double slash and empty query parts. The server must receive it byte for
  // byte, with no normalising or encoding.
  const std::string target =
      "/catalog/v0/refs/a/../b/./c/%2E%2E/%2F/\xC3\xA9@h/\"{}|\\^[]~//?q=%2F&r=a+b&&s=..";
  LoopbackServer server([](Session& s, const ReceivedRequest&) { s.write(http_response(200, "")); });
  auto r = HttpAgent::create(10)->send(make_request(server, Method::Get, target));
  ASSERT_TRUE(r.has_value()) << r.error().text;
  // Exactly one request proves that nothing was retried or redirected before the target was
  // checked.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, target);
}

TEST_F(HttpAgentTest, MethodsHeadersAndBodies) {
  LoopbackServer server([](Session& s, const ReceivedRequest&) { s.write(http_response(200, "{}")); });
  auto agent = HttpAgent::create(10);
  // Over 1 MiB: libcurl would otherwise send "Expect: 100-continue" and wait for the answer.
  const std::string big((1 << 20) + 1000, 'x');
  ASSERT_TRUE(agent->send(make_request(server, Method::Post, "/p", "{\"a\":\"" + big + "\"}")));
  ASSERT_TRUE(agent->send(make_request(server, Method::Delete, "/d")));
  // A DELETE with a body is sent alongside the bodiless one, so both header rules are checked for
  // the same method.
  ASSERT_TRUE(agent->send(make_request(server, Method::Delete, "/db", "{}")));
  ASSERT_TRUE(agent->send(make_request(server, Method::Patch, "/t", R"({"tag_name":"v2"})")));
  ASSERT_TRUE(agent->send(make_request(server, Method::Get, "/g")));

  // requests() holds the recorded requests in arrival order; the sends are sequential, so index i
  // matches the i-th send.
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 5u);
  struct Want {
    const char* method;
    const char* target;
    std::string body;
  };
  std::vector<Want> want = {{"POST", "/p", "{\"a\":\"" + big + "\"}"},
                            {"DELETE", "/d", ""},
                            {"DELETE", "/db", "{}"},
                            {"PATCH", "/t", R"({"tag_name":"v2"})"},
                            {"GET", "/g", ""}};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].target);
    EXPECT_EQ(reqs[i].method, want[i].method);
    EXPECT_EQ(reqs[i].target, want[i].target);
    EXPECT_EQ(reqs[i].body, want[i].body);
    // header() gives null for an absent header, so the nullptr checks below mean the header was
    // not sent at all.
    EXPECT_EQ(*reqs[i].header("user-agent"), "morvane-pysdk/test");
    EXPECT_EQ(*reqs[i].header("authorization"), "Bearer secret");
    // Neither Expect nor Transfer-Encoding was sent: every body goes out with a fixed length and
    // without waiting for the server first.
    EXPECT_EQ(reqs[i].header("expect"), nullptr);
    EXPECT_EQ(reqs[i].header("transfer-encoding"), nullptr);
    if (want[i].body.empty()) {
      EXPECT_EQ(reqs[i].header("content-length"), nullptr);
      EXPECT_EQ(reqs[i].header("content-type"), nullptr);
    } else {
      EXPECT_EQ(*reqs[i].header("content-length"), std::to_string(want[i].body.size()));
      EXPECT_EQ(*reqs[i].header("content-type"), "application/json");
    }
  }
  // Sequential requests to one origin share one kept-alive connection.
  EXPECT_EQ(server.connections(), 1);
}

// The on_socket hook receives each new socket's descriptor, and the test reads TCP_NODELAY from it
// directly.
TEST_F(HttpAgentTest, SocketsHaveNoDelay) {
  LoopbackServer server([](Session& s, const ReceivedRequest&) { s.write(http_response(200, "")); });
  std::vector<int> nodelay;
  HttpAgentSettings settings;
  settings.timeout_seconds = 10;
  settings.on_socket = [&](int fd) {
    // Starts at -1 so that a getsockopt call that wrote nothing cannot pass as set.
    int v = -1;
    socklen_t len = sizeof v;
    ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len);
    nodelay.push_back(v);
  };
  ASSERT_TRUE(HttpAgent::create(settings)->send(make_request(server, Method::Get, "/")));
  // One request to a fresh server opens exactly one socket, so the hook ran once.
  ASSERT_EQ(nodelay.size(), 1u);
  EXPECT_EQ(nodelay[0], 1);
}

// ---- failures before and after the head --------------------------------------------------------

TEST_F(HttpAgentTest, ConnectionRefusedIsTransport) {
  // The server is destroyed at the end of the inner block, so nothing listens on its port
  // afterwards and the connect is refused.
  uint16_t port;
  {
    LoopbackServer gone([](Session&, const ReceivedRequest&) {});
    port = gone.port();
  }
  Request r;
  r.origin = "http://127.0.0.1:" + std::to_string(port);
  r.target = "/catalog/v0/tags";
  auto res = HttpAgent::create(10)->send(r);
  ASSERT_FALSE(res.has_value());
  // The fragment "onnect" matches the message whether it spells "Connect" or "connect".
  EXPECT_NE(res.error().text.find("onnect"), std::string::npos) << res.error().text;
}

TEST_F(HttpAgentTest, TimeLimitBeforeTheHeadIsTransport) {
  // The session answers nothing for 10 s, far past the one-second limit, so the limit fires before
  // any status line arrives.
  LoopbackServer server([](Session& s, const ReceivedRequest&) { s.stall(10s); });
  auto start = Clock::now();
  auto r = HttpAgent::create(1)->send(make_request(server, Method::Get, "/slow"));
  double took = seconds_since(start);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text.find("timed out"), std::string::npos) << r.error().text;
  // The limit must neither cut the send short nor overrun by much; the bounds allow for slow test
  // machines.
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 5.0);
}

// The head promises 100 bytes but only the 8 bytes of "{\"data\":" arrive. The agent must return
// the status and the partial body with a body_error instead of failing the whole send.
TEST_F(HttpAgentTest, TimeLimitWhileReadingTheBodyIsABodyError) {
  LoopbackServer server([](Session& s, const ReceivedRequest&) {
    s.write("HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n{\"data\":");
    s.stall(10s);
  });
  auto start = Clock::now();
  auto r = HttpAgent::create(1)->send(make_request(server, Method::Get, "/slow-body"));
  double took = seconds_since(start);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(r->body_error.has_value());
  EXPECT_NE(r->body_error->find("timed out"), std::string::npos) << *r->body_error;
  EXPECT_EQ(r->body, "{\"data\":");
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 5.0);
}

// 10 of the 100 announced bytes arrive before the server closes, so the status and partial body
// survive while body_error records the cut.
TEST_F(HttpAgentTest, ConnectionDroppedMidBodyIsABodyError) {
  LoopbackServer server([](Session& s, const ReceivedRequest&) {
    s.write("HTTP/1.1 404 Not Found\r\ncontent-length: 100\r\n\r\n0123456789");
    s.close();
  });
  auto agent = HttpAgent::create(10);
  auto r = agent->send(make_request(server, Method::Get, "/cut"));
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "0123456789");
  ASSERT_TRUE(r->body_error.has_value());
  EXPECT_FALSE(r->body_error->empty());
  // The broken connection is not reused.
  auto again = agent->send(make_request(server, Method::Get, "/cut"));
  ASSERT_TRUE(again.has_value());
  // Two connections: the second send could not reuse the broken one.
  EXPECT_EQ(server.connections(), 2);
}

// The close falls in the middle of a header line, so there is no complete head and the send fails
// as a whole.
TEST_F(HttpAgentTest, ConnectionClosedBeforeTheHeadIsTransport) {
  LoopbackServer server([](Session& s, const ReceivedRequest&) {
    s.write("HTTP/1.1 200 OK\r\ncontent-le");
    s.close();
  });
  auto r = HttpAgent::create(10)->send(make_request(server, Method::Get, "/cut-head"));
  EXPECT_FALSE(r.has_value());
}

// A zero limit fails before connecting. The sleep gives the server time to record a late
// connection, so a count of 0 is meaningful.
TEST_F(HttpAgentTest, ZeroTimeLimitSendsNothing) {
  LoopbackServer server([](Session& s, const ReceivedRequest&) { s.write(http_response(200, "")); });
  auto r = HttpAgent::create(0)->send(make_request(server, Method::Get, "/"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "Timeout was reached");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.connections(), 0);
}

// The limits range up to the largest uint64_t; each must act as a long limit, so the request still
// succeeds with body "ok".
TEST_F(HttpAgentTest, HugeTimeLimitsSaturate) {
  LoopbackServer server([](Session& s, const ReceivedRequest&) { s.write(http_response(200, "ok")); });
  for (uint64_t t : {uint64_t{4294967}, uint64_t{4294968}, uint64_t{1} << 40,
                     std::numeric_limits<uint64_t>::max()}) {
    SCOPED_TRACE(t);
    auto r = HttpAgent::create(t)->send(make_request(server, Method::Get, "/"));
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->body, "ok");
  }
}

// The head is the status line, the header lines and the blank line: at most 65536 bytes.
struct HeadCase {
  // Exact size of the head the server sends, from the status line through the blank line.
  size_t head_bytes;
  // Whether the agent must accept this head.
  bool fits;
};
void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.head_bytes; }

class ResponseHead : public HttpAgentTest, public ::testing::WithParamInterface<HeadCase> {};

TEST_P(ResponseHead, IsLimitedTo64KiB) {
  // "HTTP/1.1 200 Status\r\n", "content-length: 2\r\n", "x-filler: ...\r\n", "\r\n", then "ok"
  const size_t empty_head = http_response(200, "ok", "x-filler: \r\n").size() - 2;
  const size_t filler = GetParam().head_bytes - empty_head;
  LoopbackServer server([&](Session& s, const ReceivedRequest&) {
    s.write(http_response(200, "ok", "x-filler: " + std::string(filler, 'a') + "\r\n"));
  });
  auto r = HttpAgent::create(10)->send(make_request(server, Method::Get, "/"));
  if (GetParam().fits) {
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->body, "ok");
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "response head larger than 65536 bytes");
  }
}

// The cases straddle the limit: 65536 bytes fits exactly and 65537 fails.
INSTANTIATE_TEST_SUITE_P(Sizes, ResponseHead,
                         ::testing::Values(HeadCase{60 * 1024, true}, HeadCase{65536, true}, HeadCase{65537, false},
                                           HeadCase{70 * 1024, false}));

// ---- redirects ---------------------------------------------------------------------------------

TEST_F(HttpAgentTest, RedirectToAnotherPortDoesNotCarryAuthorization) {
  // `other` is declared first so that it outlives `endpoint`, whose handler reads other.origin()
  // by reference.
  LoopbackServer other([](Session& s, const ReceivedRequest&) { s.write(http_response(200, "other")); });
  LoopbackServer endpoint([&](Session& s, const ReceivedRequest&) {
    s.write(http_response(302, "", "location: " + other.origin() + "/moved?x=1\r\n"));
  });
  // The other server has another port, so it counts as another origin: authorization is dropped
  // while user-agent goes along.
  auto r = HttpAgent::create(10)->send(make_request(endpoint, Method::Get, "/catalog/v0/tags"));
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "other");
  auto got = other.requests();
  ASSERT_EQ(got.size(), 1u);
  // The query of the location is kept in the followed request's target.
  EXPECT_EQ(got[0].target, "/moved?x=1");
  EXPECT_EQ(got[0].header("authorization"), nullptr);
  EXPECT_EQ(*got[0].header("user-agent"), "morvane-pysdk/test");
}

TEST_F(HttpAgentTest, SameOriginRedirectsKeepAuthorizationAndFollowTheStatusRules) {
  // Chain: a POST to /dir/307 gets a 307, the follow-up gets a 303, and the third request gets 201
  // "done".
  LoopbackServer server([](Session& s, const ReceivedRequest& req) {
    if (req.target == "/dir/307") {
      s.write(http_response(307, "", "location: /dir/after-307\r\n"));
    } else if (req.target == "/dir/after-307") {
      // The relative location "after-303" resolves against "/dir/after-307" to "/dir/after-303".
      s.write(http_response(303, "", "location: after-303\r\n"));
    } else {
      s.write(http_response(201, "done"));
    }
  });
  auto r = HttpAgent::create(10)->send(make_request(server, Method::Post, "/dir/307", R"({"a":1})"));
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->status, 201);
  auto got = server.requests();
  ASSERT_EQ(got.size(), 3u);
  // 307 keeps method and body; 303 turns them into a bodiless GET.
  EXPECT_EQ(got[1].method, "POST");
  EXPECT_EQ(got[1].body, R"({"a":1})");
  EXPECT_EQ(*got[1].header("content-type"), "application/json");
  EXPECT_EQ(got[2].method, "GET");
  EXPECT_EQ(got[2].target, "/dir/after-303");  // resolved against the current target
  EXPECT_EQ(got[2].body, "");
  EXPECT_EQ(got[2].header("content-type"), nullptr);
  EXPECT_EQ(got[2].header("content-length"), nullptr);
  // All three hops stay on one origin, so every request still carries authorization.
  for (const auto& q : got) EXPECT_EQ(*q.header("authorization"), "Bearer secret");
}

// The handler reads the number after the slash, and /n redirects to /n+1 until n reaches 10. From
// /0 that is 10 redirects and 11 requests. From /-1 it would take 11 redirects, so the agent stops
// after /9 with 11 more requests, 22 in all.
TEST_F(HttpAgentTest, AtMostTenRedirects) {
  LoopbackServer server([](Session& s, const ReceivedRequest& req) {
    // For "/-1" the substring "-1" parses to -1, which starts the chain one step further back.
    int n = std::stoi(req.target.substr(1));
    if (n < 10) {
      s.write(http_response(301, "", "location: /" + std::to_string(n + 1) + "\r\n"));
    } else {
      s.write(http_response(200, "tenth"));
    }
  });
  auto agent = HttpAgent::create(10);
  auto ten = agent->send(make_request(server, Method::Get, "/0"));
  ASSERT_TRUE(ten.has_value()) << ten.error().text;
  EXPECT_EQ(ten->body, "tenth");
  EXPECT_EQ(server.requests().size(), 11u);

  auto eleven = agent->send(make_request(server, Method::Get, "/-1"));
  ASSERT_FALSE(eleven.has_value());
  EXPECT_EQ(eleven.error().text, "Number of redirects hit maximum amount");
  EXPECT_EQ(server.requests().size(), 22u);
}

// Requests start at about 0, 0.4 and 0.8 s, so the one-second limit ends the chain during the
// third hop at the latest.
TEST_F(HttpAgentTest, TimeLimitCoversTheWholeRedirectChain) {
  // Each hop takes 400 ms, well inside the limit on its own; the chain does not.
  LoopbackServer server([](Session& s, const ReceivedRequest& req) {
    s.stall(std::chrono::milliseconds(400));
    s.write(http_response(302, "", "location: " + req.target + "x\r\n"));
  });
  auto start = Clock::now();
  auto r = HttpAgent::create(1)->send(make_request(server, Method::Get, "/"));
  double took = seconds_since(start);
  ASSERT_FALSE(r.has_value());
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 2.0);
  EXPECT_LE(server.requests().size(), 3u);
}

// A 302 without a location header cannot be followed, so it is returned as the response, body
// included.
TEST_F(HttpAgentTest, RedirectWithoutLocationIsTheResponse) {
  LoopbackServer server([](Session& s, const ReceivedRequest&) { s.write(http_response(302, "x")); });
  auto r = HttpAgent::create(10)->send(make_request(server, Method::Get, "/"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->body, "x");
}

// kept_so_far says whether authorization was still being carried before this hop. followed says
// whether a step comes back. origin is the origin of the first request, against which
// authorization is judged.
struct RedirectCase {
  const char* name;
  uint16_t status;
  std::string location;
  std::string current;
  Method method;
  bool kept_so_far;
  bool followed;
  Method next_method;
  bool keeps_body;
  bool keeps_authorization;
  std::string origin = "https://api.example.com";
};
void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.name; }

class RedirectRules : public ::testing::TestWithParam<RedirectCase> {};

// next_redirect_step is called with the body "body", so keeps_body checks whether that body
// survives into the next step.
TEST_P(RedirectRules, NextStep) {
  const RedirectCase& c = GetParam();
  auto step = next_redirect_step(c.status, c.location, c.current, c.method, "body", c.origin,
                                 c.kept_so_far);
  ASSERT_EQ(step.has_value(), c.followed);
  if (!step) return;
  // The step's url is the location as given even when it differs only in case or by an explicit
  // default port, as in explicit_default_port.
  EXPECT_EQ(step->url, c.location);
  EXPECT_EQ(step->method, c.next_method);
  EXPECT_EQ(step->body, c.keeps_body ? "body" : "");
  EXPECT_EQ(step->keep_authorization, c.keeps_authorization);
}

// The current URL for most cases, on the same origin as the default `origin`.
const std::string kApi = "https://api.example.com/catalog/v0/x";

// The cases show that host case and an explicit default port don't change the origin. Another
// port, host or scheme drops authorization, and once dropped it stays dropped even on the way
// back. https to http and non-HTTP schemes are not followed, and neither is 300. 302 and 303 turn
// POST and DELETE into a bodiless GET, while 307 and 308 keep method and body.
INSTANTIATE_TEST_SUITE_P(
    Steps, RedirectRules,
    ::testing::Values(
        RedirectCase{"same_origin", 302, "https://api.example.com/y", kApi, Method::Get, true,
                     true, Method::Get, true, true},
        RedirectCase{"explicit_default_port", 302, "https://API.example.com:443/y", kApi,
                     Method::Get, true, true, Method::Get, true, true},
        RedirectCase{"other_port", 302, "https://api.example.com:8443/y", kApi, Method::Get, true,
                     true, Method::Get, true, false},
        RedirectCase{"other_host", 308, "https://evil.example.com/y", kApi, Method::Post, true,
                     true, Method::Post, true, false},
        RedirectCase{"https_to_http_not_followed", 301, "http://api.example.com/y", kApi,
                     Method::Get, true, false, Method::Get, false, false},
        RedirectCase{"http_to_https_other_scheme", 302, "https://api.example.com/y",
                     "http://api.example.com/x", Method::Get, true, true, Method::Get, true,
                     false, "http://api.example.com"},
        RedirectCase{"http_same_origin", 302, "http://api.example.com:80/y",
                     "http://api.example.com/x", Method::Get, true, true, Method::Get, true, true,
                     "http://api.example.com"},
        RedirectCase{"back_home_stays_dropped", 302, "https://api.example.com/y",
                     "https://other.example.com/x", Method::Get, false, true, Method::Get, true,
                     false},
        RedirectCase{"post_302_becomes_get", 302, "https://api.example.com/y", kApi, Method::Post,
                     true, true, Method::Get, false, true},
        RedirectCase{"delete_303_becomes_get", 303, "https://api.example.com/y", kApi,
                     Method::Delete, true, true, Method::Get, false, true},
        RedirectCase{"patch_307_kept", 307, "https://api.example.com/y", kApi, Method::Patch,
                     true, true, Method::Patch, true, true},
        RedirectCase{"not_a_redirect_status", 300, "https://api.example.com/y", kApi, Method::Get,
                     true, false, Method::Get, false, false},
        RedirectCase{"other_protocol", 302, "ftp://api.example.com/y", kApi, Method::Get, true,
                     false, Method::Get, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- connection pool ---------------------------------------------------------------------------

TEST_F(HttpAgentTest, AtMostThreeIdleConnectionsPerOrigin) {
  // Each answer is held for 300 ms, so five concurrent sends overlap and each needs its own
  // connection.
  LoopbackServer server([](Session& s, const ReceivedRequest&) {
    s.stall(300ms);
    s.write(http_response(200, ""));
  });
  auto agent = HttpAgent::create(10);
  auto burst = [&] {
    std::vector<std::thread> threads;
    for (int i = 0; i < 5; ++i) {
      threads.emplace_back([&] { EXPECT_TRUE(agent->send(make_request(server, Method::Get, "/"))); });
    }
    for (auto& t : threads) t.join();
  };
  burst();
  // Five connections after the first burst, one per overlapping send.
  EXPECT_EQ(server.connections(), 5);
  // Three connections stayed in the pool; the second burst needs two new ones.
  burst();
  // The pool kept three of the five, so the second burst adds two: 5 + 2 = 7.
  EXPECT_EQ(server.connections(), 7);
}

// ---- bounded and bodiless answers ---------------------------------------------------------------

TEST_F(HttpAgentTest, BodyAnnouncedBeyondTheCapFailsAndDropsTheConnection) {
  // calls counts the handler's invocations. The first answer announces 268435457 bytes, one more
  // than the limit in the expected error text.
  int calls = 0;
  LoopbackServer server([&](Session& s, const ReceivedRequest&) {
    if (calls++ == 0) {
      s.write("HTTP/1.1 200 OK\r\ncontent-length: 268435457\r\n\r\n{\"data\": ");
    } else {
      s.write(http_response(200, "ok"));
    }
  });
  auto agent = HttpAgent::create(10);
  auto big = agent->send(make_request(server, Method::Get, "/big"));
  // The announced length already exceeds the limit, so the whole send fails instead of returning a
  // body_error.
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().text, "response body larger than 268435456 bytes");
  auto next = agent->send(make_request(server, Method::Get, "/next"));
  ASSERT_TRUE(next.has_value()) << next.error().text;
  EXPECT_EQ(next->body, "ok");
  // Two connections: the oversized answer's connection was dropped rather than pooled.
  EXPECT_EQ(server.connections(), 2);
}

// The 204 and the 304 each leave their connection unusable, so requests 1 and 2 arrive on new
// ones. The 200 on the third keeps its connection for the fourth.
TEST_F(HttpAgentTest, NoConnectionIsReusedAfterABodilessStatus) {
  int calls = 0;
  LoopbackServer server([&](Session& s, const ReceivedRequest&) {
    int n = calls++;
    if (n == 0) s.write(http_response(204, ""));
    else if (n == 1) s.write(http_response(304, ""));
    else s.write(http_response(200, "ok"));
  });
  auto agent = HttpAgent::create(10);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(agent->send(make_request(server, Method::Get, "/")));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_NE(reqs[1].connection, reqs[0].connection);
  EXPECT_NE(reqs[2].connection, reqs[1].connection);
  EXPECT_EQ(reqs[3].connection, reqs[2].connection);  // a 200 keeps its connection
}

// ---- trust roots -------------------------------------------------------------------------------

class TrustRoots : public HttpAgentTest {
 protected:
  // Clears both certificate variables so each test starts from the system default. The folder name
  // carries the process id so concurrent test processes don't collide.
  void SetUp() override {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    dir_ = std::filesystem::temp_directory_path() /
           ("morvane-roots-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    std::filesystem::remove_all(dir_);
  }

  // The first `n` certificates of the system bundle, as PEM.
  static std::vector<std::string> system_certs(size_t n) {
    // If the bundle is missing, `all` stays empty and no certificate is found.
    std::ifstream in("/etc/ssl/certs/ca-certificates.crt");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    const std::string end = "-----END CERTIFICATE-----\n";
    size_t pos = 0;
    // Each pass takes one block from its BEGIN marker through the END line and its newline. It
    // stops early when no complete block is left, so fewer than n may come back.
    while (out.size() < n) {
      size_t b = all.find("-----BEGIN CERTIFICATE-----", pos);
      size_t e = all.find(end, b);
      if (b == std::string::npos || e == std::string::npos) break;
      out.push_back(all.substr(b, e + end.size() - b));
      pos = e;
    }
    return out;
  }

  static size_t count_certs(const std::string& pem) {
    size_t n = 0;
    // ++p steps past each match, so every BEGIN marker is counted once.
    for (size_t p = 0; (p = pem.find("-----BEGIN CERTIFICATE-----", p)) != std::string::npos; ++p) ++n;
    return n;
  }

  void write(const std::string& name, const std::string& text) {
    // Binary mode writes the text byte for byte.
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }

  std::filesystem::path dir_;
};

TEST_F(TrustRoots, SystemBundleWhenNothingIsSet) {
  // With neither variable set, no roots are loaded and the system bundle applies.
  EXPECT_FALSE(load_trust_roots_from_environment().has_value());
}

// The roots are read at the first https request, not when the agent is made nor for http.
TEST_F(TrustRoots, ReadOnlyForHttps) {
  auto certs = system_certs(1);
  write("lazy.pem", certs[0]);
  const std::string path = (dir_ / "lazy.pem").string();
  ::setenv("SSL_CERT_FILE", path.c_str(), 1);
  // Nonblocking, so opened() can drain pending IN_OPEN events and report whether the file was
  // opened since its last call.
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, path.c_str(), IN_OPEN), 0);
  auto opened = [&] {
    char buf[4096];
    bool any = false;
    while (::read(watch, buf, sizeof buf) > 0) any = true;
    return any;
  };

  LoopbackServer plain([](Session& s, const ReceivedRequest&) { s.write(http_response(200, "plain")); });
  auto agent = HttpAgent::create(10);
  auto r = agent->send(make_request(plain, Method::Get, "/"));
  ASSERT_TRUE(r.has_value()) << r.error().text;
  // A plain http request does not open the roots file.
  EXPECT_FALSE(opened());

  Request secure;
  secure.origin = "https://127.0.0.1:9";  // nothing listens: only the reading matters
  secure.target = "/";
  EXPECT_FALSE(agent->send(secure).has_value());
  // The https send fails to connect but has already read the file.
  EXPECT_TRUE(opened());
  EXPECT_FALSE(HttpAgent::create(10)->send(secure).has_value());
  EXPECT_FALSE(opened());  // read once for this set of sources, shared by every agent
  ::close(watch);
}

TEST_F(TrustRoots, CertFileSkipsBrokenCertificates) {
  auto certs = system_certs(2);
  ASSERT_EQ(certs.size(), 2u);
  // The middle block is not a valid certificate. Loading must skip it and keep the two around it.
  write("bundle.pem", certs[0] + "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n"
                                 "-----END CERTIFICATE-----\n" + certs[1]);
  ::setenv("SSL_CERT_FILE", (dir_ / "bundle.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", "/etc/ssl/certs", 1);  // the file wins
  auto roots = load_trust_roots_from_environment();
  ASSERT_TRUE(roots.has_value());
  // Two roots, not the system folder's contents, so the file was used and SSL_CERT_DIR ignored.
  EXPECT_EQ(count_certs(*roots), 2u);
}

// SSL_CERT_DIR is a colon-separated list. The missing folder is skipped, the text file yields
// nothing and the .crt file yields two roots: 1 + 2 = 3.
TEST_F(TrustRoots, CertDirReadsEveryFileOfEveryFolder) {
  auto certs = system_certs(3);
  ASSERT_EQ(certs.size(), 3u);
  std::filesystem::create_directories(dir_ / "a");
  std::filesystem::create_directories(dir_ / "b");
  write("a/one.pem", certs[0]);
  write("a/junk.txt", "nothing here");
  write("b/two-and-three.crt", certs[1] + certs[2]);
  ::setenv("SSL_CERT_DIR", ((dir_ / "a").string() + ":" + (dir_ / "missing").string() + ":" +
                            (dir_ / "b").string()).c_str(), 1);
  auto roots = load_trust_roots_from_environment();
  ASSERT_TRUE(roots.has_value());
  EXPECT_EQ(count_certs(*roots), 3u);
}

TEST_F(TrustRoots, NoReadableRootFailsHttpsWithoutConnecting) {
  ::setenv("SSL_CERT_FILE", (dir_ / "missing.pem").c_str(), 1);
  // A set but unreadable source gives an empty value, distinct from the unset case that gives no
  // value at all.
  auto roots = load_trust_roots_from_environment();
  ASSERT_TRUE(roots.has_value());
  EXPECT_TRUE(roots->empty());
  Request r;
  r.origin = "https://127.0.0.1:9";
  r.target = "/";
  // The empty root set makes the https send fail with this message before any connect to port 9.
  auto res = HttpAgent::create(10)->send(r);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().text, "no root certificate could be read from SSL_CERT_FILE or SSL_CERT_DIR");
}

// ---- TLS ---------------------------------------------------------------------------------------

// A self-signed certificate for 127.0.0.1, its PEM file and a server context that uses it.
class TlsIdentity {
 public:
  explicit TlsIdentity(const std::filesystem::path& pem_path) : pem_path_(pem_path) {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    // X509 versions count from 0, so 2 marks a version 3 certificate, which extensions require.
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 24 * 3600);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert_, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    // The certificate is both issuer and subject in the extension context, as it signs itself.
    X509V3_set_ctx(&v3, cert_, cert_, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(cert_, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert_, key_, EVP_sha256());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert_);
    SSL_CTX_use_PrivateKey(ctx_, key_);
    FILE* f = std::fopen(pem_path_.c_str(), "w");
    PEM_write_X509(f, cert_);
    std::fclose(f);
  }
  // Frees the context, certificate and key, and deletes the PEM file so no temporary root is left
  // behind.
  ~TlsIdentity() {
    SSL_CTX_free(ctx_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
    std::filesystem::remove(pem_path_);
  }
  SSL_CTX* server_context() const { return ctx_; }
  const std::filesystem::path& pem_path() const { return pem_path_; }

 private:
  std::filesystem::path pem_path_;
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
};

class TlsAgentTest : public HttpAgentTest {
 protected:
  // The identity is built in the constructor, so its PEM file exists before SetUp points
  // SSL_CERT_FILE at it.
  TlsAgentTest()
      : identity_(std::filesystem::temp_directory_path() /
                  ("morvane-tls-" + std::to_string(::getpid()) + ".pem")) {}
  void SetUp() override {
    ::unsetenv("SSL_CERT_DIR");
    ::setenv("SSL_CERT_FILE", identity_.pem_path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  TlsIdentity identity_;
};

// First the agent trusts the test certificate through SSL_CERT_FILE. A second agent, made after
// the variable is unset, falls back to the system bundle and refuses the same server with a
// certificate error.
TEST_F(TlsAgentTest, TrustsTheRootsOfSslCertFileOnly) {
  LoopbackServer server([](Session& s, const ReceivedRequest&) { s.write(http_response(200, "tls")); },
                        identity_.server_context());
  auto trusted = HttpAgent::create(10)->send(make_request(server, Method::Get, "/"));
  ASSERT_TRUE(trusted.has_value()) << trusted.error().text;
  EXPECT_EQ(trusted->body, "tls");

  ::unsetenv("SSL_CERT_FILE");  // the system bundle does not know our certificate
  auto untrusted = HttpAgent::create(10)->send(make_request(server, Method::Get, "/"));
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_NE(untrusted.error().text.find("certificate"), std::string::npos) << untrusted.error().text;
}

TEST_F(TlsAgentTest, AgentsShareTheRootsAndKeepTheirConnectionAcrossMethods) {
  // The server echoes the method and body, so each answer shows what it received.
  LoopbackServer server(
      [](Session& s, const ReceivedRequest& r) { s.write(http_response(200, r.method + " " + r.body)); },
      identity_.server_context());
  for (int agent_no = 0; agent_no < 2; ++agent_no) {
    auto agent = HttpAgent::create(10);
    for (Method m : {Method::Get, Method::Post, Method::Delete, Method::Patch, Method::Get}) {
      // Only POST and PATCH get the body "{}".
      Request req = make_request(server, m, "/x", m == Method::Post || m == Method::Patch ? "{}" : "");
      auto r = agent->send(req);
      ASSERT_TRUE(r.has_value()) << r.error().text;
      EXPECT_EQ(r->body, std::string(method_name(m)) + " " + req.body);
    }
  }
  // Two connections in total: each agent reused its one TLS connection for all five methods.
  EXPECT_EQ(server.connections(), 2);  // one per agent, kept alive across every request
}

// Leaving https for http is refused, so the 302 and its body come back and the plain server
// receives nothing.
TEST_F(TlsAgentTest, RedirectFromHttpsToHttpIsNotFollowed) {
  LoopbackServer plain([](Session& s, const ReceivedRequest&) { s.write(http_response(200, "plain")); });
  LoopbackServer secure(
      [&](Session& s, const ReceivedRequest&) {
        s.write(http_response(302, "moved", "location: " + plain.origin() + "/x\r\n"));
      },
      identity_.server_context());
  auto r = HttpAgent::create(10)->send(make_request(secure, Method::Get, "/catalog/v0/tags"));
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->body, "moved");
  EXPECT_TRUE(plain.requests().empty());
}

// ---- fork --------------------------------------------------------------------------------------

// A forked child opens its own connection and never touches the parent's (with TLS, shutting the
// parent's session down would send its close alert over the parent's socket).
class ForkedChild : public TlsAgentTest, public ::testing::WithParamInterface<bool> {};

// The parameter picks TLS with the test identity (true) or a plain server (false, null context).
TEST_P(ForkedChild, UsesItsOwnConnections) {
  LoopbackServer server([](Session& s, const ReceivedRequest&) { s.write(http_response(200, "ok")); },
                        GetParam() ? identity_.server_context() : nullptr);
  auto agent = HttpAgent::create(10);
  ASSERT_TRUE(agent->send(make_request(server, Method::Get, "/parent-1")));

  // The child sends only when asked, then destroys its copy of the agent and leaves through _exit,
  // which skips exit handlers and gtest teardown. The parent reads the child's exit code, or -1 if
  // the child did not exit normally.
  auto run_child = [&](bool send_first) {
    pid_t child = ::fork();
    if (child == 0) {
      bool ok = true;
      if (send_first) {
        auto r = agent->send(make_request(server, Method::Get, "/child"));
        ok = r.has_value() && r->body == "ok";
      }
      agent.reset();  // closes the child's own connection, and nothing of the parent's
      ::_exit(ok ? 0 : 1);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  // This child only destroys the inherited agent; the parent's connection must come through
  // untouched.
  EXPECT_EQ(run_child(false), 0);
  EXPECT_EQ(run_child(true), 0);

  ASSERT_TRUE(agent->send(make_request(server, Method::Get, "/parent-2")));
  auto reqs = server.requests();
  // Three requests: /parent-1, the second child's /child and /parent-2, since the first child sent
  // nothing.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].target, "/child");
  EXPECT_NE(reqs[1].connection, reqs[0].connection);
  // The parent's connection survived the children: same connection, nothing else arrived on it.
  EXPECT_EQ(reqs[2].connection, reqs[0].connection);
  // Two connections in all: the parent's and the one the second child opened.
  EXPECT_EQ(server.connections(), 2);
}

// Names the instances "tls" and "plain" after the parameter.
INSTANTIATE_TEST_SUITE_P(Transports, ForkedChild, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "tls" : "plain"); });

}  // namespace
}  // namespace morvane::api
