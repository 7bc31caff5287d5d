// One queue of armed timers, served by a task of the runtime while it is not empty.
#include "jobs/call_timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace morvane::jobs {
namespace {

struct TimerQueue {
  std::mutex mutex;
  std::condition_variable changed;
  // (when, id) -> action; the order is that of the times, ties broken by arming order.
  std::map<std::pair<Deadline, uint64_t>, std::function<void()>> armed;
  std::set<uint64_t> fired;  // ids whose action ran and whose owner has not disarmed yet
  uint64_t next_id = 1;
  bool serving = false;  // a task of the runtime is waiting for the earliest timer

  // The serving task: fires each timer when its time comes, and ends when none is armed. Actions
  // run under the lock, so that disarming waits for a running one.
  void serve() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!armed.empty()) {
      auto first = armed.begin();
      // A copy: the entry may be disarmed, and freed, while the lock is released in the wait.
      const Deadline when = first->first.first;
      if (Clock::now() < when) {
        changed.wait_until(lock, when);
        continue;
      }
      uint64_t id = first->first.second;
      std::function<void()> action = std::move(first->second);
      armed.erase(first);
      fired.insert(id);
      action();
    }
    serving = false;
  }
};

TimerQueue& queue() {
  static TimerQueue* q = new TimerQueue;  // lives for the process, like the runtime
  return *q;
}

}  // namespace

CallTimer::CallTimer(Runtime& runtime, Deadline when, std::function<void()> action) {
  TimerQueue& q = queue();
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    id_ = q.next_id++;
    q.armed.emplace(std::make_pair(when, id_), std::move(action));
    if (!q.serving) {
      q.serving = true;
      start = true;
    }
  }
  q.changed.notify_all();
  if (start) runtime.post([&q] { q.serve(); });
}

bool CallTimer::disarm() {
  if (disarmed_) return fired_;
  disarmed_ = true;
  TimerQueue& q = queue();
  std::lock_guard<std::mutex> lock(q.mutex);
  for (auto it = q.armed.begin(); it != q.armed.end(); ++it) {
    if (it->first.second == id_) {
      q.armed.erase(it);
      q.changed.notify_all();
      return fired_ = false;
    }
  }
  fired_ = q.fired.erase(id_) > 0;
  return fired_;
}

}  // namespace morvane::jobs
