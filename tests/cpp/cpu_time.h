// The CPU time a piece of work takes the calling thread: what tests of how work grows hold one
// parse against another by, since neither other threads nor a busy machine move it much.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>

namespace morvane::testing {

// The CPU time of the calling thread that `body` takes, the least of three runs.
inline std::chrono::nanoseconds least_cpu_time(const std::function<void()>& body) {
  auto now = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  std::chrono::nanoseconds least = std::chrono::nanoseconds::max();
  for (int run = 0; run < 3; ++run) {
    const auto start = now();
    body();
    least = std::min(least, std::chrono::duration_cast<std::chrono::nanoseconds>(now() - start));
  }
  return least;
}

}  // namespace morvane::testing
