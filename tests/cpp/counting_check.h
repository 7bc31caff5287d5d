// The calling thread's interrupt check as tests hold it: one that counts its runs and asks to stop
// from a given run on.
#pragma once

#include <atomic>

#include "util/interrupt.h"

namespace morvane::testing {

// Runs of counting_check since the last Armed was made, and the run it fires at (0: never).
inline std::atomic<int> g_check_runs{0};
inline std::atomic<int> g_check_fires_at{0};

inline bool counting_check() {
  const int runs = ++g_check_runs;
  return g_check_fires_at > 0 && runs >= g_check_fires_at;
}

// Installs counting_check for the calling thread while it lives, firing at its `fire_at`-th run
// (never when 0).
struct Armed {
  explicit Armed(int fire_at) : scope(&counting_check) {
    g_check_runs = 0;
    g_check_fires_at = fire_at;
  }
  interrupt::Scope scope;
};

}  // namespace morvane::testing
