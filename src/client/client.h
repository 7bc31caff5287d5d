// The client core: a Client built from plain options, owning the handles of both roads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "api/http_agent.h"
#include "api/request.h"
#include "client/shared_runtime.h"
#include "config/config.h"
#include "jobs/commander.h"
#include "util/expected.h"

namespace morvane::client {

// What the caller chose; absent values fall back to the environment and the configuration file.
struct ClientOptions {
  std::optional<std::string> profile;
  std::optional<std::string> api_key;  // replaces the configuration's key when given
  uint64_t client_timeout = 30;        // seconds, for every request of either road
  std::optional<std::string> config_file_path;
  std::string client_name = "morvane-pysdk";  // the user agent's first part
};

// A built client; nothing in it changes afterwards. The handles are shared with the pagers and
// results that outlive it.
struct Client {
  config::ClientConfig config;
  api::RequestContext rest;  // the REST request frame derived from `config`
  std::shared_ptr<api::HttpAgent> agent;
  std::shared_ptr<jobs::CommanderClient> commander;
  uint64_t client_timeout = 30;
};

// Why a client could not be built, by the step that failed.
using BuildFailure = std::variant<config::ConfigError, RuntimeFailure, jobs::ConnectError>;

// Resolves the configuration (explicit file, else the named profile, else the environment), sets
// the user agent, applies the key and checks it, builds the HTTP agent, passes the fork guard and
// makes sure the shared runtime exists, then builds the job-service client. The first failure
// ends it; nothing waits for the network.
[[nodiscard]] Expected<Client, BuildFailure> build_client(
    const ClientOptions& options, const config::Environment& env = config::Environment::process());

// The timeout of a job-based call: `client_timeout` when given and not 0, else the client's own.
uint64_t effective_timeout(const Client& client, std::optional<uint64_t> client_timeout);

// The request frame of the REST road, filled from a configuration.
api::RequestContext request_context(const config::ClientConfig& config);

}  // namespace morvane::client
