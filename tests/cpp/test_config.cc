// Configuration: profiles file, environment precedence, default file, errors, endpoint URIs.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "client/failure.h"
#include "config/config.h"
#include "config/uri.h"
#include "yaml/yaml.h"
#include "log/log.h"
#include "aliased_text.h"
#include "counting_check.h"
#include "cpu_time.h"
#include "log_capture.h"
#include "morvane/build_info.h"
#include "same_hash_names.h"
#include "util/interrupt.h"

namespace morvane::config {
namespace {

using morvane::testing::anchors_and_aliases;
using morvane::testing::Armed;
using morvane::testing::at_the_text_bound;
using morvane::testing::expanded_text_bytes;
using morvane::testing::repeated;
using morvane::testing::two_long_names;
using morvane::testing::without_aliases;
using morvane::testing::text_budget;
using morvane::testing::captured_events;
using morvane::testing::g_check_runs;
using morvane::testing::kAnchorCharacters;
using morvane::testing::least_cpu_time;
using morvane::testing::names_sharing_one_hash;
using morvane::testing::random_names;
using morvane::testing::std_hash_is_libstdcxx;
using morvane::testing::start_log_capture;
using morvane::testing::stop_log_capture;

namespace fs = std::filesystem;

const char* const kVars[] = {"HOME", kProfileVar, kApiKeyVar, kApiEndpointVar};

// Runs each test with a fresh temporary HOME and none of the MORVANE_* variables set; restores
// the process environment afterwards.
class ConfigEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVars) {
      const char* v = std::getenv(name);
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
    char tmpl[] = "/tmp/morvane-config-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv(kProfileVar);
    ::unsetenv(kApiKeyVar);
    ::unsetenv(kApiEndpointVar);
    start_log_capture();
  }

  void TearDown() override {
    stop_log_capture();
    for (size_t i = 0; i < std::size(kVars); ++i) {
      if (saved_[i]) {
        ::setenv(kVars[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(kVars[i]);
      }
    }
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  fs::path write(const fs::path& rel, std::string_view text) {
    fs::path p = home_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  fs::path write_default(std::string_view text) { return write(".morvane/config.yaml", text); }

  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  size_t count_events(std::string_view message) const {
    size_t n = 0;
    for (const auto& e : captured_events()) n += e.message == message;
    return n;
  }

  fs::path home_;
  std::vector<std::optional<std::string>> saved_;
};

constexpr const char kProfiles[] = R"(
profiles:
  default:
    api_key: file-default-key
    api_endpoint: https://default.example.com/api
    active_branch: main
  dev:
    api_key: file-dev-key
    api_endpoint: http://localhost:8080
  nokey:
    active_branch: feature
)";

constexpr std::string_view kDefaultEndpointText = "https://api.morvane.com";

// ---- precedence of the default-file road ----

struct PrecedenceCase {
  const char* label;
  bool with_file;
  std::optional<std::string> profile_arg;  // load_config_for_profile(arg), else load_config_from_env()
  std::optional<std::string> env_profile;
  std::optional<std::string> env_key;
  std::optional<std::string> env_endpoint;
  // Expected result: an error text, or the resolved fields.
  const char* error = nullptr;
  const char* profile = nullptr;
  std::optional<std::string> key = std::nullopt;
  const char* endpoint = nullptr;
  std::optional<std::string> branch = std::nullopt;
};

void PrintTo(const PrecedenceCase& c, std::ostream* os) { *os << c.label; }

class PrecedenceTest : public ConfigEnv, public ::testing::WithParamInterface<PrecedenceCase> {};

TEST_P(PrecedenceTest, Resolves) {
  const PrecedenceCase& c = GetParam();
  if (c.with_file) write_default(kProfiles);
  set(kProfileVar, c.env_profile);
  set(kApiKeyVar, c.env_key);
  set(kApiEndpointVar, c.env_endpoint);
  auto config = c.profile_arg ? load_config_for_profile(*c.profile_arg) : load_config_from_env();
  if (c.error) {
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().display(), c.error);
    return;
  }
  ASSERT_TRUE(config.has_value()) << config.error().display();
  EXPECT_EQ(config->profile, c.profile);
  EXPECT_EQ(config->api_key, c.key);
  EXPECT_EQ(config->api_endpoint.text, c.endpoint);
  EXPECT_EQ(config->active_branch, c.branch);
  EXPECT_EQ(config->config_path, home_ / ".morvane/config.yaml");
  EXPECT_EQ(config->user_agent, std::string("default/") + kBuildVersion);
}

const std::nullopt_t none = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Table, PrecedenceTest,
    ::testing::Values(
        PrecedenceCase{"nothing", false, none, none, none, none, nullptr, "default", none, "https://api.morvane.com", none},
        PrecedenceCase{"file_default", true, none, none, none, none, nullptr, "default", "file-default-key",
                       "https://default.example.com/api", "main"},
        PrecedenceCase{"env_profile", true, none, "dev", none, none, nullptr, "dev", "file-dev-key",
                       "http://localhost:8080", none},
        PrecedenceCase{"argument_beats_env_profile", true, "dev", "default", none, none, nullptr, "dev",
                       "file-dev-key", "http://localhost:8080", none},
        PrecedenceCase{"env_key_beats_file", true, none, none, "env-key", none, nullptr, "default", "env-key",
                       "https://default.example.com/api", "main"},
        PrecedenceCase{"env_endpoint_beats_file", true, "dev", none, none, "https://env.example.com:9443/x?y=1",
                       nullptr, "dev", "file-dev-key", "https://env.example.com:9443/x?y=1", none},
        PrecedenceCase{"profile_without_key", true, "nokey", none, none, none, nullptr, "nokey", none,
                       "https://api.morvane.com", "feature"},
        PrecedenceCase{"empty_env_key_is_present", true, none, none, "", none, nullptr, "default", "",
                       "https://default.example.com/api", "main"},
        PrecedenceCase{"env_only", false, none, none, "k", "http://127.0.0.1:1", nullptr, "default", "k",
                       "http://127.0.0.1:1", none},
        PrecedenceCase{"env_profile_without_file", false, none, "anything", none, none, nullptr, "anything", none,
                       "https://api.morvane.com", none},
        PrecedenceCase{"empty_env_profile", false, none, "", none, none, nullptr, "", none,
                       "https://api.morvane.com", none},
        PrecedenceCase{"missing_profile_despite_env_key", true, "x", none, "env-key", none, "Profile 'x' not found"},
        PrecedenceCase{"missing_env_profile", true, none, "staging", none, none, "Profile 'staging' not found"},
        PrecedenceCase{"profile_names_are_case_sensitive", true, "Default", none, none, none,
                       "Profile 'Default' not found"},
        PrecedenceCase{"empty_env_endpoint", false, none, none, "k", "", "Invalid URI"},
        PrecedenceCase{"bad_env_endpoint", true, none, none, none, "ftp://x", "Invalid URI"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ConfigEnv, NoFileAndNoEnvironmentNeedsAKey) {
  auto config = load_config_from_env();
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->api_endpoint.text, kDefaultEndpointText);
  EXPECT_EQ(config->api_endpoint.origin(), kDefaultEndpointText);
  auto checked = config->check_api_key();
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().display(), "No API key found");
  EXPECT_EQ(count_events("no config file found"), 1u);
  EXPECT_EQ(count_events("loaded config file"), 0u);
}

TEST_F(ConfigEnv, LogsTheFileThatWasRead) {
  fs::path path = write_default(kProfiles);
  ASSERT_TRUE(load_config_from_env().has_value());
  ASSERT_EQ(captured_events().size(), 1u);
  const log::Event& e = captured_events()[0];
  EXPECT_EQ(e.level, log::Level::Debug);
  EXPECT_EQ(e.target, "morvane::config");
  EXPECT_EQ(e.message, "loaded config file");
  ASSERT_EQ(e.fields.size(), 1u);
  EXPECT_EQ(e.fields[0].key, "path");
  EXPECT_EQ(e.fields[0].value, path.string());
}

TEST_F(ConfigEnv, ProfileEndpointThatIsNotAUriFailsUnlessTheEnvironmentOverrides) {
  write_default("profiles:\n  default:\n    api_endpoint: not a url\n");
  auto bad = load_config_from_env();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "Invalid URI");
  ::setenv(kApiEndpointVar, "https://ok.example.com", 1);
  auto good = load_config_from_env();
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->api_endpoint.host, "ok.example.com");
}

