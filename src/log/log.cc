// Process-wide sink for the core's log events.
#include "log/log.h"

#include <atomic>

#include "util/utf8.h"

namespace morvane::log {
namespace {
// Null until set_sink runs; atomic, so emit on any thread reads a whole pointer, and a null one
// drops the event.
std::atomic<Sink> g_sink{nullptr};
}

std::string quoted_value(std::string_view value) {
  // A value of at most kMaxQuotedChars bytes cannot hold more characters, so no decoding is
  // needed.
  if (value.size() <= kMaxQuotedChars) return std::string(value);
  size_t at = 0;
  for (size_t chars = 0; at < value.size() && chars < kMaxQuotedChars; ++chars) {
    uint32_t cp = 0;
    size_t n = decode_utf8(value, at, cp);
    // A zero length from decode_utf8 still steps one byte, so the loop always advances.
    at += n ? n : 1;
  }
  if (at >= value.size()) return std::string(value);
  std::string out(value.substr(0, at));
  out += "...";
  return out;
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
