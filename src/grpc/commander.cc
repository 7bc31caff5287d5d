// Job-service connection (channel construction comes with the job-service calls).
#include "grpc/commander.h"

namespace morvane::grpcx {

struct CommanderClient::Impl {};

Expected<std::shared_ptr<CommanderClient>, std::string> connect_commander(const config::ClientConfig&, uint64_t) {
  return std::make_shared<CommanderClient>(std::make_shared<CommanderClient::Impl>());
}

}  // namespace morvane::grpcx
