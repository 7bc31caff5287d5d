// Configuration loading: profiles file, environment and defaults into a ClientConfig.
#include "config/config.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "log/log.h"
#include "morvane/build_info.h"
#include "util/interrupt.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace morvane::config {
namespace {

// A profiles file is a few hundred bytes; the cap keeps a path such as /proc/self/fd/0 or a huge
// file from being read without end.
constexpr size_t kMaxFileSize = 16u << 20;

IoError os_error(int code) {
  IoErrorKind kind = IoErrorKind::Other;
  switch (code) {
    case ENOENT: kind = IoErrorKind::NotFound; break;
    case EACCES:
    case EPERM: kind = IoErrorKind::PermissionDenied; break;
    case EISDIR: kind = IoErrorKind::IsADirectory; break;
    case ENOTDIR: kind = IoErrorKind::NotADirectory; break;
    default: break;
  }
  return IoError{kind, code, std::strerror(code)};
}

// Reads a whole regular file. Other kinds of file are refused rather than read: a FIFO or a
// device could block or never end.
Expected<std::string, IoError> read_file(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos) {
    return unexpected(IoError{IoErrorKind::InvalidInput, 0, "file name contained an unexpected NUL byte"});
  }
  UniqueFd fd(::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unexpected(os_error(errno));
  if (S_ISDIR(st.st_mode)) return unexpected(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return unexpected(IoError{IoErrorKind::InvalidInput, 0, "not a regular file"});

  std::string data;
  if (st.st_size > 0) data.reserve(std::min(static_cast<size_t>(st.st_size), kMaxFileSize + 1));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(os_error(errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxFileSize) return unexpected(IoError{IoErrorKind::InvalidInput, 0, "file too large"});
  }
  return data;
}

std::optional<std::string> process_var(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string_view text(value);
  if (!is_utf8(text)) return std::nullopt;
  return std::string(text);
}

std::optional<std::filesystem::path> process_home() {
  // An empty HOME would put the file under the working directory; it counts as unset.
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home);
  long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size_hint > 0 ? static_cast<size_t>(size_hint) : 16384);
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
    return std::filesystem::path(found->pw_dir);
  }
}

yaml::Error structure_error(std::string message, const yaml::Node& at) {
  return yaml::Error{std::move(message), at.line, at.column};
}

// A reading stopped by the interrupt check.
yaml::Error interrupted() { return yaml::Error{"interrupted", 0, 0, true}; }

// The text of a field, copied: `check` counts the copy, which an alias may make of a long text.
Expected<std::optional<std::string>, yaml::Error> read_text_field(const yaml::Node& value,
                                                                  interrupt::WorkCheck& check) {
  if (value.is_null()) return std::optional<std::string>();
  if (check.stop_after(value.text.size())) return unexpected(interrupted());
  if (value.is_string()) return std::optional<std::string>(value.text);
  return unexpected(structure_error("invalid type: " + yaml::describe(value) + ", expected a string", value));
}

// Reads a profile. Names and values may repeat long texts through aliases (within the reader's
// bound on the text): `check` counts what is compared and copied, and stops the reading when it
// fires.
Expected<ConfigProfile, yaml::Error> read_profile(const yaml::Node& node, interrupt::WorkCheck& check) {
  if (!node.is_mapping()) {
    return unexpected(
        structure_error("invalid type: " + yaml::describe(node) + ", expected struct ConfigProfile", node));
  }
  ConfigProfile profile;
  // Every name given, known or not, once: a set, since a profile may hold up to the node bound of
  // them and a pass over the earlier names for each would take seconds that no check can stop. An
  // ordered one: the names are the file writer's, who could choose them to share one hash (std::hash
  // has a fixed, public seed) and so make a hash set such a pass.
  std::set<std::string_view> seen;
  for (const auto& [key, value] : node.entries) {
    // Keys that are not strings cannot name a field; they are ignored like unknown names.
    if (!key->is_string()) continue;
    std::string_view name = key->text;
    if (check.stop_after_lookup(name.size(), seen.size())) return unexpected(interrupted());
    if (!seen.insert(name).second) return unexpected(structure_error("duplicate field `" + key->text + "`", *key));
    std::optional<std::string>* field = nullptr;
    if (name == "active_branch") {
      field = &profile.active_branch;
    } else if (name == "api_endpoint") {
      field = &profile.api_endpoint;
    } else if (name == "api_key") {
      field = &profile.api_key;
    } else {
      continue;
    }
    auto text = read_text_field(*value, check);
    if (!text) return unexpected(std::move(text).error());
    *field = std::move(*text);
  }
  return profile;
}

