// The interrupt check: its scope rules, and every kind of wait of the core stopping when it fires
// (a REST request, also once it waits for its answer; a unary job call; the job wait, which then
// cancels its job shielded from the check) against servers that never answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "api/http_agent.h"
#include "jobs/calls.h"
#include "jobs/job_wait.h"
#include "jobs/stub.h"
#include "counting_check.h"
#include "job_test_support.h"
#include "loopback_http.h"
#include "util/interrupt.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using morvane::testing::Armed;
using morvane::testing::g_check_runs;

TEST(InterruptScope, FiresOnceAndStaysFiredUntilTheScopeEnds) {
  EXPECT_FALSE(interrupt::requested());  // nothing installed
  {
    Armed armed(3);
    EXPECT_FALSE(interrupt::requested());
    EXPECT_FALSE(interrupt::requested());
    EXPECT_FALSE(interrupt::fired());
    EXPECT_TRUE(interrupt::requested());
    EXPECT_TRUE(interrupt::fired());
    EXPECT_TRUE(interrupt::requested());
    EXPECT_EQ(g_check_runs, 3);  // once fired, the check is not run again
    {
      interrupt::Shield shield;
      EXPECT_FALSE(interrupt::requested());
      EXPECT_EQ(g_check_runs, 3);
    }
    EXPECT_TRUE(interrupt::requested());
    {
      interrupt::Scope inner([] { return false; });  // a nested call starts afresh
      EXPECT_FALSE(interrupt::requested());
      EXPECT_FALSE(interrupt::fired());
    }
    EXPECT_TRUE(interrupt::fired());
  }
  EXPECT_FALSE(interrupt::fired());
  EXPECT_FALSE(interrupt::requested());
}

// The waits below would last until the client's timeout of 30 s without the check (their servers
// stall longer): each must end, as interrupted, well before it.
constexpr uint64_t kTimeout = 30;
constexpr auto kBound = 20s;

TEST(InterruptedWaits, ARestRequestWhoseAnswerNeverComes) {
  testing::LoopbackServer server([](testing::Session& s, const testing::ReceivedRequest&) { s.stall(60s); });
  api::Request request;
  request.origin = server.origin();
  request.target = "/slow";
  auto agent = api::HttpAgent::create(kTimeout);
  Armed armed(3);
  auto start = Clock::now();
  auto sent = agent->send(request);
  EXPECT_LT(Clock::now() - start, kBound);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text, "interrupted");
  EXPECT_EQ(g_check_runs, 3);
}

// The wait for the answer runs the check too, not only the connection's set-up: the check turns
// true only once the server has received the whole request and held its answer for kHeldBefore
// (past the wake-ups of libcurl's own set-up timers), so a wait that ran it seconds apart would keep
// the call well past kAnswerBound.
std::atomic<int64_t> g_held_at{0};  // steady-clock ticks when the server began to hold; 0: not yet
constexpr auto kHeldBefore = 500ms;
constexpr auto kAnswerBound = 2s;
Clock::time_point held_at() { return Clock::time_point(Clock::duration(g_held_at.load())); }
bool held_check() { return g_held_at.load() != 0 && Clock::now() - held_at() >= kHeldBefore; }

TEST(InterruptedWaits, ARestRequestStopsWhileTheServerHoldsItsAnswer) {
  g_held_at = 0;
  testing::LoopbackServer server([](testing::Session& s, const testing::ReceivedRequest&) {
    g_held_at = Clock::now().time_since_epoch().count();
    s.stall(60s);
  });
  api::Request request;
  request.origin = server.origin();
  request.target = "/held";
  auto agent = api::HttpAgent::create(kTimeout);
  interrupt::Scope scope(&held_check);
  auto sent = agent->send(request);
  auto returned = Clock::now();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text, "interrupted");
  ASSERT_NE(g_held_at.load(), 0);
  EXPECT_LT(returned - held_at(), kAnswerBound);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(InterruptedWaits, AUnaryJobCallWhoseAnswerNeverComes) {
  testing::standin().script(R"({"method": "GetJobs", "response": {}, "delay": 60})");
  auto client = testing::commander_client("interrupt-key", kTimeout);
  Armed armed(3);
  auto start = Clock::now();
  auto reply = jobs::call_get_jobs(*client, jobs::v2::GetJobsRequest(), std::nullopt);
  EXPECT_LT(Clock::now() - start, kBound);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, jobs::StatusCode::Cancelled);
}

TEST(InterruptedWaits, TheJobWaitCancelsItsJobShieldedFromTheCheck) {
  testing::standin().script(R"({"method": "CancelJob", "response": {"status": 1}})");
  testing::standin().script_stream(
      R"({"method": "SubscribeLogs", "match": {"job_id": "j-interrupted"}, "events": [], "hold": true})");
  size_t cancels_before = testing::standin().calls("CancelJob").size();
  auto client = testing::commander_client("interrupt-key", kTimeout);
  Armed armed(3);
  auto start = Clock::now();
  auto waited = jobs::wait_for_job(*client, testing::runtime(), "j-interrupted", kTimeout, [](const auto&) {});
  EXPECT_LT(Clock::now() - start, kBound);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().interrupted);
  auto cancels = testing::standin().calls("CancelJob");
  ASSERT_EQ(cancels.size(), cancels_before + 1);
  EXPECT_EQ(cancels.back().find("request")->find("job")->find("job_id")->as_string(), "j-interrupted");
}

}  // namespace
}  // namespace morvane
