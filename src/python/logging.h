// Hands the core's structured log events to Python's logging module.
#pragma once

namespace morvane::py {

// Installs the sink for morvane::log. Events raised during a call of the library (see CallScope), or
// on a thread without the interpreter lock, are queued and handed over by flush_log_events; others
// go straight to logging.
void install_log_sink();

// Marks a call of the library on this thread: while one runs (it may hold a borrow), no logging
// handler may run on the thread, so its events wait in the queue.
class CallScope {
 public:
  CallScope();
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  // Whether this is the thread's outermost call.
  bool outermost() const { return outermost_; }

 private:
  bool outermost_;
};

// Hands queued events to logging; called by every entry point before it returns (needs the lock),
// once its borrows are given back.
void flush_log_events();

}  // namespace morvane::py
