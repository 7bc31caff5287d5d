// The process-wide executor behind job-service and Flight calls: worker threads with a task queue.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace morvane {

// A multi-thread executor for background work (stream readers, timers, callbacks of the network
// libraries). Operations that Python calls run their procedure to completion on the calling thread
// and use the workers for what must progress meanwhile. Never shut down: it lives until exit.
class Runtime {
 public:
  // Starts `workers` threads (at least one). When a thread cannot be started, the ones already
  // running are stopped and joined before the std::system_error propagates, so a failed creation
  // leaves nothing behind and can simply be tried again.
  explicit Runtime(size_t workers);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Queues a task for a worker thread.
  void post(std::function<void()> task);

  size_t worker_count() const { return workers_.size(); }

  // Runs `procedure` to completion on the calling thread.
  template <class F>
  auto block_on(F&& procedure) -> decltype(procedure()) {
    return procedure();
  }

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  bool abandoned_ = false;  // set only by a constructor that failed; its workers then return
  std::vector<std::thread> workers_;
};

}  // namespace morvane
