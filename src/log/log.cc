// Process-wide sink for the core's log events.
#include "log/log.h"

#include <atomic>

namespace morvane::log {
namespace {
std::atomic<Sink> g_sink{nullptr};
}

void set_sink(Sink sink) { g_sink.store(sink, std::memory_order_release); }

void emit(Event event) {
  Sink sink = g_sink.load(std::memory_order_acquire);
  if (!sink) return;
  sink(std::move(event));
}

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields) {
  emit(Event{level, std::string(target), std::move(message), std::move(fields)});
}

}  // namespace morvane::log
