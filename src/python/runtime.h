// The shared runtime and the fork guard that precedes every use of it.
#pragma once

#include <sys/types.h>

#include "util/runtime.h"

namespace morvane::py {

// Records the first caller's process id, refuses (with a panic) to go on in a forked child, and
// creates the shared runtime on first need. Returns the runtime.
Runtime& require_same_process();

// The process id recorded by the first guard, or 0 when none ran yet.
pid_t runtime_pid();

}  // namespace morvane::py
