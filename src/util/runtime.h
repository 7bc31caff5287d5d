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
// and use the workers for what must progress meanwhile. Threads start as work needs them: one at
// creation, and another whenever a task is posted while every started worker is busy, up to the
// maximum; a started worker stays for later tasks. The shared runtime is never shut down.
class Runtime {
 public:
  // Starts the first worker thread; `max_workers` (at least one) bounds how many may run. When
  // the thread cannot be started the std::system_error propagates and nothing is left behind, so
  // a failed creation can simply be tried again.
  explicit Runtime(size_t max_workers);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Lets each worker finish its running task, drops the queued ones and joins the threads.
  ~Runtime();

  // Queues a task for a worker thread, starting one when none is idle and the maximum allows it.
  // When no further thread can be started the task waits for the next worker that becomes free.
  void post(std::function<void()> task);

  size_t max_workers() const { return max_workers_; }
  // Threads started so far, and those of them not running a task.
  size_t worker_count() const;
  size_t idle_workers() const;

 private:
  void start_worker();  // with mutex_ held
  void work();

  const size_t max_workers_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  size_t idle_ = 0;  // started workers that run no task (a thread counts as idle from its start)
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace morvane
