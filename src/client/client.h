// The client core: a Client built from plain options, owning the handles of both roads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "api/http_agent.h"
#include "api/lists.h"
#include "api/request.h"
#include "client/failure.h"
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

// Resolves the configuration (explicit file, else the named profile, else the environment), sets
// the user agent, applies the key and checks it, builds the HTTP agent, passes the fork guard and
// makes sure the shared runtime exists, then builds the job-service client. The first failure
// ends it; nothing waits for the network.
[[nodiscard]] Outcome<Client> build_client(
    const ClientOptions& options, const config::Environment& env = config::Environment::process());

// The timeout of a job-based call: `client_timeout` when given and not 0, else the client's own.
uint64_t effective_timeout(const Client& client, std::optional<uint64_t> client_timeout);

// The job road as an operation uses it: the job-service client and the shared runtime.
struct JobRoad {
  const jobs::CommanderClient& commander;
  Runtime& runtime;
};

// The one way to the job road: passes the fork guard (making the shared runtime on first need)
// before handing it out, so every job-road call of the core runs behind the guard. A refusal is
// Internal.
[[nodiscard]] Outcome<JobRoad> job_road(const Client& client);

// A REST operation of src/api (`op(request frame, agent, args...)`) on this client's road.
template <class Op, class... Args>
auto call_rest(const Client& client, Op op, Args&&... args) {
  return lift(op(client.rest, *client.agent, std::forward<Args>(args)...));
}

// A REST listing as a pager over this client's road, sharing its request frame and agent;
// `fetch_page` is the listing's page fetch (api::fetch_tags_page and its siblings).
template <class Item, class Query>
Outcome<Pager<Item, Failure>> list_rest(const Client& client, Query query, std::optional<uint64_t> limit,
                                        api::PageFetcher<Item, Query> fetch_page) {
  return Pager<Item, Failure>::start(
      limit, lift_fetch<Item>(api::page_fetch(client.rest, client.agent, std::move(query), fetch_page)));
}

// The request frame of the REST road, filled from a configuration.
api::RequestContext request_context(const config::ClientConfig& config);

}  // namespace morvane::client
