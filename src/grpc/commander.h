// The client of the job service V2CommanderService: one channel per Client, shared by copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "config/config.h"
#include "util/expected.h"

namespace morvane::grpcx {

class CommanderClient {
 public:
  struct Impl;
  explicit CommanderClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  Impl* impl() const { return impl_.get(); }

 private:
  std::shared_ptr<Impl> impl_;
};

// Builds the job-service client on one lazily connected channel to the configuration's endpoint,
// with its user agent, the authorization "Bearer <key>" when the key is usable, and `timeout` as
// the request timeout. Does not wait for the network. The failure is its display text.
Expected<std::shared_ptr<CommanderClient>, std::string> connect_commander(const config::ClientConfig& config,
                                                                         uint64_t timeout_seconds);

}  // namespace morvane::grpcx
