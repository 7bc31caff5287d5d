// What the C++ tests of the job road share: one stand-in and one runtime per test program, and a
// job-service client of that stand-in.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "config/uri.h"
#include "jobs/commander.h"
#include "standin_process.h"
#include "util/runtime.h"

namespace morvane::testing {

// The plain stand-in, started on first use and kept for the life of the test program.
inline const Standin& standin() {
  static const Standin* s = new Standin(false);
  return *s;
}

// A two-worker runtime for the calls of the test program.
inline Runtime& runtime() {
  static Runtime* r = new Runtime(2);
  return *r;
}

// The configuration of a client of the stand-in with the key `api_key`.
inline config::ClientConfig standin_config(const std::string& api_key) {
  config::ClientConfig c;
  c.profile = "default";
  c.user_agent = "morvane-test/1.0";
  c.api_key = api_key;
  auto uri = config::parse_uri(standin().endpoint());
  if (!uri) throw std::runtime_error("stand-in endpoint does not parse");
  c.api_endpoint = std::move(*uri);
  return c;
}

// A job-service client of the stand-in.
inline std::shared_ptr<jobs::CommanderClient> commander_client(const std::string& api_key, uint64_t timeout = 30) {
  auto made = jobs::connect_commander(standin_config(api_key), timeout);
  if (!made) throw std::runtime_error(std::string(made.error().display()));
  return *made;
}

}  // namespace morvane::testing
