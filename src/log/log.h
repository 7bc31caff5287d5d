// Structured log events of the core; the Python layer installs the sink that hands them to logging.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane::log {

enum class Level { Error, Warn, Info, Debug, Trace };

struct Field {
  std::string key;
  std::string value;
};

struct Event {
  Level level;
  std::string target;  // "::"-separated module path, e.g. "morvane::config"
  std::string message;
  std::vector<Field> fields;
  // Raised inside a library callback, where running Python code (a logging handler) could wait on
  // the library's own locks: always queued and handed over when the Python call returns.
  bool deferred = false;
};

using Sink = void (*)(Event&&);

// Longest value, in characters, that an event's text or field quotes whole.
inline constexpr size_t kMaxQuotedChars = 1024;

// A value from outside (a server's answer, for example) as an event quotes it: its first
// kMaxQuotedChars characters followed by "..." when it is longer, else unchanged. A byte that is
// not part of valid UTF-8 counts as one character.
std::string quoted_value(std::string_view value);

// Installs the process-wide sink; events emitted before a sink exists are dropped.
void set_sink(Sink sink);

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields = {});
void emit(Event event);

inline void error(std::string_view target, std::string message, std::vector<Field> fields = {}) {
  emit(Level::Error, target, std::move(message), std::move(fields));
}
inline void warn(std::string_view target, std::string message, std::vector<Field> fields = {}) {
  emit(Level::Warn, target, std::move(message), std::move(fields));
}
inline void info(std::string_view target, std::string message, std::vector<Field> fields = {}) {
  emit(Level::Info, target, std::move(message), std::move(fields));
}
inline void debug(std::string_view target, std::string message, std::vector<Field> fields = {}) {
  emit(Level::Debug, target, std::move(message), std::move(fields));
}
inline void trace(std::string_view target, std::string message, std::vector<Field> fields = {}) {
  emit(Level::Trace, target, std::move(message), std::move(fields));
}

}  // namespace morvane::log
