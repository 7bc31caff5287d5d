// The calling thread's interrupt check; see interrupt.h.
#include "util/interrupt.h"

namespace morvane::interrupt {
namespace {

// Per-thread state: the installed check, whether it has returned true in this scope, and how many
// Shields are up.
struct ThreadState {
  Check check = nullptr;
  bool fired = false;
  int shields = 0;
};

thread_local ThreadState t_state;

}  // namespace

// Keeps the outer scope's check and fired flag for the destructor, and starts this scope unfired.
Scope::Scope(Check check) : previous_check_(t_state.check), previous_fired_(t_state.fired) {
  t_state.check = check;
  t_state.fired = false;
}

Scope::~Scope() {
  t_state.check = previous_check_;
  t_state.fired = previous_fired_;
}

bool requested() {
  ThreadState& s = t_state;
  if (s.shields > 0 || s.check == nullptr) return false;
  // Once fired, the check never runs again; a Shield hides the flag without clearing it.
  if (!s.fired && s.check()) s.fired = true;
  return s.fired;
}

bool fired() { return t_state.fired; }

Shield::Shield() { ++t_state.shields; }
Shield::~Shield() { --t_state.shields; }

}  // namespace morvane::interrupt