TEST_F(ConfigEnv, InvalidFileFailsEvenWithEnvironment) {
  write_default("");
  ::setenv(kApiKeyVar, "k", 1);
  ::setenv(kApiEndpointVar, "https://x.example.com", 1);
  auto config = load_config_from_env();
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().kind(), ConfigError::Kind::Invalid);
  EXPECT_EQ(config.error().display(), "Invalid configuration");
}

TEST_F(ConfigEnv, NonUtf8VariablesCountAsAbsent) {
  write_default(kProfiles);
  ::setenv(kApiKeyVar, "bad\xff", 1);
  ::setenv(kApiEndpointVar, "https://\xc3(.example.com", 1);
  ::setenv(kProfileVar, "\xed\xa0\x80", 1);
  auto config = load_config_from_env();
  ASSERT_TRUE(config.has_value()) << config.error().display();
  EXPECT_EQ(config->profile, "default");
  EXPECT_EQ(config->api_key, "file-default-key");
  EXPECT_EQ(config->api_endpoint.text, "https://default.example.com/api");
}

// ---- the default file ----

TEST_F(ConfigEnv, DefaultFilePrefersYamlThenYml) {
  fs::path yaml = home_ / ".morvane/config.yaml";
  fs::path yml = home_ / ".morvane/config.yml";
  EXPECT_EQ(default_config_path(home_), yaml);  // nothing there

  write(".morvane/config.yml", "profiles:\n  default:\n    api_key: from-yml\n");
  EXPECT_EQ(default_config_path(home_), yml);
  auto only_yml = load_config_from_env();
  ASSERT_TRUE(only_yml.has_value());
  EXPECT_EQ(only_yml->api_key, "from-yml");
  EXPECT_EQ(only_yml->config_path, yml);

  write(".morvane/config.yaml", "profiles:\n  default:\n    api_key: from-yaml\n");
  EXPECT_EQ(default_config_path(home_), yaml);
  auto both = load_config_from_env();
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->api_key, "from-yaml");
}

TEST_F(ConfigEnv, DanglingLinkDoesNotCountAsAFile) {
  write(".morvane/config.yml", "profiles:\n  default:\n    api_key: from-yml\n");
  fs::create_symlink(home_ / "nowhere", home_ / ".morvane/config.yaml");
  EXPECT_EQ(default_config_path(home_), home_ / ".morvane/config.yml");
}

TEST_F(ConfigEnv, UnreadableDefaultFileIsAFailureNotAMissingFile) {
  fs::create_directories(home_ / ".morvane/config.yaml");
  auto config = load_config_from_env();
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().display(), "Failed to load config file");
  ASSERT_NE(config.error().io_error(), nullptr);
  EXPECT_EQ(config.error().io_error()->kind, IoErrorKind::IsADirectory);
  EXPECT_EQ(count_events("no config file found"), 0u);
}

TEST_F(ConfigEnv, HomeFallsBackToThePasswordDatabase) {
  struct passwd* pw = ::getpwuid(::getuid());
  for (const char* home : {static_cast<const char*>(nullptr), ""}) {
    if (home) {
      ::setenv("HOME", home, 1);
    } else {
      ::unsetenv("HOME");
    }
    auto found = Environment::process().home();
    if (pw && pw->pw_dir && *pw->pw_dir) {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(*found, fs::path(pw->pw_dir));
    } else {
      EXPECT_FALSE(found.has_value());
    }
  }
  ::setenv("HOME", home_.c_str(), 1);
  EXPECT_EQ(Environment::process().home(), home_);
}

TEST_F(ConfigEnv, NoHomeIsALoadFailureEvenWithEnvironment) {
  Environment env{[](const char* name) -> std::optional<std::string> {
                    if (std::string_view(name) == kApiKeyVar) return "k";
                    if (std::string_view(name) == kApiEndpointVar) return "https://x.example.com";
                    return std::nullopt;
                  },
                  [] { return std::optional<fs::path>(); }};
  auto config = load_config_from_env(env);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().display(), "Failed to load config file");
  ASSERT_NE(config.error().io_error(), nullptr);
  EXPECT_EQ(config.error().io_error()->message, "No $HOME found for the current user");
  EXPECT_NE(config.error().io_error()->kind, IoErrorKind::NotFound);
}

// ---- the explicit-file road ----

TEST_F(ConfigEnv, ExplicitFileIgnoresTheEnvironment) {
  fs::path path = write("elsewhere/profiles.yaml", kProfiles);
  ::setenv(kProfileVar, "dev", 1);
  ::setenv(kApiKeyVar, "env-key", 1);
  ::setenv(kApiEndpointVar, "https://env.example.com", 1);

  auto by_default = load_config_from_file(path, std::nullopt);
  ASSERT_TRUE(by_default.has_value()) << by_default.error().display();
  EXPECT_EQ(by_default->profile, "default");
  EXPECT_EQ(by_default->api_key, "file-default-key");
  EXPECT_EQ(by_default->api_endpoint.text, "https://default.example.com/api");
  EXPECT_EQ(by_default->active_branch, "main");
  EXPECT_EQ(by_default->config_path, path);
  EXPECT_EQ(by_default->user_agent, std::string("default/") + kBuildVersion);

  auto nokey = load_config_from_file(path, "nokey");
  ASSERT_TRUE(nokey.has_value());
  EXPECT_EQ(nokey->profile, "nokey");
  EXPECT_EQ(nokey->api_key, std::nullopt);
  EXPECT_EQ(nokey->api_endpoint.text, kDefaultEndpointText);
  EXPECT_EQ(nokey->active_branch, "feature");

  auto missing_profile = load_config_from_file(path, "x");
  ASSERT_FALSE(missing_profile.has_value());
  EXPECT_EQ(missing_profile.error().display(), "Profile 'x' not found");
}

