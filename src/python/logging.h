// Hands the core's structured log events to Python's logging module.
#pragma once

namespace morvane::py {

// Installs the sink for morvane::log. Events raised on a thread that holds the interpreter lock go
// straight to logging; others are queued and handed over by flush_log_events.
void install_log_sink();

// Hands queued events to logging; called by every entry point before it returns (needs the lock).
void flush_log_events();

}  // namespace morvane::py
