#include "flight/write_behind.h"

#include <utility>

#include "util/interrupt.h"

namespace morvane::flight {

WriteBehind::WriteBehind(size_t max_jobs, int64_t max_bytes)
    : max_jobs_(max_jobs), max_bytes_(max_bytes), polled_(Clock::now()), thread_([this] { run(); }) {}

WriteBehind::~WriteBehind() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    if (failed_.ok()) failed_ = arrow::Status::Cancelled("the writes are given up");
  }
  changed_.notify_all();
  thread_.join();
}

template <class Ready>
arrow::Status WriteBehind::wait(const Poll& poll, Ready ready) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (poll == nullptr) {
    changed_.wait(lock, ready);
    return failed_;
  }
  // The poll runs on a clock, not only when a wait is long: the waits of a pipeline that keeps
  // moving are all short, and it must still end at its deadline or an interrupt. A wait that is
  // ready at once costs one reading of the clock.
  while (true) {
    const Clock::time_point due = polled_ + interrupt::kPollInterval;
    const bool done = changed_.wait_until(lock, due, ready);
    const Clock::time_point now = Clock::now();
    if (done && now < due) return failed_;
    polled_ = now;
    lock.unlock();
    arrow::Status polled = poll();
    lock.lock();
    if (!polled.ok()) return polled;
    if (done) return failed_;
  }
}

arrow::Status WriteBehind::wait_for_room(const Poll& poll) {
  return wait(poll, [&] { return !failed_.ok() || jobs_ == 0 || (jobs_ < max_jobs_ && bytes_ < max_bytes_); });
}

void WriteBehind::push(int64_t bytes, Job job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_.push_back(Queued{bytes, std::move(job)});
    ++jobs_;
    bytes_ += bytes;
  }
  changed_.notify_all();
}

arrow::Status WriteBehind::finish(const Poll& poll) {
  return wait(poll, [&] { return jobs_ == 0; });
}

void WriteBehind::give_up() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (failed_.ok()) failed_ = arrow::Status::Cancelled("the writes are given up");
  changed_.notify_all();
  changed_.wait(lock, [&] { return jobs_ == 0; });
}

void WriteBehind::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] { return !queued_.empty() || closing_; });
    if (queued_.empty()) return;
    Queued next = std::move(queued_.front());
    queued_.pop_front();
    bool write = failed_.ok();
    lock.unlock();
    arrow::Status status = next.job(write);
    next.job = nullptr;  // what it holds goes before the job stops counting
    lock.lock();
    if (!status.ok() && failed_.ok()) failed_ = std::move(status);
    --jobs_;
    bytes_ -= next.bytes;
    changed_.notify_all();
  }
}

}  // namespace morvane::flight