TEST_F(ConfigEnv, ExplicitFileMustExist) {
  ::setenv(kApiKeyVar, "env-key", 1);
  ::setenv(kApiEndpointVar, "https://env.example.com", 1);
  auto config = load_config_from_file(home_ / "absent.yaml", std::nullopt);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().display(), "Failed to load config file");
  ASSERT_NE(config.error().io_error(), nullptr);
  EXPECT_EQ(config.error().io_error()->kind, IoErrorKind::NotFound);
  EXPECT_EQ(config.error().io_error()->os_error, ENOENT);
  EXPECT_EQ(count_events("no config file found"), 0u);
}

TEST_F(ConfigEnv, FilesThatCannotBeReadFailWithoutBlocking) {
  fs::path fifo = home_ / "fifo.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct {
    fs::path path;
    IoErrorKind kind;
  } cases[] = {
      {home_, IoErrorKind::IsADirectory},
      {fifo, IoErrorKind::InvalidInput},
      {"/dev/null", IoErrorKind::InvalidInput},
      {fs::path(std::string("/tmp\0/x", 7)), IoErrorKind::InvalidInput},
      {write("plain", "x") / "below", IoErrorKind::NotADirectory},
  };
  for (const auto& c : cases) {
    auto profile = read_config_profile(c.path, "default");
    ASSERT_FALSE(profile.has_value()) << c.path;
    EXPECT_EQ(profile.error().display(), "Failed to load config file");
    ASSERT_NE(profile.error().io_error(), nullptr);
    EXPECT_EQ(profile.error().io_error()->kind, c.kind) << c.path;
  }
}

// ---- the profiles file ----

struct FileCase {
  const char* label;
  const char* yaml;
  bool valid;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.label; }

class FileTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(FileTest, AcceptsOrRefuses) {
  auto config = parse_config(GetParam().yaml);
  EXPECT_EQ(config.has_value(), GetParam().valid) << (config ? "" : config.error().yaml_error()->display());
  if (!config) {
    EXPECT_EQ(config.error().kind(), ConfigError::Kind::Invalid);
    EXPECT_EQ(config.error().display(), "Invalid configuration");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FileTest,
    ::testing::Values(
        FileCase{"empty", "", false}, FileCase{"only_comments", "# nothing\n", false},
        FileCase{"null_document", "~\n", false}, FileCase{"bare_document_marker", "---\n", false},
        FileCase{"top_level_sequence", "- profiles\n", false}, FileCase{"no_profiles", "other: 1\n", false},
        FileCase{"profiles_twice", "profiles: {}\nprofiles: {}\n", false},
        FileCase{"profiles_twice_quoted", "profiles: {}\n\"profiles\": {}\n", false},
        FileCase{"profiles_null", "profiles:\n", false}, FileCase{"profiles_sequence", "profiles: [a]\n", false},
        FileCase{"profiles_string", "profiles: default\n", false},
        FileCase{"profiles_empty", "profiles: {}\n", true},
        FileCase{"profile_null", "profiles:\n  default:\n", false},
        FileCase{"profile_string", "profiles:\n  default: key\n", false},
        FileCase{"profile_empty_map", "profiles:\n  default: {}\n", true},
        FileCase{"key_integer", "profiles:\n  default:\n    api_key: 12345\n", false},
        FileCase{"key_hex_integer", "profiles:\n  default:\n    api_key: 0x1F\n", false},
        FileCase{"key_float", "profiles:\n  default:\n    api_key: 1.5e3\n", false},
        FileCase{"key_inf", "profiles:\n  default:\n    api_key: -.inf\n", false},
        FileCase{"key_bool", "profiles:\n  default:\n    api_key: true\n", false},
        FileCase{"key_map", "profiles:\n  default:\n    api_key: {a: 1}\n", false},
        FileCase{"key_sequence", "profiles:\n  default:\n    api_key: [a]\n", false},
        FileCase{"endpoint_integer", "profiles:\n  default:\n    api_endpoint: 80\n", false},
        FileCase{"branch_bool", "profiles:\n  default:\n    active_branch: False\n", false},
        FileCase{"key_custom_tag", "profiles:\n  default:\n    api_key: !secret abc\n", false},
        FileCase{"key_bad_int_tag", "profiles:\n  default:\n    api_key: !!int abc\n", false},
        FileCase{"key_twice", "profiles:\n  default:\n    api_key: a\n    api_key: a\n", false},
        FileCase{"null_key_twice", "profiles:\n  default:\n    api_key:\n    api_key: a\n", false},
        FileCase{"other_key_twice_in_profile", "profiles:\n  default:\n    note: a\n    note: b\n", false},
        FileCase{"other_keys_ignored", "version: 3\nprofiles:\n  default:\n    note: [1, {a: b}]\n    api_key: k\nextra: {x: 1}\n",
                 true},
        FileCase{"other_top_level_key_twice", "x: 1\nx: 2\nprofiles: {}\n", true},
        FileCase{"non_string_profile_key_ignored", "profiles:\n  default:\n    1: one\n    true: yes\n", true},
        FileCase{"syntax_error", "profiles: {default: [}\n", false},
        FileCase{"bad_indentation", "profiles:\n  default:\n    api_key: a\n   api_endpoint: b\n", false},
        FileCase{"tab_indentation", "profiles:\n\tdefault: {}\n", false},
        FileCase{"two_documents", "profiles: {}\n---\nprofiles: {}\n", false},
        FileCase{"invalid_utf8", "profiles:\n  default:\n    api_key: \"\xff\"\n", false},
        FileCase{"unknown_alias", "profiles:\n  default: *nothing\n", false},
        FileCase{"self_alias", "profiles: &p\n  default: *p\n", false},
        FileCase{"sequence_profile_name", "profiles:\n  [a]: {}\n", false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ConfigFile, ReadsProfileFields) {
  auto config = parse_config(R"(
# comment
profiles:
  "quoted name": {api_key: "12345", api_endpoint: 'https://q.example.com', active_branch: !!str 42}
  plain:
    api_key: yes
    api_endpoint: ~
    active_branch: null
  block:
    api_key: |
      line one
    active_branch: >-
      folded
      text
  empty:
    api_key: ""
    active_branch:
  2024:
    api_key: numbered
)");
  ASSERT_TRUE(config.has_value()) << config.error().yaml_error()->display();
  const auto& p = config->profiles;
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p.at("quoted name"), (ConfigProfile{"42", "https://q.example.com", "12345"}));
  // YAML 1.2: "yes" is text, not a boolean.
  EXPECT_EQ(p.at("plain"), (ConfigProfile{std::nullopt, std::nullopt, "yes"}));
  EXPECT_EQ(p.at("block"), (ConfigProfile{"folded text", std::nullopt, "line one\n"}));
  EXPECT_EQ(p.at("empty"), (ConfigProfile{std::nullopt, std::nullopt, ""}));
  EXPECT_EQ(p.at("2024").api_key, "numbered");
  // Held in order of their names.
  std::vector<std::string> names;
  for (const auto& [name, profile] : p) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"2024", "block", "empty", "plain", "quoted name"}));
}

