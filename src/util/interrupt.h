// How a caller stops a call of the core while it waits: a check installed for the calling thread,
// which every wait of the core runs at least every kPollInterval.
//
// The core knows nothing of what the check looks at (the Python binding runs the interpreter's
// signal handlers in it). A wait that finds the check asking to stop cancels what it waits for and
// returns; the operation then ends as interrupted, after the clean-up it would also do at its
// deadline (cancelling its job), which runs shielded from the check.
#pragma once

#include <chrono>

namespace morvane::interrupt {

// The longest a wait of the core goes without running the check.
inline constexpr std::chrono::milliseconds kPollInterval{100};

// Returns true when the call must stop. Runs only on the thread that installed it, from the core's
// waits, never while the core holds a lock of its own.
using Check = bool (*)();

// Why an operation stopped early: its caller's check asked it to.
struct Interrupted {};

// Installs `check` for the calling thread while it lives. Scopes nest: the thread's previous check,
// and whether it had fired, come back when this one ends.
class Scope {
 public:
  explicit Scope(Check check);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  Check previous_check_;
  bool previous_fired_;
};

// Runs the thread's check (false when none is installed or a Shield is up). Once the check has
// returned true, every later call in the same scope returns true without running it again: the
// operation is stopping.
bool requested();

// Whether the check has fired in this thread's scope; does not run it.
bool fired();

// While one lives on the thread, requested() neither runs the check nor reports a stop, so that
// the clean-up of a stopped operation runs to its own end (it is bounded by its own timeout).
class Shield {
 public:
  Shield();
  ~Shield();
  Shield(const Shield&) = delete;
  Shield& operator=(const Shield&) = delete;
};

}  // namespace morvane::interrupt
