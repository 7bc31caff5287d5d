// The executor starts worker threads as posted work needs them, and runs concurrent tasks side by side.
#include "util/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace morvane {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until every started worker is back from its task.
void wait_until_all_idle(const Runtime& rt) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (rt.idle_workers() != rt.worker_count() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(rt.idle_workers(), rt.worker_count());
}

// Posts `n` tasks at once, each of which blocks until all of them have started; returns how many
// saw all the others start (all of them, when they ran side by side).
int post_tasks_that_wait_for_each_other(Runtime& rt, int n) {
  auto started = std::make_shared<std::atomic<int>>(0);
  std::vector<std::future<bool>> met;
  for (int i = 0; i < n; ++i) {
    auto promise = std::make_shared<std::promise<bool>>();
    met.push_back(promise->get_future());
    rt.post([started, promise, n] {
      started->fetch_add(1);
      auto end = std::chrono::steady_clock::now() + 10s;
      while (started->load() < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
      promise->set_value(started->load() == n);
    });
  }
  int all_met = 0;
  for (auto& f : met) all_met += f.get() ? 1 : 0;
  return all_met;
}

TEST(Runtime, StartsOneWorkerAndReusesItForTasksPostedOneAfterAnother) {
  Runtime rt(4);
  EXPECT_EQ(rt.max_workers(), 4u);
  EXPECT_EQ(rt.worker_count(), 1u);
  for (int i = 0; i < 20; ++i) {
    wait_until_all_idle(rt);
    std::promise<int> done;
    rt.post([&done, i] { done.set_value(i); });
    EXPECT_EQ(done.get_future().get(), i);
  }
  EXPECT_EQ(rt.worker_count(), 1u);
}

TEST(Runtime, ConcurrentBlockingTasksAllProgressOnWorkersStartedForThem) {
  Runtime rt(4);
  EXPECT_EQ(post_tasks_that_wait_for_each_other(rt, 2), 2);
  EXPECT_EQ(rt.worker_count(), 2u);
  // Idle workers take the next tasks; a third one starts only for a third concurrent task.
  wait_until_all_idle(rt);
  EXPECT_EQ(post_tasks_that_wait_for_each_other(rt, 2), 2);
  EXPECT_EQ(rt.worker_count(), 2u);
  wait_until_all_idle(rt);
  EXPECT_EQ(post_tasks_that_wait_for_each_other(rt, 3), 3);
  EXPECT_EQ(rt.worker_count(), 3u);
}

TEST(Runtime, AtTheMaximumAPostedTaskWaitsForAFreeWorker) {
  Runtime rt(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running{0};
  for (int i = 0; i < 2; ++i) {
    rt.post([released, &running] {
      running.fetch_add(1);
      released.wait();
    });
  }
  std::promise<void> third;
  rt.post([&third] { third.set_value(); });
  std::future<void> third_done = third.get_future();
  auto end = std::chrono::steady_clock::now() + 10s;
  while (running.load() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(running.load(), 2);
  EXPECT_EQ(rt.worker_count(), 2u);
  EXPECT_EQ(third_done.wait_for(20ms), std::future_status::timeout);  // both workers are held
  release.set_value();
  EXPECT_EQ(third_done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(rt.worker_count(), 2u);
}

TEST(Runtime, NoMaximumMeansOneWorker) {
  Runtime rt(0);
  EXPECT_EQ(rt.max_workers(), 1u);
  EXPECT_EQ(rt.worker_count(), 1u);
}

}  // namespace
}  // namespace morvane