Expected<Config, yaml::Error> read_config(const yaml::Node& root) {
  if (!root.is_mapping()) {
    return unexpected(structure_error("invalid type: " + yaml::describe(root) + ", expected struct Config", root));
  }
  const yaml::Node* profiles = nullptr;
  for (const auto& [key, value] : root.entries) {
    if (!key->is_string() || key->text != "profiles") continue;
    if (profiles) return unexpected(structure_error("duplicate field `profiles`", *key));
    profiles = value.get();
  }
  if (!profiles) return unexpected(yaml::Error{"missing field `profiles`", root.line, root.column});
  if (!profiles->is_mapping()) {
    return unexpected(structure_error("invalid type: " + yaml::describe(*profiles) + ", expected a map", *profiles));
  }
  Config config;
  interrupt::WorkCheck check;
  for (const auto& [key, value] : profiles->entries) {
    // A profile name is the key's text as written, whatever it would resolve to as a value
    // (a profile may be called 2024 or yes).
    if (!key->is_scalar()) {
      return unexpected(structure_error("invalid type: " + yaml::describe(*key) + ", expected a string", *key));
    }
    auto profile = read_profile(*value, check);
    if (!profile) return unexpected(std::move(profile).error());
    if (check.stop_after_insert(key->text.size(), config.profiles.size())) return unexpected(interrupted());
    config.profiles.insert_or_assign(key->text, std::move(*profile));
  }
  return config;
}

ClientConfig make_client_config(std::string profile, std::filesystem::path path, std::optional<std::string> api_key,
                                std::optional<std::string> active_branch, Uri endpoint) {
  ClientConfig c;
  c.profile = std::move(profile);
  c.user_agent = default_user_agent();
  c.config_path = std::move(path);
  c.api_key = std::move(api_key);
  c.active_branch = std::move(active_branch);
  c.api_endpoint = std::move(endpoint);
  return c;
}

}  // namespace

std::string IoError::display() const {
  if (os_error == 0) return message;
  return message + " (os error " + std::to_string(os_error) + ")";
}

const IoError* ConfigError::io_error() const {
  const auto* c = std::get_if<LoadFailed>(&case_);
  return c ? &c->error : nullptr;
}

const yaml::Error* ConfigError::yaml_error() const {
  const auto* c = std::get_if<Invalid>(&case_);
  return c ? &c->error : nullptr;
}

bool ConfigError::interrupted() const {
  const yaml::Error* error = yaml_error();
  return error && error->interrupted;
}

std::string ConfigError::display() const {
  switch (kind()) {
    case Kind::LoadFailed: return "Failed to load config file";
    case Kind::Invalid: return "Invalid configuration";
    case Kind::ProfileNotFound: return "Profile '" + std::get<ProfileNotFound>(case_).name + "' not found";
    case Kind::InvalidApiKey: return "API key contains invalid characters";
    case Kind::MissingApiKey: return "No API key found";
    case Kind::InvalidUri: return "Invalid URI";
  }
  return "Invalid configuration";
}

Expected<Ok, ConfigError> ClientConfig::check_api_key() const {
  if (!api_key) return unexpected(ConfigError::missing_api_key());
  for (char c : *api_key) {
    if (static_cast<unsigned char>(c) >= 0x80) return unexpected(ConfigError::invalid_api_key());
  }
  return Ok{};
}

const Environment& Environment::process() {
  static const Environment env{process_var, process_home};
  return env;
}

