// Timers that cancel job-service calls which carry no deadline of their own (job submissions and
// cancellations), so that they are still bounded on the client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "jobs/commander.h"
#include "util/runtime.h"

namespace morvane::jobs {

// One armed timer. Its action runs at most once, on a worker of the runtime, when the time comes
// before the timer is disarmed; disarming (also by destruction) waits for a running action to end,
// so that the action may refer to what the owner of the timer holds.
class CallTimer {
 public:
  // Arms `action` for `when`. All timers of the process share one task on `runtime`, which runs
  // only while a timer is armed.
  CallTimer(Runtime& runtime, Deadline when, std::function<void()> action);
  CallTimer(const CallTimer&) = delete;
  CallTimer& operator=(const CallTimer&) = delete;
  ~CallTimer() { disarm(); }

  // Returns whether the action ran (or is running and has now finished).
  bool disarm();

 private:
  uint64_t id_ = 0;
  bool fired_ = false;
  bool disarmed_ = false;
};

}  // namespace morvane::jobs
