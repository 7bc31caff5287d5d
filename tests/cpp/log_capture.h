// Log events captured for a test to look at.
#pragma once

#include <utility>
#include <vector>

#include "log/log.h"

namespace morvane::testing {

// The events emitted between start_log_capture() and stop_log_capture(), in order.
inline std::vector<log::Event>& captured_events() {
  static std::vector<log::Event> events;
  return events;
}

// Forgets the events captured so far and sends every later one to captured_events().
inline void start_log_capture() {
  captured_events().clear();
  log::set_sink([](log::Event&& e) { captured_events().push_back(std::move(e)); });
}

inline void stop_log_capture() { log::set_sink(nullptr); }

}  // namespace morvane::testing
