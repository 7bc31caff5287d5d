// How a caller stops a call of the core while it waits: a check installed for the calling thread,
// which every wait of the core runs at least every kPollInterval.
//
// The core knows nothing of what the check looks at (the Python binding runs the interpreter's
// signal handlers in it). A wait that finds the check asking to stop cancels what it waits for and
// returns; the operation then ends as interrupted, after the clean-up it would also do at its
// deadline (cancelling its job), which runs shielded from the check.
#pragma once

#include <chrono>
#include <cstddef>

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

// The check for a step that waits on nothing but copies or compares text, which may be long: it
// runs once every kBytesPerCheck bytes of such work counted in (once for a piece of work of many
// MiB, which memcpy or memcmp go through in milliseconds).
class WorkCheck {
 public:
  static constexpr size_t kBytesPerCheck = size_t{1} << 20;

  // Counts `bytes` more work; true when the step must stop: the check asked to, now or before.
  bool stop_after(size_t bytes) {
    if (stopped_) return true;
    unchecked_ += bytes;
    if (unchecked_ < kBytesPerCheck) return false;
    unchecked_ = 0;
    stopped_ = requested();
    return stopped_;
  }
  // Counts a lookup or insert of a key of `key_bytes` in an ordered table (std::map, std::set) of
  // `entries`: its tree compares the key with at most 2 log2(entries + 1) + 1 others, each
  // comparison reading at most the key's bytes.
  bool stop_after_lookup(size_t key_bytes, size_t entries) {
    size_t levels = 1;
    for (size_t n = entries + 1; n > 1; n >>= 1) levels += 2;
    return stop_after(key_bytes * levels);
  }
  // Counts an insert of a key of `key_bytes` that is copied into an ordered table of `entries`.
  bool stop_after_insert(size_t key_bytes, size_t entries) {
    return stop_after_lookup(key_bytes, entries) || stop_after(key_bytes);
  }
  bool stopped() const { return stopped_; }

 private:
  size_t unchecked_ = 0;
  bool stopped_ = false;
};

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