TEST(ConfigFile, LaterProfileOfTheSameNameWins) {
  auto config = parse_config(
      "profiles:\n  dev:\n    api_key: first\n    active_branch: b1\n  other: {}\n  dev:\n    api_key: second\n");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->profiles.at("dev"), (ConfigProfile{std::nullopt, std::nullopt, "second"}));
  EXPECT_EQ(config->profiles.size(), 2u);
}

TEST(ConfigFile, AnchorsAndAliasesShareProfiles) {
  auto config = parse_config("base: &base {api_key: shared, active_branch: main}\n"
                             "profiles:\n  a: *base\n  b: *base\n");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->profiles.at("a"), config->profiles.at("b"));
  EXPECT_EQ(config->profiles.at("b").api_key, "shared");

  // An anchor defined again on a collection: an alias after it names the second collection.
  auto again = parse_config("base: &base {api_key: first}\nother: &base {api_key: second}\n"
                            "profiles:\n  a: *base\n");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->profiles.at("a").api_key, "second");

  // A short value shared by many profiles costs a file nothing.
  std::string many = "endpoint: &e https://api.example.com\nprofiles:\n";
  for (int i = 0; i < 20'000; ++i) many += "  p" + std::to_string(i) + ": {api_endpoint: *e}\n";
  auto shared = parse_config(many);
  ASSERT_TRUE(shared.has_value()) << shared.error().yaml_error()->display();
  ASSERT_EQ(shared->profiles.size(), 20'000u);
  EXPECT_EQ(shared->profiles.at("p19999").api_endpoint, "https://api.example.com");
}

TEST(ConfigFile, AliasBombIsRefusedQuickly) {
  std::string yaml = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 12; ++i) {
    yaml += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) yaml += (k ? ", *a" : "*a") + std::to_string(i - 1);
    yaml += "]\n";
  }
  yaml += "profiles: {}\n";
  auto start = std::chrono::steady_clock::now();
  auto config = parse_config(yaml);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().yaml_error()->message, "repetition limit exceeded");
}

TEST(ConfigFile, NestingIsBounded) {
  auto deep = [](int levels) { return "x: " + std::string(levels, '[') + std::string(levels, ']') + "\nprofiles: {}\n"; };
  EXPECT_TRUE(parse_config(deep(63)).has_value());  // 63 + the top-level mapping
  auto too_deep = parse_config(deep(64));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().yaml_error()->message, "recursion limit exceeded");
  EXPECT_EQ(too_deep.error().display(), "Invalid configuration");
  EXPECT_FALSE(parse_config(deep(100000)).has_value());
  // Aliases count at their expanded depth: 40 levels named 23 levels down fit, 24 levels down not.
  auto via_alias = [](int levels) {
    return parse_config("a: &a " + std::string(40, '[') + std::string(40, ']') + "\nb: " + std::string(levels, '[') +
                        "*a" + std::string(levels, ']') + "\nprofiles: {}\n");
  };
  EXPECT_TRUE(via_alias(23).has_value());
  auto too_deep_alias = via_alias(24);
  ASSERT_FALSE(too_deep_alias.has_value());
  EXPECT_EQ(too_deep_alias.error().yaml_error()->message, "recursion limit exceeded");
}

