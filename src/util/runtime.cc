// Worker threads of the process-wide executor.
#include "util/runtime.h"

namespace morvane {

Runtime::Runtime(size_t workers) {
  if (workers == 0) workers = 1;
  workers_.reserve(workers);
  try {
    for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
  } catch (...) {
    // The threads that did start wait on members that are about to go away; a joinable thread
    // left in workers_ would also end the process in its destructor.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      abandoned_ = true;
    }
    ready_.notify_all();
    for (auto& t : workers_) t.join();
    throw;
  }
  // The runtime lives for the process; its threads are never joined.
  for (auto& t : workers_) t.detach();
}

void Runtime::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void Runtime::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [this] { return abandoned_ || !tasks_.empty(); });
      if (abandoned_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace morvane
