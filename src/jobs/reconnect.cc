// The step before every job-service call: a fresh connection attempt when the channel's last one failed.
//
// After a failed connection the library waits out a backoff (1 s, growing 1.6 times up to 120 s)
// before it tries again, and meanwhile fails every call at once without trying. Our calls must
// each try again instead, so a call that finds the channel in TRANSIENT_FAILURE drops the backoff,
// which starts an attempt at once, and waits for that attempt before it starts itself: the call
// then ends with the attempt's result, not the last one's.
//
// The wait cannot always see the attempt end. The library's pick-first policy holds a channel in
// TRANSIENT_FAILURE while it tries again and leaves it only for READY, so a failed attempt leaves
// no change of state to watch for. The wait therefore also ends after kAttemptWait, and a refused
// connection costs the call that long.
#include <grpc/support/time.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "jobs/channel.h"
#include "util/interrupt.h"

namespace morvane::jobs {
namespace {

// Long enough for a TCP and a TLS handshake with a distant service (two round trips); short
// enough that a call to a service which refuses connections still fails promptly.
constexpr std::chrono::milliseconds kAttemptWait{500};

// `left` from now on the library's monotonic clock; saturates instead of overflowing.
gpr_timespec monotonic_after(Clock::duration left) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_nanos(nanos, GPR_TIMESPAN));
}

// Watches the channel in slices of interrupt::kPollInterval, each a watch that the library ends
// by its deadline at the latest, so that nothing is left on the queue when the wait stops.
void await_fresh_attempt(::grpc::Channel& channel, std::optional<Deadline> bound) {
  grpc_connectivity_state state = channel.GetState(false);
  if (state != GRPC_CHANNEL_TRANSIENT_FAILURE) return;
  ::grpc::experimental::ChannelResetConnectionBackoff(&channel);
  Deadline until = Clock::now() + kAttemptWait;
  if (bound) until = std::min(until, *bound);
  ::grpc::CompletionQueue queue;
  for (;;) {
    // An interrupt only ends the wait: the call that follows finds the check fired and cancels
    // itself at once, as an interrupted call does.
    if (interrupt::requested()) break;
    Deadline now = Clock::now();
    if (now >= until) break;
    Clock::duration slice = std::min<Clock::duration>(until - now, interrupt::kPollInterval);
    channel.NotifyOnStateChange(state, monotonic_after(slice), &queue, nullptr);
    void* tag = nullptr;
    bool changed = false;
    if (!queue.Next(&tag, &changed)) break;
    if (!changed) continue;
    state = channel.GetState(false);
    // READY, or TRANSIENT_FAILURE again after a CONNECTING that showed: the attempt's result is
    // in. IDLE: the call itself will connect and wait for that attempt.
    if (state != GRPC_CHANNEL_CONNECTING) break;
  }
  queue.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (queue.Next(&tag, &ok)) {
  }
}

}  // namespace

CommanderStub& commander_stub(const CommanderClient& client, std::optional<Deadline> bound) {
  const CommanderClient::Impl& impl = client.impl();
  if (impl.channel) await_fresh_attempt(*impl.channel, bound);
  return *impl.stub;
}

}  // namespace morvane::jobs
