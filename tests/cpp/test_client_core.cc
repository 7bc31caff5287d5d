// Building the client core from plain options: configuration, key rules, connection failure.
#include "client/client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

namespace morvane::client {
namespace {

// An environment with the given variables and a home directory without a configuration file.
config::Environment environment(std::map<std::string, std::string> vars = {}) {
  // One home directory under the system temp directory, shared by every call and created if
  // missing; the tests rely on it holding no configuration file.
  static const std::filesystem::path home = std::filesystem::temp_directory_path() / "morvane-client-core-home";
  std::filesystem::create_directories(home);
  // Variables are looked up only in `vars`, so the real process environment never reaches
  // build_client.
  return config::Environment{[vars](const char* name) -> std::optional<std::string> {
                               auto it = vars.find(name);
                               if (it == vars.end()) return std::nullopt;
                               return it->second;
                             },
                             [] { return std::optional<std::filesystem::path>(home); }};
}

TEST(ClientCore, BuiltFromAKeyAlone) {
  ClientOptions options;
  options.api_key = "k";
  options.client_timeout = 7;
  // Built from a key and a timeout alone, the client uses the default authority on port 443 and
  // hands the same timeout to the commander.
  auto built = build_client(options, environment());
  ASSERT_TRUE(built);
  EXPECT_EQ(built->config.api_key, "k");
  EXPECT_EQ(built->rest.authority, "api.morvane.com");
  EXPECT_EQ(built->rest.user_agent.rfind("morvane-pysdk/", 0), 0u);
  EXPECT_EQ(built->client_timeout, 7u);
  ASSERT_TRUE(built->agent && built->commander);
  EXPECT_EQ(built->commander->request_timeout_seconds(), 7u);
  EXPECT_EQ(built->commander->target(), "api.morvane.com:443");
}

TEST(ClientCore, KeyArgumentOverridesTheEnvironment) {
  ClientOptions options;
  options.api_key = "from-argument";
  auto built = build_client(options, environment({{"MORVANE_API_KEY", "from-env"}}));
  ASSERT_TRUE(built);
  EXPECT_EQ(built->rest.api_key, "from-argument");
}

TEST(ClientCore, ConfigurationFailuresStopBeforeAnythingIsBuilt) {
  struct Case {
    ClientOptions options;
    std::string display;
  };
  ClientOptions missing_file;
  missing_file.api_key = "k";
  missing_file.config_file_path = "/nonexistent/morvane/config.yml";
  ClientOptions no_key;
  ClientOptions non_ascii_key;
  non_ascii_key.api_key = "k\xc3\xa9";
  // Each of these fails as InvalidArgument with an exact message: a configuration file path that
  // does not exist, no key in either options or environment, and a key holding a non-ASCII byte.
  for (const Case& c : {Case{missing_file, "Failed to load config file"}, Case{no_key, "No API key found"},
                        Case{non_ascii_key, "API key contains invalid characters"}}) {
    auto built = build_client(c.options, environment());
    ASSERT_FALSE(built) << c.display;
    EXPECT_EQ(built.error().code, Failure::Code::InvalidArgument) << c.display;
    EXPECT_EQ(built.error().message, c.display);
  }
}

TEST(ClientCore, JobServiceConnectionFailureIsTyped) {
  ClientOptions options;
  options.api_key = "k";
  // The newline makes the user agent an invalid header value. The tests expect this to fail with
  // the Service code rather than InvalidArgument.
  options.client_name = "bad\nname";
  auto built = build_client(options, environment());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().code, Failure::Code::Service);
  EXPECT_EQ(built.error().message, "user agent is not a valid header value");
}

}  // namespace
}  // namespace morvane::client
