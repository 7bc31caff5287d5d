// Building the job-service client inside the shared runtime's context.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "config/config.h"
#include "grpc/commander.h"
#include "util/expected.h"
#include "util/runtime.h"

namespace morvane::py {

inline Expected<std::shared_ptr<grpcx::CommanderClient>, std::string> connect_commander(
    Runtime&, const config::ClientConfig& config, uint64_t timeout_seconds) {
  return grpcx::connect_commander(config, timeout_seconds);
}

}  // namespace morvane::py
