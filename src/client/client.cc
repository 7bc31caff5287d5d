// Building the client core, in the order of the construction steps.
#include "client/client.h"

#include <utility>

#include "util/try.h"

namespace morvane::client {
namespace {

// An explicit file wins and takes the optional profile with it; otherwise a profile is looked up
// through the environment, and with neither the environment alone gives the configuration.
Expected<config::ClientConfig, config::ConfigError> resolve(const ClientOptions& o, const config::Environment& env) {
  if (o.config_file_path) {
    std::optional<std::string_view> profile;
    if (o.profile) profile = *o.profile;
    return config::load_config_from_file(*o.config_file_path, profile);
  }
  if (o.profile) return config::load_config_for_profile(*o.profile, env);
  return config::load_config_from_env(env);
}

}  // namespace

api::RequestContext request_context(const config::ClientConfig& config) {
  return api::RequestContext{config.api_endpoint.scheme, config.api_endpoint.authority(), config.user_agent,
                             config.api_key};
}

Outcome<Client> build_client(const ClientOptions& options, const config::Environment& env) {
  MORVANE_ASSIGN_OR_RETURN(resolved, lift(resolve(options, env)));
  // The option key replaces the configured one before the check, so a key given only in the
  // options passes it.
  config::ClientConfig cfg = config::with_user_agent(std::move(resolved), options.client_name);
  if (options.api_key) cfg.api_key = *options.api_key;
  MORVANE_RETURN_IF_ERROR(lift(cfg.check_api_key()));

  Client client;
  client.client_timeout = options.client_timeout;
  client.agent = api::HttpAgent::create(client.client_timeout);
  // The fork guard runs before the job-service connection, so that connection is only made in a
  // process the guard accepts.
  MORVANE_RETURN_IF_ERROR(lift(require_same_process()));
  MORVANE_ASSIGN_OR_RETURN(commander, lift(jobs::connect_commander(cfg, client.client_timeout)));
  client.commander = std::move(commander);
  // The request frame is copied out of cfg before cfg is moved into the client.
  client.rest = request_context(cfg);
  client.config = std::move(cfg);
  return client;
}

Outcome<JobRoad> job_road(const Client& client) {
  MORVANE_ASSIGN_OR_RETURN(runtime, lift(require_same_process()));
  return JobRoad{*client.commander, *runtime};
}

uint64_t effective_timeout(const Client& client, std::optional<uint64_t> client_timeout) {
  // Example: none or 0 takes the client's timeout (30 by default); 45 stays 45.
  return client_timeout && *client_timeout != 0 ? *client_timeout : client.client_timeout;
}

}  // namespace morvane::client
