// Worker threads of the process-wide executor, started as the posted work needs them.
#include "util/runtime.h"

namespace morvane {

Runtime::Runtime(size_t max_workers) : max_workers_(max_workers == 0 ? 1 : max_workers) {
  std::lock_guard<std::mutex> lock(mutex_);
  start_worker();
}

Runtime::~Runtime() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : workers_) t.join();
}

void Runtime::start_worker() {
  workers_.reserve(workers_.size() + 1);  // so that a failure below leaves workers_ as it was
  workers_.emplace_back([this] { work(); });
  ++idle_;
}

void Runtime::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    if (tasks_.size() > idle_ && workers_.size() < max_workers_) {
      try {
        start_worker();
      } catch (...) {
        // The task stays queued for a worker that is already running.
      }
    }
  }
  ready_.notify_one();
}

size_t Runtime::worker_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return workers_.size();
}

size_t Runtime::idle_workers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_;
}

void Runtime::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    if (stopping_) return;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    --idle_;
    lock.unlock();
    task();
    task = nullptr;  // what the task holds goes before the worker counts as idle again
    lock.lock();
    ++idle_;
  }
}

}  // namespace morvane
