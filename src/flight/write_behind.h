// Jobs done one after another, in the order given, by a thread of their own: a file is written
// while its caller makes what comes next.
#pragma once

#include <arrow/status.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace morvane::flight {

// Run by the waits on a clock, with no lock held: by the first wait that comes
// interrupt::kPollInterval or more after its last run, however short that wait, and again every
// kPollInterval while a wait lasts. A failure ends the wait with it (the caller's deadline or
// interrupt). Empty: the wait has no end but its own.
using Poll = std::function<arrow::Status()>;

// At most `max_jobs` jobs, and more than one only while they hold less than `max_bytes`, wait or
// run at once. The first failure stays: every later job still runs, told not to write (it may have
// to wait for work it holds), and push's wait and finish() return that failure.
class WriteBehind {
 public:
  // A job's `write` is false once an earlier job failed or the writes are given up.
  using Job = std::function<arrow::Status(bool write)>;

  WriteBehind(size_t max_jobs, int64_t max_bytes);
  // Gives up the writes, then the thread ends.
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Waits until one more job fits; the first failure, if any, or the failure of `poll`.
  arrow::Status wait_for_room(const Poll& poll = nullptr);
  // Queues a job that holds `bytes`; call it after wait_for_room() said there is room.
  void push(int64_t bytes, Job job);
  // Waits until every job queued is done; the first failure, or the failure of `poll` (the jobs
  // then go on: give_up() or the destructor ends them).
  arrow::Status finish(const Poll& poll = nullptr);
  // The jobs left run without writing; returns once none runs any more, so that what they use
  // (the file) may go. Only a job already inside a write is waited for.
  void give_up();

 private:
  struct Queued {
    int64_t bytes;
    Job job;
  };
  using Clock = std::chrono::steady_clock;
  void run();
  template <class Ready>
  arrow::Status wait(const Poll& poll, Ready ready);

  const size_t max_jobs_;
  const int64_t max_bytes_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Queued> queued_;
  size_t jobs_ = 0;    // queued or running
  int64_t bytes_ = 0;  // theirs
  bool closing_ = false;
  arrow::Status failed_;
  Clock::time_point polled_;  // when a wait last ran its poll (or the start)
  std::thread thread_;  // last: starts once the rest is made
};

}  // namespace morvane::flight
