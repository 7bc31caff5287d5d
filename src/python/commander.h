// Building the job-service client inside the shared runtime's context.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "config/config.h"
#include "jobs/commander.h"
#include "util/expected.h"
#include "util/runtime.h"

namespace morvane::py {

inline Expected<std::shared_ptr<jobs::CommanderClient>, jobs::ConnectError> connect_commander(
    Runtime&, const config::ClientConfig& config, uint64_t timeout_seconds) {
  return jobs::connect_commander(config, timeout_seconds);
}

}  // namespace morvane::py