Expected<Config, ConfigError> parse_config(std::string_view text) {
  auto doc = yaml::parse_document(text, yaml::kUserFileLimits);
  if (!doc) return unexpected(ConfigError::invalid(std::move(doc).error()));
  auto config = read_config(**doc);
  if (!config) return unexpected(ConfigError::invalid(std::move(config).error()));
  return std::move(*config);
}

Expected<ConfigProfile, ConfigError> read_config_profile(const std::filesystem::path& path, std::string_view name) {
  auto text = read_file(path);
  if (!text) return unexpected(ConfigError::load_failed(std::move(text).error()));
  auto config = parse_config(*text);
  if (!config) return unexpected(std::move(config).error());
  auto found = config->profiles.find(name);
  if (found == config->profiles.end()) return unexpected(ConfigError::profile_not_found(std::string(name)));
  log::debug(kLogTarget, "loaded config file", {{"path", path.string()}});
  return std::move(found->second);
}

Expected<ClientConfig, ConfigError> load_config_from_file(const std::filesystem::path& path,
                                                          std::optional<std::string_view> name) {
  std::string profile_name(name.value_or(kDefaultProfile));
  auto profile = read_config_profile(path, profile_name);
  if (!profile) return unexpected(std::move(profile).error());
  auto endpoint = parse_uri(profile->api_endpoint.value_or(std::string(kDefaultEndpoint)));
  if (!endpoint) return unexpected(ConfigError::invalid_uri());
  return make_client_config(std::move(profile_name), path, std::move(profile->api_key),
                            std::move(profile->active_branch), std::move(*endpoint));
}

Expected<ClientConfig, ConfigError> load_config_for_profile(std::string_view name, const Environment& env) {
  std::optional<std::string> env_key = env.var(kApiKeyVar);
  std::optional<std::string> env_endpoint = env.var(kApiEndpointVar);

  std::optional<std::filesystem::path> home = env.home();
  if (!home) {
    return unexpected(ConfigError::load_failed(IoError{IoErrorKind::Other, 0, "No $HOME found for the current user"}));
  }
  std::filesystem::path path = default_config_path(*home);

  ConfigProfile profile;
  auto read = read_config_profile(path, name);
  if (read) {
    profile = std::move(*read);
  } else {
    const IoError* io = read.error().io_error();
    if (!io || io->kind != IoErrorKind::NotFound) return unexpected(std::move(read).error());
    log::debug(kLogTarget, "no config file found");
  }

  std::string endpoint_text = env_endpoint ? std::move(*env_endpoint)
                              : profile.api_endpoint ? std::move(*profile.api_endpoint)
                                                     : std::string(kDefaultEndpoint);
  auto endpoint = parse_uri(endpoint_text);
  if (!endpoint) return unexpected(ConfigError::invalid_uri());
  std::optional<std::string> api_key = env_key ? std::move(env_key) : std::move(profile.api_key);
  return make_client_config(std::string(name), std::move(path), std::move(api_key), std::move(profile.active_branch),
                            std::move(*endpoint));
}

Expected<ClientConfig, ConfigError> load_config_for_profile(std::string_view name) {
  return load_config_for_profile(name, Environment::process());
}

Expected<ClientConfig, ConfigError> load_config_from_env(const Environment& env) {
  std::optional<std::string> name = env.var(kProfileVar);
  return load_config_for_profile(name ? *name : std::string(kDefaultProfile), env);
}

Expected<ClientConfig, ConfigError> load_config_from_env() { return load_config_from_env(Environment::process()); }

ClientConfig with_user_agent(ClientConfig config, std::string_view client_name) {
  config.user_agent = std::string(client_name) + "/" + kBuildVersion;
  return config;
}

std::string default_user_agent() { return std::string("default/") + kBuildVersion; }

std::filesystem::path default_config_path(const std::filesystem::path& home) {
  std::filesystem::path dir = home / ".morvane";
  std::filesystem::path yaml = dir / "config.yaml";
  std::filesystem::path yml = dir / "config.yml";
  struct stat st {};
  if (::stat(yaml.c_str(), &st) == 0) return yaml;
  if (::stat(yml.c_str(), &st) == 0) return yml;
  return yaml;
}

}  // namespace morvane::config
