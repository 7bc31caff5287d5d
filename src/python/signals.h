// Signal handlers during a call: the core's waits run the interpreter's handlers, and an exception
// that one of them raises is kept until the call can raise it.
#pragma once

#include "python/error.h"
#include "util/interrupt.h"

namespace morvane::py {

// For the length of a library call on this thread (which holds the interpreter lock): the core's
// waits run the interpreter's signal handlers at least every interrupt::kPollInterval. A handler
// that raises stops the call; its exception is kept.
class SignalScope {
 public:
  SignalScope();

 private:
  interrupt::Scope scope_;
};

// Keeps the exception that is set (and clears it) as one a signal handler raised on this thread.
// An exception kept already becomes the context of the new one, as when an exception is raised
// while another is handled.
void keep_signal_exception();

// Sets the kept exception as the current one, replacing any that is set, and forgets it; false
// when none is kept.
bool raise_kept_signal_exception();

// The failure of a call that a signal handler stopped: the kept exception (taken), or
// KeyboardInterrupt when none is kept.
Error signal_exception();

}  // namespace morvane::py