// 100,000 nodes at most, aliases expanded: the top-level mapping, its two keys, `{}` and a list of
// 99,995 items make them.
TEST(ConfigFile, NodesAreBounded) {
  auto listed = [](size_t items) {
    std::string out = "profiles: {}\nx: [0";
    for (size_t i = 1; i < items; ++i) out += ",0";
    return out + "]\n";
  };
  EXPECT_TRUE(parse_config(listed(99'995)).has_value());
  auto too_many = parse_config(listed(99'996));
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().yaml_error()->message, "repetition limit exceeded");
  EXPECT_EQ(too_many.error().display(), "Invalid configuration");
}

// %TAG directives of their own, "!hN!" for N from 0.
std::string tag_directives(size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += "%TAG !h" + std::to_string(i) + "! tag:example.com,2000:\n";
  return out;
}

TEST(ConfigFile, TagDirectivesAreBounded) {
  EXPECT_TRUE(parse_config(tag_directives(64) + "--- {profiles: {}}\n").has_value());
  // Told at the document's start when they all come in one piece of input, else while they come.
  for (size_t count : {65, 2'000}) {
    auto many = parse_config(tag_directives(count) + "--- {profiles: {}}\n");
    ASSERT_FALSE(many.has_value()) << count;
    EXPECT_EQ(many.error().yaml_error()->message, "too many %TAG directives") << count;
  }
}

// libyaml gives every node tagged with a %TAG handle its own copy of the prefix: 0.7 MiB of short
// tagged nodes after a 32 KiB prefix would be 3 GiB of tags. They are bounded by the text's size.
TEST(ConfigFile, TagsAreBounded) {
  const auto tagged = [](size_t prefix, size_t count) {
    std::string out = "%TAG !a! tag:" + std::string(prefix, 'p') + "\n---\nprofiles: {}\nx:\n";
    for (size_t i = 0; i < count; ++i) out += "  - !a!x\n";
    return out;
  };
  EXPECT_TRUE(parse_config(tagged(20, 40'000)).has_value());
  auto long_prefix = parse_config(tagged(32 << 10, 99'000));
  ASSERT_FALSE(long_prefix.has_value());
  EXPECT_EQ(long_prefix.error().yaml_error()->message, "tag length limit exceeded");
  EXPECT_EQ(long_prefix.error().display(), "Invalid configuration");
}

// The tags of all the nodes together may take 8 bytes for every byte of the text plus
// yaml::kTagBytesAllowance, counted as libyaml expands them ("!a!x" is "tag:", the prefix and "x"),
// and not one byte more: in any file a user writes, the profiles file too.
TEST(ConfigFile, TagsMayTakeExactlyTheirBudget) {
  const std::string prefix(4 << 10, 'p');
  constexpr size_t kNodes = 40;
  // `pad` bytes of comment; the first node tagged "!a!" and `suffix`, the others "!a!x".
  const auto text = [&](size_t pad, const std::string& suffix) {
    std::string out = "%TAG !a! tag:" + prefix + "\n--- #" + std::string(pad, ' ') + "\nprofiles: {}\nx:\n- !a!" +
                      suffix + "\n";
    for (size_t i = 1; i < kNodes; ++i) out += "- !a!x\n";
    return out;
  };
  const auto tag_bytes = [&](const std::string& suffix) {
    return (kNodes - 1) * std::string("tag:" + prefix + "x").size() + ("tag:" + prefix + suffix).size();
  };
  const auto budget = [](const std::string& text) { return text.size() * 8 + yaml::kTagBytesAllowance; };
  // A byte of comment adds 8 bytes to the budget, a byte of suffix 8 to the budget and 1 to the
  // tags: enough of both take up what the tags pass the budget by without them.
  ASSERT_LT(budget(text(0, "x")), tag_bytes("x"));
  const size_t excess = tag_bytes("x") - budget(text(0, "x"));
  size_t longer = 0;
  while ((excess - 7 * longer) % 8 != 0) ++longer;
  const size_t pad = (excess - 7 * longer) / 8;
  const std::string suffix(1 + longer, 'x');
  const std::string exact = text(pad, suffix);
  ASSERT_EQ(tag_bytes(suffix), budget(exact));
  // As long a text with one byte of tag more.
  const std::string over = text(pad - 1, suffix + "x");
  ASSERT_EQ(over.size(), exact.size());

  auto doc = yaml::parse_document(exact, yaml::kUserFileLimits);
  ASSERT_TRUE(doc) << doc.error().display();
  EXPECT_EQ((*doc)->entries.at(1).second->items.at(0)->tag, "tag:" + prefix + suffix);
  EXPECT_TRUE(parse_config(exact).has_value());
  auto doc_over = yaml::parse_document(over, yaml::kUserFileLimits);
  ASSERT_FALSE(doc_over);
  EXPECT_EQ(doc_over.error().message, "tag length limit exceeded");
  auto config_over = parse_config(over);
  ASSERT_FALSE(config_over.has_value());
  EXPECT_EQ(config_over.error().yaml_error()->message, "tag length limit exceeded");
}

// The profiles file is read as the project file is: the check runs after every MiB of text, also
// inside one long comment or value, and after every MiB of tags built. Where it fires the reading
// stops, and the client core takes the failure for an interruption, not for an invalid file.
TEST(ConfigFile, TheInterruptCheckStopsTheReading) {
  const std::string eight_mib(8 << 20, 'x');
  // 10 MiB of tags from the first 0.3 MiB of text, within the bound since a comment makes it 2 MiB.
  std::string tags = "%TAG !a! tag:" + std::string(256 << 10, 'p') + "\n---\nprofiles: {}\nx:\n";
  for (int i = 0; i < 40; ++i) tags += "  - !a!x\n";
  struct Case {
    const char* what;
    std::string text;
    int checks;  // at least, when it never fires
  };
  const Case cases[] = {
      {"comment", "profiles: {}\n# " + eight_mib + "\n", 7},
      {"plain-scalar", "profiles: {}\nlong: " + eight_mib + "\n", 7},
      {"quoted-scalar", "profiles: {}\nlong: \"" + eight_mib + "\"\n", 7},
      {"tags", tags + "# " + std::string(2 << 20, 'x') + "\n", 10 + 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      Armed never(0);
      EXPECT_TRUE(parse_config(c.text).has_value());
      EXPECT_GE(g_check_runs, c.checks);
    }
    for (int fire_at : {1, 3, 7}) {
      SCOPED_TRACE("stopped at check " + std::to_string(fire_at));
      Armed armed(fire_at);
      auto config = parse_config(c.text);
      ASSERT_FALSE(config.has_value());
      EXPECT_EQ(g_check_runs, fire_at);  // stopped at once, not once the text was read whole
      EXPECT_TRUE(config.error().interrupted());
      EXPECT_EQ(config.error().display(), "Invalid configuration");
      const client::Failure failure = client::to_failure(config.error());
      EXPECT_EQ(failure.code, client::Failure::Code::Interrupted);
      EXPECT_EQ(failure.message, "interrupted");
    }
  }
  // Any other failure stays an invalid file, also with a check that never fires.
  Armed never(0);
  auto invalid = parse_config("profiles: [\n# " + eight_mib + "\n");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_FALSE(invalid.error().interrupted());
  const client::Failure failure = client::to_failure(invalid.error());
  EXPECT_EQ(failure.code, client::Failure::Code::InvalidArgument);
  EXPECT_EQ(failure.message, "Invalid configuration");
}

// Both roads of a client read the file with the check: a stop is no invalid file and logs no
// "loaded config file".
TEST_F(ConfigEnv, TheInterruptCheckStopsTheFilesReading) {
  const fs::path file = write_default("profiles:\n  default: {api_key: k}\n# " + std::string(8 << 20, 'x') + "\n");
  const std::function<Expected<ClientConfig, ConfigError>()> roads[] = {
      [&] { return load_config_from_file(file, std::nullopt); },
      [] { return load_config_for_profile("default"); },
  };
  for (const auto& road : roads) {
    {
      Armed never(0);
      EXPECT_TRUE(road().has_value());
    }
    Armed armed(3);
    auto config = road();
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(g_check_runs, 3);
    EXPECT_EQ(client::lift(std::move(config)).error().code, client::Failure::Code::Interrupted);
  }
  EXPECT_EQ(count_events("loaded config file"), 2u);  // by the two reads that the check let finish
}

// The key `name` as a profiles file writes it: plain for a letter and letters or digits, else
// double-quoted with every byte escaped.
std::string written_key(const std::string& name) {
  bool plain = !name.empty() && std::isalpha(static_cast<unsigned char>(name[0]));
  for (char c : name) plain = plain && std::isalnum(static_cast<unsigned char>(c));
  if (plain) return name;
  std::string out = "\"";
  for (char c : name) {
    char escape[5];
    std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned char>(c));
    out += escape;
  }
  return out + "\"";
}

// Reads `names` as the fields of one profile, held against the parse of `others`, as many names
// under a key that is no profile, which the same parse makes and nothing checks; then with two of
// the names repeated after them, of which the first is told.
void expect_checked_for_repeats_at_once(const std::vector<std::string>& names, const std::vector<std::string>& others) {
  auto listed = [](const std::vector<std::string>& keys) {
    std::string out;
    for (const auto& key : keys) out += "    " + written_key(key) + ": v\n";
    return out;
  };
  const std::string in_a_profile = "profiles:\n  default:\n" + listed(names);
  const std::string elsewhere = "profiles: {}\nx:\n" + listed(others);
  const auto profile_time = least_cpu_time([&] { EXPECT_TRUE(parse_config(in_a_profile).has_value()); });
  const auto elsewhere_time = least_cpu_time([&] { EXPECT_TRUE(parse_config(elsewhere).has_value()); });
  EXPECT_LT(profile_time, 5 * elsewhere_time) << "the check of the names takes more than the parse";
  auto repeated = parse_config(in_a_profile + listed({names[1], names[0]}));
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().yaml_error()->display(),
            "duplicate field `" + names[1] + "` at line " + std::to_string(names.size() + 3) + " column 5");
}

// A profile may hold names up to the node bound, unknown ones too. Each is checked against the
// others for repeats at once, not against every earlier one: that would take seconds that no
// interrupt check stops (9 s for these 49,990). So reading them in a profile costs about what
// reading them under a key that is no profile costs.
TEST(ConfigFile, ManyNamesInAProfileAreCheckedForRepeatsAtOnce) {
  std::vector<std::string> names;
  for (int i = 0; i < 49'990; ++i) names.push_back("k" + std::to_string(i));
  expect_checked_for_repeats_at_once(names, names);
}

// Nor do names chosen to share one std::hash cost more than others: a hash table of them would be
// one chain, walked for each name (40 s for 49,990 of 16 bytes). They are held against as many random
// names of 16 bytes.
TEST(ConfigFile, NamesSharingOneHashInAProfileAreCheckedForRepeatsAtOnce) {
  if (!std_hash_is_libstdcxx()) GTEST_SKIP() << "std::hash is not libstdc++'s: no names can be made to share it";
  // Any byte from 0x01 to 0x7F: written "\xNN" in a double-quoted key, each reads as that one byte.
  std::string bytes;
  for (int c = 0x01; c <= 0x7f; ++c) bytes += static_cast<char>(c);
  const auto names = names_sharing_one_hash(10'000, bytes);
  for (const auto& name : names) {
    ASSERT_EQ(std::hash<std::string_view>{}(name), std::hash<std::string_view>{}(names[0])) << written_key(name);
  }
  expect_checked_for_repeats_at_once(names, random_names(names.size(), bytes));
}

// Anchors and aliases are looked up by name in a table that no choice of names slows: in a hash
// table, names chosen to share one std::hash would make one chain that every anchor and alias walks,
// with no interrupt check between (a minute for a profiles file of 99,980 anchors). Reading them costs
// about what reading as many random names costs, and each alias is the node of the latest anchor
// of its name before it.
TEST(ConfigFile, AnchorsOfNamesSharingOneHashAreReadAtOnce) {
  if (!std_hash_is_libstdcxx()) GTEST_SKIP() << "std::hash is not libstdc++'s: no names can be made to share it";
  constexpr size_t kNames = 3'000, kAliases = 45'000;
  const auto names = names_sharing_one_hash(kNames, kAnchorCharacters);
  for (const auto& name : names) {
    ASSERT_EQ(std::hash<std::string_view>{}(name), std::hash<std::string_view>{}(names[0])) << name;
  }
  const std::string sharing = "profiles: {}\nx:\n" + anchors_and_aliases(names, kAliases);
  const std::string others =
      "profiles: {}\nx:\n" + anchors_and_aliases(random_names(kNames, kAnchorCharacters), kAliases);
  const auto sharing_time = least_cpu_time([&] { EXPECT_TRUE(parse_config(sharing).has_value()); });
  const auto others_time = least_cpu_time([&] { EXPECT_TRUE(parse_config(others).has_value()); });
  EXPECT_LT(sharing_time, 5 * others_time) << "the anchors' names take more than the parse";

  auto doc = yaml::parse_document(sharing, yaml::kUserFileLimits);
  ASSERT_TRUE(doc.has_value()) << doc.error().display();
  const auto& items = (*doc)->entries.at(1).second->items;
  ASSERT_EQ(items.size(), 2 * kNames + 2);
  const auto& before = items[kNames]->items;
  const auto& after = items[2 * kNames + 1]->items;
  ASSERT_EQ(before.size(), kAliases);
  ASSERT_EQ(after.size(), kAliases);
  for (size_t i = 0; i < kAliases; ++i) {
    ASSERT_EQ(before[i], items[i % kNames]) << i;
    ASSERT_EQ(after[i], items[kNames + 1 + i % kNames]) << i;
  }
  EXPECT_EQ(before[0]->text, "first");
  EXPECT_EQ(after[0]->text, "again");
}

// ---- text that aliases repeat ----

// A scalar is one node however long it is, so the node bound alone lets a small file make a tree
// that repeats megabytes of text many times over, which reading the profiles then copies and
// compares (a minute, or hundreds of GB, with no interrupt check). The text that aliases repeat is
// bounded too: such a file is refused at the bound, in about the time that a file of as much text
// without aliases takes to read.
TEST(ConfigFile, TextThatAliasesRepeatIsBounded) {
  const std::string big = "big: &big \"" + std::string(1 << 20, 'k') + "\"\n";
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"long names as many profile names",
       two_long_names(1 << 20, "profiles:\n" + repeated(8'000, [](size_t i) {
                                 return std::string(i % 2 ? "  ? *b\n" : "  ? *a\n") + "  : {}\n";
                               }))},
      {"a mapping of two long names as many profiles",
       two_long_names(1 << 20, "m: &m {*a : 1, *b : 2}\nprofiles:\n" +
                                   repeated(16'000, [](size_t i) { return "  p" + std::to_string(i) + ": *m\n"; }))},
      {"one long key in many profiles",
       big + "p: &p {api_key: *big}\nprofiles:\n" +
           repeated(200, [](size_t i) { return "  p" + std::to_string(i) + ": *p\n"; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string plain = without_aliases(c.text);
    ASSERT_EQ(plain.size(), c.text.size());
    const auto aliased_time = least_cpu_time([&] {
      auto config = parse_config(c.text);
      ASSERT_FALSE(config.has_value());
      EXPECT_EQ(config.error().display(), "Invalid configuration");
      EXPECT_EQ(config.error().yaml_error()->message, "text length limit exceeded");
      EXPECT_FALSE(config.error().interrupted());
    });
    const auto plain_time = least_cpu_time([&] { (void)parse_config(plain); });
    EXPECT_LT(aliased_time, 5 * plain_time) << "the aliased text takes more than reading as much text";
  }
}

// A profiles file of 512 KiB scalars, one named by the api_key of each of 34 profiles, with `pad`
// bytes of comment and `extra` bytes in a scalar that no alias names.
std::string key_in_34_profiles(size_t pad, size_t extra) {
  return "big: &b \"" + std::string(512 << 10, 'k') + "\"\nx: \"" + std::string(extra, 'y') + "\"\nprofiles:\n" +
         repeated(34, [](size_t i) { return "  p" + std::to_string(i) + ": {api_key: *b}\n"; }) + "#" +
         std::string(pad, ' ') + "\n";
}

// The scalars of a file may hold, aliases expanded, 2 bytes for every byte of the file plus
// yaml::kTextBytesAllowance, and not one byte more.
TEST(ConfigFile, AliasedTextMayTakeExactlyItsBudget) {
  const auto files = at_the_text_bound(key_in_34_profiles);
  ASSERT_EQ(expanded_text_bytes(files.exact), text_budget(files.exact.size()));
  ASSERT_EQ(files.over.size(), files.exact.size());

  auto config = parse_config(files.exact);
  ASSERT_TRUE(config.has_value()) << config.error().yaml_error()->display();
  ASSERT_EQ(config->profiles.size(), 34u);
  EXPECT_EQ(config->profiles.at("p33").api_key, std::string(512 << 10, 'k'));
  auto over = parse_config(files.over);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().yaml_error()->message, "text length limit exceeded");
  EXPECT_EQ(over.error().display(), "Invalid configuration");
}

// Reading the profiles out of the parsed file runs the check after every MiB it copies or compares,
// as the parse does after every MiB of text: here 34 keys of 512 KiB are copied, 17 MiB, after the
// parse's own checks. Where it fires the reading stops as interrupted.
TEST(ConfigFile, TheInterruptCheckRunsAsTheProfilesAreRead) {
  const std::string text = at_the_text_bound(key_in_34_profiles).exact;
  int parse_checks = 0;
  {
    Armed never(0);
    ASSERT_TRUE(yaml::parse_document(text, yaml::kUserFileLimits).has_value());
    parse_checks = g_check_runs;
  }
  {
    Armed never(0);
    ASSERT_TRUE(parse_config(text).has_value());
    EXPECT_GE(g_check_runs - parse_checks, 17);
  }
  for (int after : {1, 9}) {
    SCOPED_TRACE("stopped at check " + std::to_string(after) + " after the parse");
    Armed armed(parse_checks + after);
    auto config = parse_config(text);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(g_check_runs, parse_checks + after);
    EXPECT_TRUE(config.error().interrupted());
    EXPECT_EQ(client::to_failure(config.error()).code, client::Failure::Code::Interrupted);
  }
}

TEST(ConfigFile, ErrorsCarryAPosition) {
  auto config = parse_config("profiles:\n  default:\n    api_key: 5\n");
  ASSERT_FALSE(config.has_value());
  const yaml::Error* e = config.error().yaml_error();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->display(), "invalid type: integer `5`, expected a string at line 3 column 14");
  auto dup = parse_config("profiles:\n  default:\n    api_key: a\n    api_key: b\n");
  EXPECT_EQ(dup.error().yaml_error()->display(), "duplicate field `api_key` at line 4 column 5");
  auto missing = parse_config("a: 1\n");
  EXPECT_EQ(missing.error().yaml_error()->message, "missing field `profiles`");
}

// ---- YAML scalar resolution ----

TEST(Yaml, ResolvesPlainScalarsByTheCoreSchema) {
  using K = yaml::ScalarKind;
  struct {
    const char* text;
    K kind;
  } cases[] = {
      {"~", K::Null},          {"null", K::Null},      {"NULL", K::Null},       {"''", K::String},
      {"true", K::Bool},       {"False", K::Bool},     {"yes", K::String},      {"on", K::String},
      {"0", K::Int},           {"-12", K::Int},        {"+7", K::Int},          {"0o17", K::Int},
      {"0x1aF", K::Int},       {"0b1", K::String},     {"1_000", K::String},    {"1.5", K::Float},
      {"-.5", K::Float},       {"1.", K::Float},       {"1e3", K::Float},       {"1.5E-3", K::Float},
      {".inf", K::Float},      {"-.Inf", K::Float},    {".NaN", K::Float},      {"e3", K::String},
      {"\"12\"", K::String},   {"'true'", K::String},  {"!!str 12", K::String}, {"! 12", K::String},
      {"!!int 12", K::Int},    {"!!float 1", K::Float}, {"!local x", K::Tagged}, {"|\n  12\n", K::String},
      {"1.2.3", K::String},    {"NaN", K::String},     {"TrUe", K::String},
  };
  for (const auto& c : cases) {
    auto doc = yaml::parse_document(std::string("v: ") + c.text);
    ASSERT_TRUE(doc.has_value()) << c.text << ": " << doc.error().display();
    const auto& value = *(*doc)->entries.at(0).second;
    ASSERT_TRUE(value.is_scalar()) << c.text;
    EXPECT_EQ(value.scalar_kind, c.kind) << c.text;
  }
}

TEST(Yaml, MappingsKeepRepeatedKeysInOrder) {
  auto doc = yaml::parse_document("b: 1\na: 2\nb: 3\n");
  ASSERT_TRUE(doc.has_value());
  const auto& entries = (*doc)->entries;
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].first->text, "b");
  EXPECT_EQ(entries[1].first->text, "a");
  EXPECT_EQ(entries[2].first->text, "b");
  EXPECT_EQ(entries[2].second->text, "3");
}

// A reader gives up what it has read only where no alias shows it: a node an alias repeats, or one
// below it, is never reached, and one that the caller still holds is not either.
TEST(Yaml, GivingUpAnEntryNeverChangesWhatAnAliasShows) {
  auto doc = yaml::read_document(
      "a: &m {x: {y: 1}, z: 2}\n"  // repeated by b
      "b: *m\n"
      "c: {k: &s {v: 1}, w: 3}\n"  // held once; its k is repeated by d
      "d: *s\n"
      "e: {f: {g: 1}}\n");
  ASSERT_TRUE(doc.has_value()) << doc.error().display();
  yaml::Unshared root(*doc);
  EXPECT_FALSE(root.value(0));
  EXPECT_FALSE(root.value(1));

  auto c = root.value(2);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->value(0));
  c->give_up(0);
  EXPECT_FALSE((*c)->entries[0].first);
  EXPECT_FALSE((*c)->entries[0].second);
  const yaml::Node& s = *root->entries[3].second;  // d still shows the whole of s
  ASSERT_EQ(s.entries.size(), 1u);
  EXPECT_EQ(s.entries[0].first->text, "v");

  {
    const yaml::NodeRef kept = root->entries[4].second;
    EXPECT_FALSE(root.value(4));
  }
  auto e = root.value(4);
  ASSERT_TRUE(e);
  auto f = e->value(0);
  ASSERT_TRUE(f);
  f->give_up(0);
  EXPECT_TRUE((*e)->entries[0].second->entries.at(0).first == yaml::NodeRef());

  // Once a gives m up, b alone shows it, and so may give up its entries.
  const yaml::NodeRef x = root->entries[1].second->entries[0].second;
  root.give_up(0);
  auto m = root.value(1);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->value(0));  // x is held here too
  m->give_up(1);
  EXPECT_EQ((*m)->entries[0].second, x);
  EXPECT_EQ(x->entries.at(0).first->text, "y");
}

// ---- errors and the API key check ----

TEST(ConfigErrorText, EachCaseDisplaysItsText) {
  struct {
    ConfigError error;
    ConfigError::Kind kind;
    const char* text;
  } cases[] = {
      {ConfigError::load_failed(IoError{IoErrorKind::NotFound, ENOENT, "No such file or directory"}),
       ConfigError::Kind::LoadFailed, "Failed to load config file"},
      {ConfigError::invalid(yaml::Error{"did not find expected key", 3, 4}), ConfigError::Kind::Invalid,
       "Invalid configuration"},
      {ConfigError::profile_not_found("x"), ConfigError::Kind::ProfileNotFound, "Profile 'x' not found"},
      {ConfigError::profile_not_found(""), ConfigError::Kind::ProfileNotFound, "Profile '' not found"},
      {ConfigError::invalid_api_key(), ConfigError::Kind::InvalidApiKey, "API key contains invalid characters"},
      {ConfigError::missing_api_key(), ConfigError::Kind::MissingApiKey, "No API key found"},
      {ConfigError::invalid_uri(), ConfigError::Kind::InvalidUri, "Invalid URI"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.text);
  }
  EXPECT_EQ(static_cast<int>(ConfigError::Kind::InvalidUri), 5);
  EXPECT_EQ(IoError({IoErrorKind::NotFound, ENOENT, "No such file or directory"}).display(),
            "No such file or directory (os error 2)");
}

TEST(ApiKeyCheck, RefusesOnlyNonAsciiAndAbsence) {
  struct {
    std::optional<std::string> key;
    const char* error;
  } cases[] = {
      {std::nullopt, "No API key found"},
      {"", nullptr},
      {"abc123", nullptr},
      {"with space", nullptr},
      {"trailing newline\n", nullptr},
      {std::string("ctl\x01\x7f", 5), nullptr},
      {"caf\xc3\xa9", "API key contains invalid characters"},
      {"\x80", "API key contains invalid characters"},
  };
  for (const auto& c : cases) {
    ClientConfig config;
    config.api_key = c.key;
    auto checked = config.check_api_key();
    if (c.error) {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().display(), c.error);
    } else {
      EXPECT_TRUE(checked.has_value()) << *c.key;
    }
  }
}

TEST(UserAgent, ClientNameThenBuildVersion) {
  ClientConfig config;
  config.user_agent = default_user_agent();
  EXPECT_EQ(config.user_agent, std::string("default/") + kBuildVersion);
  ClientConfig renamed = with_user_agent(config, "morvane-pysdk");
  EXPECT_EQ(renamed.user_agent, std::string("morvane-pysdk/") + kBuildVersion);
  EXPECT_EQ(std::string_view(kBuildVersion).substr(0, 7), "0.1.3 (");
  // The source revision (with "+" for a tree that had changes), or "unknown" for a build from a
  // source archive; the build profile; the operating system and processor.
  EXPECT_TRUE(std::regex_match(kBuildVersion, std::regex(R"(0\.1\.3 \((HEAD:[0-9a-f]{7,40}\+?|unknown), )"
                                                         R"((release|debug), linux/[a-z0-9_]+\))")))
      << kBuildVersion;
}

TEST(ClientConfigCopy, CopyIsIndependent) {
  ClientConfig a;
  a.profile = "p";
  a.api_key = "k";
  a.api_endpoint = *parse_uri("https://a.example.com/base");
  ClientConfig b = a;
  a.api_key = "changed";
  a.api_endpoint.host = "other";
  a.profile += "x";
  EXPECT_EQ(b.profile, "p");
  EXPECT_EQ(b.api_key, "k");
  EXPECT_EQ(b.api_endpoint.host, "a.example.com");
}

// ---- endpoint URIs ----

TEST(EndpointUri, AcceptsAbsoluteHttpUrls) {
  struct {
    const char* text;
    const char* scheme;
    const char* host;
    std::optional<uint16_t> port;
    const char* path;
    std::optional<std::string> query;
    const char* origin;
  } cases[] = {
      {"https://api.morvane.com", "https", "api.morvane.com", std::nullopt, "", std::nullopt, "https://api.morvane.com"},
      {"http://localhost:8080/", "http", "localhost", 8080, "/", std::nullopt, "http://localhost:8080"},
      {"HTTPS://Example.COM:443/api/v1?x=1&y", "https", "Example.COM", 443, "/api/v1", "x=1&y",
       "https://Example.COM:443"},
      {"http://127.0.0.1:1?", "http", "127.0.0.1", 1, "", "", "http://127.0.0.1:1"},
      {"http://[::1]:65535/p%20q", "http", "[::1]", 65535, "/p%20q", std::nullopt, "http://[::1]:65535"},
      {"https://host:/x", "https", "host", std::nullopt, "/x", std::nullopt, "https://host"},
  };
  for (const auto& c : cases) {
    auto uri = parse_uri(c.text);
    ASSERT_TRUE(uri.has_value()) << c.text << ": " << uri.error().reason;
    EXPECT_EQ(uri->text, c.text);
    EXPECT_EQ(uri->scheme, c.scheme);
    EXPECT_EQ(uri->host, c.host);
    EXPECT_EQ(uri->port, c.port) << c.text;
    EXPECT_EQ(uri->path, c.path);
    EXPECT_EQ(uri->query, c.query) << c.text;
    EXPECT_EQ(uri->origin(), c.origin);
  }
  EXPECT_EQ(parse_uri("https://h")->port_or_default(), 443);
  EXPECT_EQ(parse_uri("HTTP://h")->port_or_default(), 80);
  EXPECT_EQ(parse_uri("http://h:8443")->port_or_default(), 8443);
}

TEST(EndpointUri, RefusesEverythingElse) {
  const char* cases[] = {
      "",
      "api.morvane.com",
      "/catalog",
      "//host/x",
      "ftp://host",
      "https:host",
      "https:/host",
      "https://",
      "https:///path",
      "https://:443",
      "https://user:pw@host",
      "https://host:99999",
      "https://host:8o",
      "https://host/#frag",
      "https://ho st",
      " https://host",
      "https://host ",
      "https://host/a b",
      "https://host/\x01",
      "https://host/<x>",
      "https://host/%zz",
      "https://host/%4",
      "https://h\xc3\xa9st",
      "https://host/?q=`",
      "https://[::1",
      "https://[zz]",
      "https://[::1]x",
      "1http://host",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_uri(text).has_value()) << '"' << text << '"';
}

}  // namespace
}  // namespace morvane::config
