// The write-behind thread: jobs in order, the first failure kept, and waits that end when their
// poll fails.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "flight/write_behind.h"

namespace morvane::flight {
namespace {

// Two failing jobs: the first failure is the one every wait returns, and each job after it is told
// not to write (the second one's own failure is not reported in its place).
TEST(WriteBehind, TheFirstFailureIsKeptAndLaterJobsDoNotWrite) {
  WriteBehind behind(8, 1 << 20);
  std::vector<std::string> ran;  // read only after finish()
  std::vector<bool> told_to_write;
  auto job = [&](std::string name, arrow::Status outcome) {
    return [&, name, outcome](bool write) {
      ran.push_back(name);
      told_to_write.push_back(write);
      return outcome;
    };
  };
  ASSERT_TRUE(behind.wait_for_room().ok());
  behind.push(1, job("ok", arrow::Status::OK()));
  behind.push(1, job("first", arrow::Status::IOError("first failure")));
  behind.push(1, job("second", arrow::Status::IOError("second failure")));
  behind.push(1, job("after", arrow::Status::OK()));
  arrow::Status finished = behind.finish();
  EXPECT_EQ(finished.message(), "first failure");
  EXPECT_EQ(ran, (std::vector<std::string>{"ok", "first", "second", "after"}));
  EXPECT_EQ(told_to_write, (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(behind.wait_for_room().message(), "first failure");
  EXPECT_EQ(behind.finish().message(), "first failure");
}

// A wait for a job that does not end returns the failure of its poll; give_up() then lets the
// job end and tells the queued ones not to write.
TEST(WriteBehind, AWaitEndsWhenItsPollFails) {
  WriteBehind behind(1, 1 << 20);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> writes{0};
  behind.push(1, [released](bool) {
    released.wait();
    return arrow::Status::OK();
  });
  behind.push(1, [&writes](bool write) {
    writes += write ? 1 : 0;
    return arrow::Status::OK();
  });
  int polls = 0;
  auto poll = [&polls] { return ++polls < 3 ? arrow::Status::OK() : arrow::Status::Cancelled("stop"); };
  EXPECT_EQ(behind.wait_for_room(poll).message(), "stop");
  polls = 0;
  EXPECT_EQ(behind.finish(poll).message(), "stop");
  std::thread giving_up([&behind] { behind.give_up(); });
  // There is no room until the writes are given up: then the wait returns at once.
  EXPECT_EQ(behind.wait_for_room().message(), "the writes are given up");
  release.set_value();
  giving_up.join();
  EXPECT_EQ(writes.load(), 0);
  EXPECT_FALSE(behind.finish().ok());
}

// Waits that never have to wait long still run their poll on a clock: a pipeline whose jobs keep
// ending quickly still stops at a deadline or an interrupt. (The loop's own bound only keeps a
// wait that never polls from running forever.)
TEST(WriteBehind, WaitsThatKeepGoingStillPoll) {
  using Wait = std::function<arrow::Status(WriteBehind&, const Poll&)>;
  const std::vector<std::pair<std::string, Wait>> waits = {
      {"wait_for_room", [](WriteBehind& behind, const Poll& poll) { return behind.wait_for_room(poll); }},
      {"finish", [](WriteBehind& behind, const Poll& poll) { return behind.finish(poll); }},
  };
  for (const auto& [name, wait] : waits) {
    SCOPED_TRACE(name);
    WriteBehind behind(2, 1 << 20);
    auto poll = [] { return arrow::Status::Cancelled("stop"); };
    auto give_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    arrow::Status status;
    int64_t jobs = 0;
    while (status.ok() && std::chrono::steady_clock::now() < give_up_at) {
      behind.push(1, [](bool) { return arrow::Status::OK(); });
      ++jobs;
      status = wait(behind, poll);
    }
    EXPECT_EQ(status.message(), "stop") << "after " << jobs << " jobs";
  }
}

}  // namespace
}  // namespace morvane::flight
