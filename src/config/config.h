// Client configuration: the YAML profiles file, the MORVANE_* environment variables and the
// built-in defaults, resolved into one ClientConfig.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/uri.h"
#include "yaml/yaml.h"
#include "util/expected.h"

namespace morvane::config {

inline constexpr std::string_view kDefaultEndpoint = "https://api.morvane.com";
inline constexpr std::string_view kDefaultProfile = "default";
inline constexpr const char kProfileVar[] = "MORVANE_PROFILE";
inline constexpr const char kApiKeyVar[] = "MORVANE_API_KEY";
inline constexpr const char kApiEndpointVar[] = "MORVANE_API_ENDPOINT";
inline constexpr std::string_view kLogTarget = "morvane::config";

// One named profile of the file; each field is absent when missing or null.
struct ConfigProfile {
  std::optional<std::string> active_branch;
  std::optional<std::string> api_endpoint;
  std::optional<std::string> api_key;

  bool operator==(const ConfigProfile&) const = default;
};

// The file: profiles in order of their names; of two profiles with one name the later is kept.
struct Config {
  std::map<std::string, ConfigProfile, std::less<>> profiles;
};

enum class IoErrorKind { NotFound, PermissionDenied, IsADirectory, NotADirectory, InvalidInput, Other };

// Why a file could not be read.
struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  int os_error = 0;  // errno, 0 when the failure did not come from the system
  std::string message;

  // The message, then " (os error N)" when it came from the system.
  std::string display() const;
};

class ConfigError {
 public:
  // Cases in their fixed order; the displayed texts are in display().
  enum class Kind { LoadFailed, Invalid, ProfileNotFound, InvalidApiKey, MissingApiKey, InvalidUri };

  struct LoadFailed {
    IoError error;
  };
  struct Invalid {
    yaml::Error error;
  };
  struct ProfileNotFound {
    std::string name;
  };
  struct InvalidApiKey {};
  struct MissingApiKey {};
  struct InvalidUri {};
  using Case = std::variant<LoadFailed, Invalid, ProfileNotFound, InvalidApiKey, MissingApiKey, InvalidUri>;

  ConfigError(Case c) : case_(std::move(c)) {}
  static ConfigError load_failed(IoError e) { return ConfigError(LoadFailed{std::move(e)}); }
  static ConfigError invalid(yaml::Error e) { return ConfigError(Invalid{std::move(e)}); }
  static ConfigError profile_not_found(std::string name) { return ConfigError(ProfileNotFound{std::move(name)}); }
  static ConfigError invalid_api_key() { return ConfigError(InvalidApiKey{}); }
  static ConfigError missing_api_key() { return ConfigError(MissingApiKey{}); }
  static ConfigError invalid_uri() { return ConfigError(InvalidUri{}); }

  Kind kind() const { return static_cast<Kind>(case_.index()); }
  const Case& get() const { return case_; }
  // The I/O error of LoadFailed, else nullptr.
  const IoError* io_error() const;
  // The YAML or structure error of Invalid, else nullptr.
  const yaml::Error* yaml_error() const;
  // Whether the calling thread's interrupt check stopped the reading of the file: an Invalid whose
  // YAML error says so.
  bool interrupted() const;

  // "Failed to load config file", "Invalid configuration", "Profile '{name}' not found",
  // "API key contains invalid characters", "No API key found", "Invalid URI". Never shows the
  // cause, the path or the offending value.
  std::string display() const;

 private:
  Case case_;
};

// The resolved settings of one client. A plain value: copying it copies everything (the copy a
// pager keeps is independent of the client's).
struct ClientConfig {
  std::string profile;
  std::string user_agent;
  std::filesystem::path config_path;
  std::optional<std::string> api_key;
  std::optional<std::string> active_branch;
  Uri api_endpoint;

  // MissingApiKey without a key, InvalidApiKey for a key holding a byte >= 0x80; any other key
  // passes (the empty key and keys with spaces or control characters too).
  Expected<Ok, ConfigError> check_api_key() const;
};

// Where the loaders look for the environment and the home directory; tests substitute their own.
struct Environment {
  // The variable's value; nullopt when unset or not valid UTF-8. An empty value is present.
  std::function<std::optional<std::string>(const char* name)> var;
  // The home directory: HOME when set and not empty, else the user's password-database entry.
  std::function<std::optional<std::filesystem::path>()> home;

  static const Environment& process();
};

// Reads the YAML text of a profiles file with the bounds of the files a user writes
// (yaml::kUserFileLimits), running the calling thread's interrupt check (util/interrupt.h) as it
// goes: while it parses, and after every MiB of names compared and texts copied as it reads the
// profiles (aliases may repeat long texts). Every failure is Invalid, a stop by the check too
// (interrupted()).
Expected<Config, ConfigError> parse_config(std::string_view text);

// Reads `path` and returns its profile `name` (exact match). LoadFailed when the file cannot be
// read (also when it does not exist), Invalid when its content is not a valid profiles file or
// the interrupt check stopped its reading (parse_config), ProfileNotFound when it lacks the name.
// Logs "loaded config file" (DEBUG, field `path`).
Expected<ConfigProfile, ConfigError> read_config_profile(const std::filesystem::path& path, std::string_view name);

// The explicit-file road: profile `name` (else "default") of `path`, which must exist; the
// endpoint is the profile's or the default. No environment variable is read.
Expected<ClientConfig, ConfigError> load_config_from_file(const std::filesystem::path& path,
                                                          std::optional<std::string_view> name);

// The default-file road: the default file under the home directory (a missing file means no
// profile fields), with MORVANE_API_KEY and MORVANE_API_ENDPOINT over the profile's values.
Expected<ClientConfig, ConfigError> load_config_for_profile(std::string_view name);
Expected<ClientConfig, ConfigError> load_config_for_profile(std::string_view name, const Environment& env);

// load_config_for_profile with MORVANE_PROFILE, else "default".
Expected<ClientConfig, ConfigError> load_config_from_env();
Expected<ClientConfig, ConfigError> load_config_from_env(const Environment& env);

// `config` with the user agent `client_name` "/" build version.
ClientConfig with_user_agent(ClientConfig config, std::string_view client_name);

// "default/" followed by the build version text.
std::string default_user_agent();

// home/.morvane/config.yaml if it exists, else home/.morvane/config.yml if that exists, else
// home/.morvane/config.yaml. "Exists" means its metadata can be read, links followed.
std::filesystem::path default_config_path(const std::filesystem::path& home);

}  // namespace morvane::config
