// The process-wide runtime and the fork guard that precedes every use of it.
#pragma once

#include <sys/types.h>

#include <string>
#include <variant>

#include "util/expected.h"
#include "util/runtime.h"

namespace morvane::client {

// The guard ran in a process other than the one that first passed it.
struct ForkDetected {
  pid_t current;
  pid_t owner;
  std::string message() const;
};

// The runtime could not be created (its first worker thread did not start); the next guard tries again.
struct RuntimeCreationFailed {
  std::string cause;
  std::string message() const;
};

using RuntimeFailure = std::variant<ForkDetected, RuntimeCreationFailed>;

std::string failure_message(const RuntimeFailure& failure);

// Records the first caller's process id, refuses to go on in a forked child, and creates the
// shared runtime on first need. The runtime lives until the process ends.
[[nodiscard]] Expected<Runtime*, RuntimeFailure> require_same_process();

// The process id recorded by the first guard, or 0 when none ran yet.
pid_t runtime_pid();

}  // namespace morvane::client
