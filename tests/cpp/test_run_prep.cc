// Run preparation: the project file, the parameter resolution, secret encryption and the archive
// (also when its files change while it is packed, and when the interrupt check stops it).
#include <gtest/gtest.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <limits.h>
#include <sched.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <charconv>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "aliased_text.h"
#include "common/uuid_text.h"
#include "cpu_time.h"
#include "project/archive.h"
#include "project/parameters.h"
#include "project/project_file.h"
#include "project/secret.h"
#include "same_hash_names.h"
#include "util/interrupt.h"
#include "util/unique_fd.h"

namespace morvane::project {
namespace {

namespace fs = std::filesystem;

constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

std::string with_id(const std::string& rest) { return std::string("project: {id: ") + kId + "}\n" + rest; }

ProjectFile parse_ok(const std::string& text) {
  auto file = parse_project_file(text);
  EXPECT_TRUE(file) << (file ? "" : file.error().text());
  return file ? std::move(*file) : ProjectFile{};
}

// ---- project file ----

TEST(ProjectFile, ReadsDeclarationsInNameOrderWithDefaults) {
  auto file = parse_ok(std::string("version: 3\nproject:\n  id: \"{67E55044-10B1-426F-9247-BB680E5FE0C8}\"\n"
                                   "  name: demo\n  description: text\nparameters:\n"
                                   "  b: {type: int, required: true, default: 5}\n  a:\n  c: {type: secret, key: k}\n"
                                   "  a: {type: bool}\n"));
  EXPECT_EQ(common::format_uuid(file.project.id), kId);
  EXPECT_EQ(file.project.name, "demo");
  EXPECT_EQ(file.project.description, "text");
  ASSERT_EQ(file.parameters.size(), 3u);
  EXPECT_EQ(file.parameters.begin()->first, "a");
  EXPECT_EQ(file.parameters.at("a").type, ParameterType::Bool);  // the later declaration wins
  EXPECT_TRUE(file.parameters.at("b").required);
  EXPECT_EQ(file.parameters.at("c").key, "k");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(file.parameters.at("c").default_value));
}

TEST(ProjectFile, IdForms) {
  for (const char* id : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E5504410B1426F9247BB680E5FE0C8",
                         "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto file = parse_ok(std::string("project: {id: \"") + id + "\"}\n");
    EXPECT_EQ(common::format_uuid(file.project.id), kId) << id;
  }
}

TEST(ProjectFile, ParametersWithoutAValueDeclareNone) {
  for (const char* rest : {"parameters:\n", "parameters: ~\n", "parameters: null\n", "parameters: {}\n"}) {
    auto file = parse_project_file(with_id(rest));
    ASSERT_TRUE(file) << rest << file.error().text();
    EXPECT_TRUE(file->parameters.empty()) << rest;
  }
}

// A project file after `count` %TAG directives.
std::string many_tag_directives(size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += "%TAG !h" + std::to_string(i) + "! tag:example.com,2000:\n";
  return out + "---\n" + with_id("");
}

TEST(ProjectFile, RefusedDocuments) {
  const std::string cases[] = {
      "",
      "parameters: {}\n",
      "project: {name: x}\n",
      "project: {id: nope}\n",
      "- a\n- b\n",
      with_id("parameters: {p: {type: String}}\n"),
      with_id("parameters: {p: {required: yes please}}\n"),
      with_id("parameters: {p: {required: true, required: false}}\n"),
      with_id("parameters: [a, b]\n"),
      with_id("project: {id: " + std::string(kId) + "}\n"),
      "project: {id: " + std::string(kId) + ", id: " + std::string(kId) + "}\n",
      "a: &a [1, 1, 1, 1, 1, 1, 1, 1, 1, 1]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
      "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
      "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\n" + with_id(""),
      many_tag_directives(65),
      // Longer than a project file may be.
      with_id("# " + std::string(kMaxProjectFileSize, 'x') + "\n"),
  };
  for (const auto& text : cases) {
    auto file = parse_project_file(text);
    ASSERT_FALSE(file) << text;
    EXPECT_EQ(file.error().text(), "failed to parse project file") << text;
  }
}

// ---- defaults and their text forms ----

// The form of a resolved value: "str:x", "int:5", "float:2.5" (its shortest text: "float:1e+300",
// "float:inf", "float:-0"), "bool:1", "secret:<key>:<value>", "vault:v".
std::string value_form(const ParameterValue& value) {
  const auto& v = value.v;
  if (auto* s = std::get_if<std::string>(&v)) return "str:" + *s;
  if (auto* i = std::get_if<int64_t>(&v)) return "int:" + std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) {
    char text[32];
    return "float:" + std::string(text, std::to_chars(text, text + sizeof text, *d).ptr);
  }
  if (auto* b = std::get_if<bool>(&v)) return std::string("bool:") + (*b ? "1" : "0");
  if (auto* s = std::get_if<SecretValue>(&v)) return "secret:" + s->key + ":" + s->value;
  return "vault:" + std::get<VaultValue>(v).value;
}

// Text values the caller gives, by name.
CallerParameters given(const std::map<std::string, std::string>& values) {
  CallerParameters out;
  for (const auto& [name, value] : values) out[name] = RawParameterValue{value};
  return out;
}

// What resolving `file` with the caller's values makes of parameter `name`: its value's form, "none"
// where it has no value, or the resolution's failure text.
std::string resolved_form(const ProjectFile& file, CallerParameters caller = {}, const std::string& name = "p") {
  auto resolved = resolve_run_parameters(file, std::move(caller), []() -> Expected<OrganizationKey, std::string> {
    return unexpected(std::string("no key is fetched for a default"));
  });
  if (!resolved) return resolved.error().message;
  for (const auto& parameter : *resolved) {
    if (parameter.name == name) return value_form(parameter.value);
  }
  return "none";
}

// Adopts the locale `name` for every category while it lives, as a script's
// locale.setlocale(locale.LC_ALL, name) does. Where the system has none of that name, it is made
// with localedef (from Debian's locales) into a folder of its own that LOCPATH names. error() says
// why where neither works.
class AdoptedLocale {
 public:
  explicit AdoptedLocale(const std::string& name) : previous_(setlocale(LC_ALL, nullptr)) {
    if (setlocale(LC_ALL, name.c_str())) return;
    const size_t dot = name.find('.');
    char folder[] = "/tmp/morvane-locale-XXXXXX";
    if (dot == std::string::npos || !mkdtemp(folder)) {
      error_ = "no locale " + name + ", and no folder to make it in";
      return;
    }
    folder_ = folder;
    const std::string command = "localedef -i " + name.substr(0, dot) + " -f " + name.substr(dot + 1) + " '" +
                                (folder_ / name).string() + "' 2>&1";
    const int status = std::system(command.c_str());
    if (const char* path = std::getenv("LOCPATH")) previous_path_ = path;
    setenv("LOCPATH", folder_.c_str(), 1);
    if (!setlocale(LC_ALL, name.c_str())) {
      error_ = "no locale " + name + ", and `" + command + "` (exit status " + std::to_string(status) +
               ") made none; Debian's locales package holds the sources it reads";
    }
  }
  ~AdoptedLocale() {
    setlocale(LC_ALL, previous_.c_str());
    if (folder_.empty()) return;
    if (previous_path_) {
      setenv("LOCPATH", previous_path_->c_str(), 1);
    } else {
      unsetenv("LOCPATH");
    }
    fs::remove_all(folder_);
  }
  AdoptedLocale(const AdoptedLocale&) = delete;
  AdoptedLocale& operator=(const AdoptedLocale&) = delete;
  const std::string& error() const { return error_; }

 private:
  std::string previous_;
  std::optional<std::string> previous_path_;
  fs::path folder_;
  std::string error_;
};

// Every row reads the same in the C locale and in one a caller may adopt: Turkish, whose decimal
// point is a comma and whose 'I' does not lower to 'i'.
TEST(Parameters, DefaultConversionAndInvalidValueTexts) {
  struct Case {
    const char* declaration;
    const char* expected;  // the converted value's form, or the error text
  };
  const Case cases[] = {
      {"{type: str, default: x}", "str:x"},
      {"{type: str, default: ''}", "str:"},
      {"{type: int, default: 0}", "int:0"},
      {"{type: int, default: 0x10}", "int:16"},
      {"{type: int, default: -9223372036854775808}", "int:-9223372036854775808"},
      {"{type: float, default: 3}", "float:3"},
      {"{type: float, default: 10.75}", "float:10.75"},
      {"{type: float, default: 2.5e-3}", "float:0.0025"},
      {"{type: float, default: !!float 1.5}", "float:1.5"},
      {"{type: float, default: +1.5}", "float:1.5"},
      {"{type: float, default: .5}", "float:0.5"},
      {"{type: float, default: 1.}", "float:1"},
      {"{type: float, default: 1.e5}", "float:1e+05"},
      {"{type: float, default: 1E-2}", "float:0.01"},
      {"{type: float, default: -2.5}", "float:-2.5"},
      {"{type: float, default: 1e400}", "float:inf"},
      {"{type: float, default: -1e400}", "float:-inf"},
      {"{type: float, default: 1e99999999999999999999}", "float:inf"},
      {"{type: float, default: 1e-400}", "float:0"},
      {"{type: float, default: -1e-400}", "float:-0"},
      {"{type: float, default: 0.000000000000000000000000001e-300}", "float:0"},
      {"{type: float, default: 1000000000000000000000000000e300}", "float:inf"},
      {"{type: float, default: 00001e-400}", "float:0"},
      {"{type: float, default: 4.9e-324}", "float:5e-324"},
      {"{type: float, default: .INF}", "float:inf"},
      {"{type: float, default: .Inf}", "float:inf"},
      {"{type: float, default: +.inf}", "float:inf"},
      {"{type: float, default: -.INF}", "float:-inf"},
      {"{type: float, default: .NaN}", "float:nan"},
      {"{type: float, default: !!float 7}", "float:7"},
      {"{type: float, default: 0o17}", "float:15"},
      {"{type: float, default: 0x1F}", "float:31"},
      // Integers past 64 bits in every base: the nearest double, ties to even, infinity past the
      // largest double.
      {"{type: float, default: 0o1000000000000000000000}", "float:9223372036854775808"},
      {"{type: float, default: 0o1777777777777777777777}", "float:18446744073709551616"},
      {"{type: float, default: !!float 0o1000000000000000000000}", "float:9223372036854775808"},
      {"{type: float, default: 0o2000000000000000004001}", "float:18446744073709555712"},
      {"{type: float, default: 0o2000000000000000004000}", "float:18446744073709551616"},
      {"{type: float, default: 0o2000000000000000014000}", "float:18446744073709559808"},
      {"{type: float, default: 0x10000000000000800}", "float:18446744073709551616"},
      {"{type: float, default: 0x10000000000000801}", "float:18446744073709555712"},
      {"{type: float, default: 0x100000000000008010}", "float:295147905179352891392"},
      {"{type: float, default: 0x1FFFFFFFFFFFFF80000000000000000000001}", "float:4.460149039706125e+43"},
      {"{type: float, default: 18446744073709553664}", "float:18446744073709551616"},
      {"{type: float, default: -18446744073709553665}", "float:-18446744073709555712"},
      {"{type: bool, default: false}", "bool:0"},
      {"{type: vault, default: v}", "vault:v"},
      {"{type: secret, default: abc, key: k}", "secret:k:abc"},
      {"{type: str, default: null}", "none"},
      {"{type: secret, key: k}", "none"},
      {"{type: int, default: 1.5}", "invalid value Number(1.5) of type int"},
      {"{type: int, default: 3.0}", "invalid value Number(3.0) of type int"},
      {"{type: int, default: 9223372036854775808}", "invalid value Number(9223372036854775808) of type int"},
      {"{type: int, default: '7'}", "invalid value String(\"7\") of type int"},
      {"{type: str, default: 5}", "invalid value Number(5) of type str"},
      {"{type: bool, default: .inf}", "invalid value Number(.inf) of type bool"},
      {"{type: bool, default: -.inf}", "invalid value Number(-.inf) of type bool"},
      {"{type: bool, default: .nan}", "invalid value Number(.nan) of type bool"},
      {"{type: bool, default: 0o1000000000000000000000}", "invalid value Number(9223372036854775808.0) of type bool"},
      {"{type: bool, default: 0x8000000000000000}", "invalid value Number(9223372036854775808.0) of type bool"},
      {"{type: bool, default: 18446744073709551615}", "invalid value Number(18446744073709551615) of type bool"},
      {"{type: bool, default: 18446744073709551616}", "invalid value Number(18446744073709551616.0) of type bool"},
      {"{type: bool, default: !!float 2.5e-3}", "invalid value Number(0.0025) of type bool"},
      {"{type: bool, default: .INF}", "invalid value Number(.inf) of type bool"},
      {"{type: str, default: true}", "invalid value Bool(true) of type str"},
      {"{type: secret, default: \"a\\tb\"}", "invalid value String(\"a\\tb\") of type secret"},
      {"{type: int, default: \"a\\x85b\\x9bc\\u00a0\\u0301\"}",
       "invalid value String(\"a\\u{85}b\\u{9b}c\\u{a0}\\u{301}\") of type int"},
      {"{type: bool, default: [1, x, ~]}", "invalid value Sequence [Number(1), String(\"x\"), Null] of type bool"},
      {"{type: int, default: {a: 1}}", "invalid value Mapping {String(\"a\"): Number(1)} of type int"},
      {"{type: int, default: !t x}", "invalid value TaggedValue { tag: !t, value: String(\"x\") } of type int"},
  };
  const std::string octal_sevens = "0o" + std::string(400, '7');
  const std::string decimal_nines = std::string(400, '9');
  // Texts past a double's range whose exponent's sign does not tell which way.
  const std::string above = std::string(400, '0') + "1" + std::string(400, '0') + "e-50";
  const std::string below = "0." + std::string(700, '0') + "1e300";
  const std::string leading_zeros = std::string(500, '0') + "1e-400";
  const std::string in_range = "0." + std::string(400, '0') + "25e401";
  const std::vector<std::pair<std::string, std::string>> rows = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& c : cases) out.emplace_back(c.declaration, c.expected);
    out.emplace_back("{type: float, default: " + octal_sevens + "}", "float:inf");
    out.emplace_back("{type: float, default: " + decimal_nines + "}", "float:inf");
    out.emplace_back("{type: float, default: 0x" + std::string(300, 'F') + "}", "float:inf");
    out.emplace_back("{type: float, default: " + above + "}", "float:inf");
    out.emplace_back("{type: float, default: -" + above + "}", "float:-inf");
    out.emplace_back("{type: float, default: " + below + "}", "float:0");
    out.emplace_back("{type: float, default: -" + below + "}", "float:-0");
    out.emplace_back("{type: float, default: " + leading_zeros + "}", "float:0");
    out.emplace_back("{type: float, default: " + in_range + "}", "float:2.5");
    return out;
  }();
  for (const char* locale : {"C", "tr_TR.UTF-8"}) {
    AdoptedLocale adopted(locale);
    ASSERT_EQ(adopted.error(), "");
    for (const auto& [declaration, expected] : rows) {
      auto file = parse_ok(with_id("parameters: {p: " + declaration + "}\n"));
      EXPECT_EQ(resolved_form(file), expected) << declaration << " in the locale " << locale;
    }
  }
}

// The reading gives up the parts of the document it is done with, and that changes nothing that an
// alias shows: defaults that repeat the project record, a key the reading skips and an earlier
// declaration's default, and a declaration repeated by a later one, read as written, also where
// another key repeats all the declarations.
TEST(ProjectFile, AliasesOfWhatTheReadingIsDoneWithReadAsWritten) {
  for (const bool repeated : {false, true}) {
    SCOPED_TRACE(repeated ? "the declarations repeated" : "the declarations held once");
    auto file = parse_ok("x: &x skipped\nproject: &p {id: " + std::string(kId) + ", name: n}\nparameters: " +
                         (repeated ? "&q" : "") +
                         "\n  a: &d {type: str, default: &v v}\n  b: {default: *p}\n  c: *d\n"
                         "  e: {type: str, default: *x}\n  f: {type: vault, default: *v}\n" +
                         (repeated ? "again: *q\n" : ""));
    EXPECT_EQ(file.project.name, "n");
    ASSERT_EQ(file.parameters.size(), 5u);
    const auto form = [&](const char* name) {
      const DeclaredDefault& value = file.parameters.at(name).default_value;
      if (const auto* invalid = std::get_if<InvalidDefault>(&value)) return *invalid->value;
      return value_form(std::get<ParameterValue>(value));
    };
    EXPECT_EQ(form("a"), "str:v");
    EXPECT_EQ(form("b"), "Mapping {String(\"id\"): String(\"" + std::string(kId) + "\"), String(\"name\"): String(\"n\")}");
    EXPECT_EQ(form("c"), "str:v");
    EXPECT_EQ(form("e"), "str:skipped");
    EXPECT_EQ(form("f"), "vault:v");
  }
}

// A default is converted as its declaration is read, and keeps nothing of the document's tree: a
// tagged default reads as its text, a default its type cannot take shows its tag, and that default
// fails only where resolution uses it, in name order: a caller's value passes over it.
TEST(Parameters, TaggedAndInvalidDefaultsResolveAsDeclared) {
  const std::string prefix = "tag:example.com,2000:";
  auto file = parse_ok("%TAG !a! " + prefix + "\n---\n" +
                       with_id("parameters:\n  p: {type: int, default: !a!x y}\n  q: {required: true}\n"
                               "  s: {default: !a!x y}\n  v: {type: vault, default: !a!x z}\n"));
  const std::string invalid = "invalid value TaggedValue { tag: " + prefix + "x, value: String(\"y\") } of type int";
  EXPECT_EQ(resolved_form(file), invalid);
  EXPECT_EQ(resolved_form(file, given({{"q", "w"}})), invalid);
  EXPECT_EQ(resolved_form(file, given({{"p", "5"}})), "missing required parameter: q");
  EXPECT_EQ(resolved_form(file, given({{"p", "5"}, {"q", "w"}}), "s"), "str:y");
  EXPECT_EQ(resolved_form(file, given({{"p", "5"}, {"q", "w"}}), "v"), "vault:z");
  EXPECT_EQ(resolved_form(file, given({{"p", "5"}, {"q", "w"}})), "str:5");
  // What the declaration keeps is the error's cut text, the tag's prefix in it as the error shows it.
  const auto& declared = file.parameters.at("p").default_value;
  ASSERT_TRUE(std::holds_alternative<InvalidDefault>(declared));
  EXPECT_EQ(*std::get<InvalidDefault>(declared).value, "TaggedValue { tag: " + prefix + "x, value: String(\"y\") }");
  // In name order also where the invalid default is declared first and the missing parameter sorts
  // first.
  auto ordered = parse_ok(with_id("parameters:\n  b: {type: int, default: x}\n  a: {required: true}\n"));
  EXPECT_EQ(resolved_form(ordered), "missing required parameter: a");
  EXPECT_EQ(resolved_form(ordered, given({{"a", "w"}})), "invalid value String(\"x\") of type int");
}

// ---- keys and encryption ----

struct KeyPair {
  EVP_PKEY* key = nullptr;
  ~KeyPair() { EVP_PKEY_free(key); }
  std::string public_pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(len));
    BIO_free(bio);
    return out;
  }
  // The PKCS#1 form ("RSA PUBLIC KEY"), which the key reader must refuse.
  std::string pkcs1_pem() const {
    OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific", nullptr);
    unsigned char* data = nullptr;
    size_t len = 0;
    std::string out;
    if (ctx && OSSL_ENCODER_to_data(ctx, &data, &len) == 1) {
      out.assign(reinterpret_cast<const char*>(data), len);
    } else {
      ADD_FAILURE() << "cannot write the PKCS#1 form of the test key";
    }
    OPENSSL_free(data);
    OSSL_ENCODER_CTX_free(ctx);
    return out;
  }
  std::string decrypt(const std::string& b64) const {
    std::string cipher(b64.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(cipher.data()),
                            reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    cipher.resize(static_cast<size_t>(n) - (b64.size() - b64.find_last_not_of('=') - 1));
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_decrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
    EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256());
    EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256());
    std::string plain(cipher.size(), '\0');
    size_t len = plain.size();
    int ok = EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                              reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size());
    EVP_PKEY_CTX_free(ctx);
    if (ok != 1) return "<decryption failed>";
    plain.resize(len);
    return plain;
  }
};

const KeyPair& rsa2048() {
  static KeyPair* pair = [] {
    auto* p = new KeyPair();
    p->key = EVP_RSA_gen(2048);
    return p;
  }();
  return *pair;
}

common::Uuid project_id() { return *common::parse_uuid(kId); }

TEST(Secret, EncryptsForThePrivateKeyWithAFreshSeed) {
  auto key = parse_public_key_pem(rsa2048().public_pem());
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->size(), 256u);
  auto a = encrypt_secret(*key, project_id(), "hünter2");
  auto b = encrypt_secret(*key, project_id(), "hünter2");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 344u);  // 256 bytes in base64, one line
  EXPECT_EQ(rsa2048().decrypt(*a), std::string(kId) + "=hünter2");
  // The plain text may be k - 66 = 190 bytes: the id (36), "=" and 153 bytes of secret.
  EXPECT_TRUE(encrypt_secret(*key, project_id(), std::string(153, 'x')));
  EXPECT_FALSE(encrypt_secret(*key, project_id(), std::string(154, 'x')));
}

TEST(Secret, RefusedKeys) {
  const std::string pem = rsa2048().public_pem();
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, ec);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  const std::string ec_pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  EVP_PKEY_free(ec);
  const std::string cases[] = {
      "", "not a key", rsa2048().pkcs1_pem(), ec_pem, pem + pem,
      "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
  };
  for (const auto& text : cases) EXPECT_FALSE(parse_public_key_pem(text)) << text;
  EXPECT_TRUE(parse_public_key_pem(pem + "\n\n"));
}

// ---- resolution ----

struct FetchCount {
  int calls = 0;
  KeyFetcher fetcher() {
    return [this]() -> Expected<OrganizationKey, std::string> {
      ++calls;
      return OrganizationKey{"org-key", *parse_public_key_pem(rsa2048().public_pem())};
    };
  }
};

TEST(Parameters, ResolutionOrderTypesAndOneKeyFetch) {
  auto file = parse_ok(with_id("parameters:\n  c: {type: str}\n  b: {type: int, default: 2}\n  a: {}\n"
                               "  s1: {type: secret, key: mine}\n  s2: {type: secret}\n  v: {type: vault}\n"));
  FetchCount count;
  CallerParameters caller;
  caller["c"] = RawParameterValue{int64_t{5}};
  caller["a"] = std::nullopt;
  caller["s1"] = RawParameterValue{std::string("x")};
  caller["s2"] = RawParameterValue{std::string("y")};
  caller["v"] = RawParameterValue{std::string("t")};
  auto out = resolve_run_parameters(file, std::move(caller), count.fetcher());
  ASSERT_TRUE(out) << out.error().message;
  std::vector<std::string> names;
  for (const auto& p : *out) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "c", "s1", "s2", "v"}));
  EXPECT_EQ(std::get<int64_t>((*out)[1].value.v), 5);  // the caller's type, whatever is declared
  EXPECT_EQ(std::get<SecretValue>((*out)[2].value.v).key, "org-key");
  EXPECT_EQ(std::get<std::string>((*out)[4].value.v), "t");
  EXPECT_EQ(count.calls, 1);
}

TEST(Parameters, FailuresComeBeforeAnyKeyFetch) {
  auto file = parse_ok(with_id("parameters:\n  r: {required: true}\n  s: {type: secret}\n"));
  struct Case {
    std::map<std::string, std::optional<RawParameterValue>> given;
    ParameterError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {{{"zzz", std::nullopt}}, ParameterError::Kind::Value, "unknown parameter: zzz"},
      {{}, ParameterError::Kind::Value, "missing required parameter: r"},
      {{{"r", RawParameterValue{true}}, {"s", RawParameterValue{true}}}, ParameterError::Kind::Value,
       "Expected string value for parameter 's', got bool"},
      {{{"r", RawParameterValue{true}}, {"s", RawParameterValue{2.5}}}, ParameterError::Kind::Value,
       "Expected string value for parameter 's', got float"},
  };
  for (const auto& c : cases) {
    FetchCount count;
    CallerParameters caller(c.given.begin(), c.given.end());
    auto out = resolve_run_parameters(file, std::move(caller), count.fetcher());
    ASSERT_FALSE(out) << c.text;
    EXPECT_EQ(out.error().kind, c.kind);
    EXPECT_EQ(out.error().message, c.text);
    EXPECT_EQ(count.calls, 0);
  }
}

// ---- archive ----

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/morvane-run-XXXXXX";
    base_ = mkdtemp(tmpl);
    root_ = base_ / "p";
    fs::create_directory(root_);
    write("morvane_project.yml", with_id(""));
  }
  void TearDown() override { fs::remove_all(base_); }
  void write(const std::string& name, const std::string& content) {
    std::ofstream(root_ / name, std::ios::binary) << content;
  }
  ProjectResult<std::string> pack(uint64_t max_bytes = kMaxRunRequestBytes) {
    auto found = find_project_file(root_);
    if (!found) return unexpected(std::move(found).error());
    return pack_project(*found, max_bytes);
  }
  fs::path base_, root_;
};

TEST_F(ArchiveTest, EntriesAndTheirMetadata) {
  write("a.py", "print(1)\n");
  write("b.sql", std::string(100000, 'x'));
  write("requirements.txt", "");
  write("notes.md", "no");
  write("C.PY", "no");
  fs::create_directory(root_ / "sub");
  write("sub/d.sql", "no");
  fs::create_symlink(root_ / "sub" / "d.sql", root_ / "link.sql");
  chmod((root_ / "a.py").c_str(), 0700);
  auto bytes = pack();
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_LT(bytes->size(), 2000u);  // deflated

  zip_error_t error;
  zip_source_t* src = zip_source_buffer_create(bytes->data(), bytes->size(), 0, &error);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  ASSERT_NE(z, nullptr);
  std::map<std::string, std::string> contents;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st), 0);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    ASSERT_EQ(zip_file_get_external_attributes(z, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes), 0);
    EXPECT_EQ(opsys, ZIP_OPSYS_UNIX);
    EXPECT_EQ(attributes >> 16, 0100644u);
    struct tm when;
    time_t t = st.mtime;
    localtime_r(&t, &when);
    EXPECT_EQ(when.tm_year + 1900, 1980);  // libzip reads the DOS time as local time: 1980-01-01
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    ASSERT_EQ(zip_fread(f, data.data(), st.size), static_cast<zip_int64_t>(st.size));
    zip_fclose(f);
    contents[st.name] = data;
  }
  zip_close(z);
  EXPECT_EQ(contents.size(), 5u);
  EXPECT_EQ(contents["a.py"], "print(1)\n");
  EXPECT_EQ(contents["b.sql"], std::string(100000, 'x'));
  EXPECT_EQ(contents["requirements.txt"], "");
  EXPECT_EQ(contents["link.sql"], "no");
  EXPECT_EQ(contents.count("morvane_project.yml"), 1u);
}

TEST_F(ArchiveTest, RefusedFiles) {
  struct Case {
    std::function<void(const fs::path&)> make;
    std::string text;
  };
  const Case cases[] = {
      {[](const fs::path& r) { fs::create_directory(r / "dir.py"); }, "failed to read project file"},
      {[](const fs::path& r) { fs::create_symlink(r / "missing", r / "dangling.py"); }, "failed to read project file"},
      {[](const fs::path& r) { ASSERT_EQ(mkfifo((r / "pipe.sql").c_str(), 0600), 0); }, "failed to create archive"},
      {[](const fs::path& r) {
         std::ofstream(r.parent_path() / "outside.py") << "x";
         fs::create_symlink(r.parent_path() / "outside.py", r / "out.py");
       },
       "symbolic link out.py leads outside the project folder"},
      {[](const fs::path& r) { fs::create_symlink(r.parent_path(), r / "up.py"); }, 
       "symbolic link up.py leads outside the project folder"},
      {[](const fs::path& r) {
         // A folder beside the project whose name starts with the project folder's own.
         fs::path sibling = r.parent_path() / (r.filename().string() + "2");
         fs::create_directories(sibling);
         std::ofstream(sibling / "stolen.py") << "secret";
         fs::create_symlink(sibling / "stolen.py", r / "lib.py");
       },
       "symbolic link lib.py leads outside the project folder"},
  };
  for (const auto& c : cases) {
    for (const auto& entry : fs::directory_iterator(root_)) {
      if (entry.path().filename() != "morvane_project.yml") fs::remove_all(entry.path());
    }
    c.make(root_);
    auto bytes = pack();
    ASSERT_FALSE(bytes) << c.text;
    EXPECT_EQ(bytes.error().text(), c.text);
  }
}

TEST_F(ArchiveTest, ThePackedSizeIsBoundedNotTheFilesOwn) {
  // 256 KiB that Deflate cannot shrink, and 1 MiB of zeros that it shrinks to about a kilobyte.
  std::string noise(256 << 10, '\0');
  uint32_t state = 12345;
  for (char& c : noise) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  write("zeros.sql", std::string(1 << 20, '\0'));
  auto small = pack(128 << 10);
  ASSERT_TRUE(small) << small.error().text();

  write("noise.py", noise);
  auto whole = pack();
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_TRUE(pack(whole->size()));
  for (uint64_t limit : {uint64_t{128} << 10, uint64_t{whole->size() - 1}}) {
    auto refused = pack(limit);
    ASSERT_FALSE(refused) << limit;
    EXPECT_EQ(refused.error().text(), "run request larger than gRPC's message limit of 2147483647 bytes");
  }
}

// The interrupt check as the test's hook into packing: it runs after every 1,024 names listed,
// between the listing and the reading of each entry, and after every MiB read inside one. It counts its runs, makes `g_change` once
// (at its first run, or once `g_open_file` is open, i.e. being read) and asks to stop from its
// `g_fire_at`-th run on.
int g_runs = 0;
int g_fire_at = 0;  // 0: never
std::function<void()> g_change;
fs::path g_open_file;

bool is_open(const fs::path& file) {
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec) == file) return true;
  }
  return false;
}

bool hook_check() {
  ++g_runs;
  if (g_change && (g_open_file.empty() || is_open(g_open_file))) {
    auto change = std::move(g_change);
    g_change = nullptr;
    change();
  }
  return g_fire_at > 0 && g_runs >= g_fire_at;
}

struct Hooked {
  explicit Hooked(int fire_at, std::function<void()> change = nullptr, fs::path open_file = {}) : scope(&hook_check) {
    g_runs = 0;
    g_fire_at = fire_at;
    g_change = std::move(change);
    g_open_file = std::move(open_file);
  }
  ~Hooked() { g_change = nullptr; }
  interrupt::Scope scope;
};

std::string entry_of(const std::string& bytes, const std::string& name) {
  zip_error_t error;
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!z) return "<not a zip>";
  std::string data;
  zip_stat_t st;
  if (zip_stat(z, name.c_str(), 0, &st) == 0) {
    data.resize(st.size);
    zip_file_t* f = zip_fopen(z, name.c_str(), 0);
    if (zip_fread(f, data.data(), st.size) != static_cast<zip_int64_t>(st.size)) data = "<unreadable>";
    zip_fclose(f);
  }
  zip_close(z);
  return data;
}

TEST_F(ArchiveTest, AFileChangedBetweenListingAndReadingFailsNamingIt) {
  // 3 MiB: the check runs inside it, while it is read.
  const std::string big(3 << 20, 'x');
  // 2,000 kept names whose listing records take 80 bytes each: the check after 1,023 names comes
  // with some hundred names that readdir has fetched but not yet returned.
  const auto many_kept = [](const fs::path& r) {
    for (int i = 0; i < 2000; ++i) {
      std::ofstream(r / ("kept-" + std::string(47 - std::to_string(i).size(), '0') + std::to_string(i) + ".sql"))
          << "k";
    }
  };
  struct Case {
    const char* what;
    std::string victim;  // the entry named in the failure; "*": any entry
    std::function<void(const fs::path&)> make;
    std::function<void(const fs::path&)> change;
    bool while_read;  // the change comes once the victim is open, else at the first check (an
                      // entry's start, or after 1,023 names listed when there are more)
    const char* never_opened = nullptr;  // a file beside the folder that packing must never open
  };
  const Case cases[] = {
      {"link-to-an-outside-file", "victim.py", [](const fs::path& r) { std::ofstream(r / "victim.py") << "mine"; },
       [](const fs::path& r) {
         std::ofstream(r.parent_path() / "outside.py") << "secret";
         fs::remove(r / "victim.py");
         fs::create_symlink(r.parent_path() / "outside.py", r / "victim.py");
       },
       false},
      {"another-file", "victim.py", [](const fs::path& r) { std::ofstream(r / "victim.py") << "mine"; },
       [](const fs::path& r) {
         std::ofstream(r / "new.tmp") << "gone";  // the same size
         fs::rename(r / "new.tmp", r / "victim.py");
       },
       false},
      {"removed", "victim.py", [](const fs::path& r) { std::ofstream(r / "victim.py") << "mine"; },
       [](const fs::path& r) { fs::remove(r / "victim.py"); }, false},
      {"folder-on-the-way-to-an-inside-link", "lib.py",
       [](const fs::path& r) {
         fs::create_directory(r / "sub");
         std::ofstream(r / "sub" / "target.sql") << "inside";
         fs::create_symlink("sub/target.sql", r / "lib.py");
       },
       [](const fs::path& r) {
         fs::create_directory(r.parent_path() / "elsewhere");
         std::ofstream(r.parent_path() / "elsewhere" / "target.sql") << "secret";
         fs::rename(r / "sub", r.parent_path() / "old-sub");
         fs::create_symlink(r.parent_path() / "elsewhere", r / "sub");
       },
       false},
      {"truncated", "big.sql", [&big](const fs::path& r) { std::ofstream(r / "big.sql") << big; },
       [](const fs::path& r) { fs::resize_file(r / "big.sql", 1000); }, true},
      {"grown", "big.sql", [&big](const fs::path& r) { std::ofstream(r / "big.sql") << big; },
       [](const fs::path& r) { std::ofstream(r / "big.sql", std::ios::app) << "more"; }, true},
      {"unchanged", "", [](const fs::path& r) { std::ofstream(r / "victim.py") << "mine"; }, [](const fs::path&) {},
       false},
      {"rewritten-in-place-at-the-same-size", "big.sql",
       [&big](const fs::path& r) { std::ofstream(r / "big.sql") << big; },
       [](const fs::path& r) {
         std::fstream f(r / "big.sql", std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(-16, std::ios::end);
         f << "rewritten bytes!";
       },
       true},
      {"made-again-at-the-same-size", "victim.py", [](const fs::path& r) { std::ofstream(r / "victim.py") << "mine"; },
       [](const fs::path& r) {
         // The file system may hand the freed inode number to the new file.
         fs::remove(r / "victim.py");
         std::ofstream(r / "victim.py") << "anew";
       },
       false},
      {"gone-while-listed", "*", many_kept,
       [](const fs::path& r) {
         for (const auto& entry : fs::directory_iterator(r)) {
           if (entry.path().extension() == ".sql") fs::remove(entry.path());
         }
       },
       false},
      {"swapped-for-a-link-to-an-outside-fifo", "victim.py",
       [](const fs::path& r) {
         std::ofstream(r / "victim.py") << "mine";
         ASSERT_EQ(mkfifo((r.parent_path() / "outside.sql").c_str(), 0600), 0);
       },
       [](const fs::path& r) {
         fs::remove(r / "victim.py");
         fs::create_symlink(r.parent_path() / "outside.sql", r / "victim.py");
       },
       false, "outside.sql"},
      // Renamed in its place: not a link, so only the look before the opening tells.
      {"swapped-for-a-fifo", "victim.py",
       [](const fs::path& r) {
         std::ofstream(r / "victim.py") << "mine";
         ASSERT_EQ(mkfifo((r.parent_path() / "fifo.sql").c_str(), 0600), 0);
       },
       [](const fs::path& r) { fs::rename(r.parent_path() / "fifo.sql", r / "victim.py"); }, false, "fifo.sql"},
      {"swapped-for-a-device", "victim.py",
       [](const fs::path& r) {
         std::ofstream(r / "victim.py") << "mine";
         // The null device's numbers, under a name of its own so that only this test opens it; a
         // FIFO stands in where no device can be made.
         const fs::path device = r.parent_path() / "device.sql";
         if (mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) ASSERT_EQ(mkfifo(device.c_str(), 0600), 0);
       },
       [](const fs::path& r) { fs::rename(r.parent_path() / "device.sql", r / "victim.py"); }, false,
       "device.sql"},
      // Names the listing has fetched from the folder but not yet returned, removed: they come
      // back from readdir all the same and must fail, not be left out.
      {"gone-before-listed", "*", many_kept,
       [](const fs::path& r) {
         std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(r.c_str()), closedir);
         // The check comes after 1,023 names returned, and the same folder lists in the same order.
         for (int at = 0; dirent* entry = readdir(dir.get()); ++at) {
           const std::string name = entry->d_name;
           if (at >= 1023 && at < 1123 && fs::path(name).extension() == ".sql") fs::remove(r / name);
         }
       },
       false},
      {"folder-on-the-way-swapped-for-a-link-to-a-fifo", "lib.py",
       [](const fs::path& r) {
         fs::create_directory(r / "sub");
         std::ofstream(r / "sub" / "target.sql") << "inside";
         fs::create_symlink("sub/target.sql", r / "lib.py");
         fs::create_directory(r.parent_path() / "elsewhere");
         ASSERT_EQ(mkfifo((r.parent_path() / "elsewhere" / "target.sql").c_str(), 0600), 0);
       },
       [](const fs::path& r) {
         fs::rename(r / "sub", r.parent_path() / "old-sub");
         fs::create_symlink(r.parent_path() / "elsewhere", r / "sub");
       },
       false, "elsewhere/target.sql"},
      // The very file listed, reached through a folder outside: a folder on the way that is
      // followed would find it as listed.
      {"folder-on-the-way-swapped-for-a-link-to-the-same-file", "lib.py",
       [](const fs::path& r) {
         fs::create_directory(r / "sub");
         std::ofstream(r / "sub" / "target.sql") << "inside";
         fs::create_symlink("sub/target.sql", r / "lib.py");
         fs::create_directory(r.parent_path() / "elsewhere");
         fs::create_hard_link(r / "sub" / "target.sql", r.parent_path() / "elsewhere" / "target.sql");
       },
       [](const fs::path& r) {
         fs::rename(r / "sub", r.parent_path() / "old-sub");
         fs::create_symlink(r.parent_path() / "elsewhere", r / "sub");
       },
       false},
      // Nothing to read: only the check at its opening tells (its time is another, whatever the
      // clock's grain).
      {"empty-made-again", "victim.py", [](const fs::path& r) { std::ofstream(r / "victim.py"); },
       [](const fs::path& r) {
         fs::remove(r / "victim.py");
         std::ofstream(r / "victim.py");
         const timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, (r / "victim.py").c_str(), times, 0), 0);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(base_);
    fs::create_directories(root_);
    write("morvane_project.yml", with_id(""));
    c.make(root_);
    UniqueFd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (c.never_opened) {
      ASSERT_GE(inotify_add_watch(watch.get(), (base_ / c.never_opened).c_str(), IN_OPEN), 0);
    }
    Hooked hooked(0, [&] { c.change(root_); }, c.while_read ? root_ / c.victim : fs::path());
    auto bytes = pack();
    EXPECT_FALSE(g_change);  // the change was made
    if (c.never_opened) {
      char event[sizeof(inotify_event) + NAME_MAX + 1];
      EXPECT_LT(read(watch.get(), event, sizeof event), 0) << c.never_opened << " was opened";
    }
    if (c.victim.empty()) {
      ASSERT_TRUE(bytes) << bytes.error().text();
      EXPECT_EQ(entry_of(*bytes, "victim.py"), "mine");
      continue;
    }
    ASSERT_FALSE(bytes) << entry_of(*bytes, c.victim).substr(0, 100);
    const std::string text = bytes.error().text();
    if (c.victim == "*") {
      EXPECT_TRUE(std::holds_alternative<ProjectError::Changed>(bytes.error().v)) << text;
    } else {
      EXPECT_EQ(text, "file " + c.victim + " changed while the project was packed");
    }
  }
}

// `count` names that are not packed.
std::map<std::string, std::string> many_names(int count) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < count; ++i) files["note-" + std::to_string(i) + ".txt"] = "";
  return files;
}

TEST_F(ArchiveTest, TheInterruptCheckStopsPacking) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    int fire_at;
  };
  const Case cases[] = {
      // Checks at each entry's start: the second one stops before the second entry is read.
      {"between-entries", {{"a.py", "a"}, {"b.py", "b"}, {"c.py", "c"}}, 2},
      // 4 MiB: the third check comes inside it, whichever entry is first (one check each at the
      // two entries' start, then one after every MiB read).
      {"inside-a-large-entry", {{"big.sql", std::string(4 << 20, 'x')}}, 3},
      // Checks after every 1,024 names listed: the second stops the listing, before any entry.
      {"while-names-are-listed", many_names(5000), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [name, content] : c.files) write(name, content);
    Hooked hooked(c.fire_at);
    auto bytes = pack();
    ASSERT_FALSE(bytes);
    EXPECT_TRUE(std::holds_alternative<ProjectError::Interrupted>(bytes.error().v));
    EXPECT_EQ(bytes.error().text(), "interrupted");
    EXPECT_EQ(g_runs, c.fire_at);  // stopped at once
    for (const auto& [name, content] : c.files) fs::remove(root_ / name);
  }
}

TEST_F(ArchiveTest, TheInterruptCheckStopsTheProjectFilesReadCheckAndParse) {
  const std::string eight_mib(8 << 20, 'x');
  struct Case {
    const char* what;
    std::string text;
    int fire_at;
  };
  const Case cases[] = {
      // The check runs after every MiB read: 8 times while 8 MiB are read.
      {"read", with_id("# " + eight_mib + "\n"), 2},
      // Then after every MiB checked to be UTF-8; the text is not, but only at its end.
      {"utf8-check", eight_mib + "\xff", 8 + 2},
      // A failure that comes between two checks: the check runs once more, so that a stop asked
      // for meanwhile is not raised only after the failure was.
      {"a-failure-between-checks", "]\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write("morvane_project.yml", c.text);
    Hooked hooked(c.fire_at);
    auto found = find_project_file(root_);
    ASSERT_FALSE(found);
    EXPECT_TRUE(std::holds_alternative<ProjectError::Interrupted>(found.error().v)) << found.error().text();
    EXPECT_EQ(g_runs, c.fire_at);  // stopped at once, not once the file was read, checked or parsed whole
  }
}

TEST(ProjectFile, TheInterruptCheckRunsInsideOneLongCommentOrScalar) {
  // libyaml gives no event until a comment or scalar ends: the check runs as the text is fed to it.
  const std::string eight_mib(8 << 20, 'x');
  for (const std::string& text : {with_id("# " + eight_mib + "\n"), with_id("long: " + eight_mib + "\n"),
                                  with_id("long: \"" + eight_mib + "\"\n"),
                                  with_id("long: " + std::string(8 << 20, '7') + "\n")}) {
    // A stop at several moments of the value.
    for (int fire_at : {1, 2, 5, 7}) {
      SCOPED_TRACE(text.substr(60, 10) + ", stopped at check " + std::to_string(fire_at));
      Hooked hooked(fire_at);
      auto parsed = parse_project_file(text);
      ASSERT_FALSE(parsed);
      EXPECT_TRUE(std::holds_alternative<ProjectError::Interrupted>(parsed.error().v)) << parsed.error().text();
      EXPECT_EQ(g_runs, fire_at);
    }
  }
  Hooked never(0);
  EXPECT_TRUE(parse_project_file(with_id("long: " + eight_mib + "\n")));
  EXPECT_GE(g_runs, 7);  // one check after every MiB
}

// A failure as the tests tell it: the text, and for Read its cause.
std::string described(const ProjectError& error) {
  if (const auto* read = std::get_if<ProjectError::Read>(&error.v)) return error.text() + ": " + read->cause;
  return error.text();
}

// Runs `body` in a child process, bounded by an alarm (a read that blocks fails the row in seconds)
// and by `address_space` bytes of memory; gives what `body` returned, or how the child ended.
std::string in_child(const std::function<std::string()>& body, rlim_t address_space = RLIM_INFINITY) {
  int fds[2];
  if (pipe(fds) != 0) return "<no pipe>";
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    alarm(5);
    const struct rlimit limit {address_space, address_space};
    std::string out = setrlimit(RLIMIT_AS, &limit) == 0 ? std::string() : "<no limit>";
    try {
      if (out.empty()) out = body();
    } catch (const std::exception& e) {
      out = std::string("<exception: ") + e.what() + ">";
    }
    const ssize_t written = write(fds[1], out.data(), out.size());
    _exit(written == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; child > 0 && (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return "<no child>";
  if (WIFSIGNALED(status)) return "<killed by signal " + std::to_string(WTERMSIG(status)) + ">";
  return out;
}

// libyaml checks each %TAG handle against all the earlier ones: a file of 4 MiB of directives
// would take a minute. It fails at once, before the first interrupt check.
TEST(ProjectFile, ManyTagDirectivesFailAtOnce) {
  ASSERT_TRUE(parse_project_file(many_tag_directives(64)));
  Hooked counting(0);
  const std::string got = in_child([] {
    auto parsed = parse_project_file(many_tag_directives(150'000));
    const auto* parse = parsed ? nullptr : std::get_if<ProjectError::Parse>(&parsed.error().v);
    return (parse ? parse->cause : parsed ? "parsed" : parsed.error().text()) + " after " + std::to_string(g_runs) +
           " checks";
  });
  EXPECT_EQ(got, "too many %TAG directives after 0 checks");
}

// The address space this process holds now, in bytes.
rlim_t address_space_now() {
  std::ifstream statm("/proc/self/statm");
  rlim_t pages = 0;
  statm >> pages;
  return pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

// `count` nodes `node` (tagged "!a!x") after "%TAG !a! tag:" and `prefix` bytes more: libyaml gives
// each of them its own copy of the prefix.
std::string tagged_nodes(size_t prefix, size_t count, const std::string& tail = "", const std::string& node = "!a!x") {
  std::string out = "%TAG !a! tag:" + std::string(prefix, 'p') + "\n---\n" + with_id("tags:\n");
  for (size_t i = 0; i < count; ++i) out += "  - " + node + "\n";
  return out + tail;
}

// 0.7 MiB of short nodes tagged with a long %TAG prefix would be gigabytes of tags, built between
// two interrupt checks: tags are bounded by the text's size, and the file fails at the node whose
// tag passes that. Shorter tags, even on every node, pass.
TEST(ProjectFile, ATagPrefixIsNotCopiedIntoEveryNode) {
  struct Refused {
    size_t prefix;
    size_t count;
    const char* node;
  };
  const Refused refused[] = {
      {32 << 10, 99'000, "!a!x"},
      {14 << 20, 100, "!a!x"},
      // The tags of sequences and mappings count as those of scalars do.
      {32 << 10, 99'000, "!a!x []"},
      {32 << 10, 99'000, "!a!x {}"},
  };
  for (const auto& [prefix, count, node] : refused) {
    SCOPED_TRACE(std::to_string(prefix) + " bytes of prefix, nodes " + node);
    const std::string text = tagged_nodes(prefix, count, "", node);
    const std::string got = in_child(
        [&] {
          auto parsed = parse_project_file(text);
          const auto* parse = parsed ? nullptr : std::get_if<ProjectError::Parse>(&parsed.error().v);
          return parse ? parse->cause : parsed ? "parsed" : parsed.error().text();
        },
        address_space_now() + (rlim_t{512} << 20));
    EXPECT_TRUE(got.starts_with("tag length limit exceeded at line ")) << got;
  }
  // The standard handle on every node, as tight as it can be written (19 bytes of tag from 4 of
  // text), and a prefix that a project could use on every node of a long list.
  std::string flow = with_id("tags: [");
  for (int i = 0; i < 60'000; ++i) flow += "!!a ,";
  EXPECT_TRUE(parse_project_file(flow + "]\n"));
  EXPECT_TRUE(parse_project_file(tagged_nodes(20, 40'000)));
}

// The tags that libyaml builds from a short text get interrupt checks of their own: here 10 MiB of
// tags from the first 0.3 MiB of text, within the bound since a comment makes the file 2 MiB.
TEST(ProjectFile, TheInterruptCheckRunsAsTagsAreBuilt) {
  const std::string text = tagged_nodes(256 << 10, 40, "# " + std::string(2 << 20, 'x') + "\n");
  Hooked never(0);
  ASSERT_TRUE(parse_project_file(text));
  EXPECT_GE(g_runs, 10 + 2);  // after every MiB of tags and of text
  for (int fire_at : {1, 5, 9}) {
    SCOPED_TRACE("stopped at check " + std::to_string(fire_at));
    Hooked hooked(fire_at);
    auto parsed = parse_project_file(text);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(std::holds_alternative<ProjectError::Interrupted>(parsed.error().v)) << parsed.error().text();
    EXPECT_EQ(g_runs, fire_at);
  }
}

// A project file goes through the reader of the profiles file: anchors and aliases of names chosen
// to share one std::hash read in about the time that as many random names take, though a hash table
// of them would be one chain that each anchor and alias walks, with no interrupt check between.
TEST(ProjectFile, AnchorsOfNamesSharingOneHashAreReadAtOnce) {
  using morvane::testing::anchors_and_aliases, morvane::testing::kAnchorCharacters,
      morvane::testing::least_cpu_time, morvane::testing::names_sharing_one_hash, morvane::testing::random_names;
  if (!morvane::testing::std_hash_is_libstdcxx()) {
    GTEST_SKIP() << "std::hash is not libstdc++'s: no names can be made to share it";
  }
  constexpr size_t kNames = 3'000, kAliases = 45'000;
  const auto names = names_sharing_one_hash(kNames, kAnchorCharacters);
  for (const auto& name : names) {
    ASSERT_EQ(std::hash<std::string_view>{}(name), std::hash<std::string_view>{}(names[0])) << name;
  }
  const std::string sharing = with_id("x:\n" + anchors_and_aliases(names, kAliases));
  const std::string others = with_id("x:\n" + anchors_and_aliases(random_names(kNames, kAnchorCharacters), kAliases));
  const auto sharing_time = least_cpu_time([&] { parse_ok(sharing); });
  const auto others_time = least_cpu_time([&] { parse_ok(others); });
  EXPECT_LT(sharing_time, 5 * others_time) << "the anchors' names take more than the parse";
}

// ---- text that aliases repeat ----

using morvane::testing::repeated;

// A project file's reader takes the profiles file's bound on the text that aliases repeat: one
// long scalar named by many parameters, or two long names that differ in their last byte used as
// many parameter names, fail at the bound (a minute, or hundreds of GB, without it), in about the
// time that a file of as much text without aliases takes to read.
TEST(ProjectFile, TextThatAliasesRepeatIsBounded) {
  using morvane::testing::least_cpu_time, morvane::testing::two_long_names, morvane::testing::without_aliases;
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"long names as many parameter names",
       with_id(two_long_names(1 << 20, "parameters:\n" + repeated(8'000, [](size_t i) {
                                return std::string(i % 2 ? "  ? *b\n" : "  ? *a\n") + "  : ~\n";
                              })))},
      {"one long description in many parameters",
       with_id("big: &big \"" + std::string((1 << 20) - 1, 'A') + "\"\nparameters:\n" +
               repeated(200, [](size_t i) { return "  p" + std::to_string(i) + ": {description: *big}\n"; }))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string plain = without_aliases(c.text);
    const auto aliased_time = least_cpu_time([&] {
      auto parsed = parse_project_file(c.text);
      ASSERT_FALSE(parsed);
      ASSERT_TRUE(std::holds_alternative<ProjectError::Parse>(parsed.error().v)) << parsed.error().text();
      EXPECT_EQ(parsed.error().text(), "failed to parse project file");
      EXPECT_EQ(std::get<ProjectError::Parse>(parsed.error().v).cause.rfind("text length limit exceeded", 0), 0u);
    });
    const auto plain_time = least_cpu_time([&] { (void)parse_project_file(plain); });
    EXPECT_LT(aliased_time, 5 * plain_time) << "the aliased text takes more than reading as much text";
  }
}

// A project file of 512 KiB scalars, one named by the default and the description of each of 17
// parameters, with `pad` bytes of comment and `extra` bytes in a scalar that no alias names.
std::string text_in_17_parameters(size_t pad, size_t extra) {
  const auto parameter = [](size_t i) { return "  p" + std::to_string(i) + ": {default: *b, description: *b}\n"; };
  return with_id("big: &b \"" + std::string(512 << 10, 'd') + "\"\nx: \"" + std::string(extra, 'y') +
                 "\"\nparameters:\n" + repeated(17, parameter) + "#" + std::string(pad, ' ') + "\n");
}

// A file whose text is just at the bound reads, and one byte more fails. Reading its parameters out
// of the parsed file runs the check after every MiB it copies or compares (8.5 MiB of descriptions,
// then as much of defaults), as the parse does after every MiB of text; resolving them moves the
// defaults, and runs the check after every MiB of names it hashes and compares (17 names of 512 KiB
// here). Where it fires, each stops as interrupted.
TEST(ProjectFile, AliasedTextMayTakeExactlyItsBudgetAndIsReadWithTheCheck) {
  using morvane::testing::expanded_text_bytes, morvane::testing::text_budget;
  const auto files = morvane::testing::at_the_text_bound(text_in_17_parameters);
  ASSERT_EQ(expanded_text_bytes(files.exact), text_budget(files.exact.size()));
  ASSERT_EQ(files.over.size(), files.exact.size());
  ASSERT_LE(files.exact.size(), kMaxProjectFileSize);
  auto over = parse_project_file(files.over);
  ASSERT_FALSE(over);
  EXPECT_EQ(std::get<ProjectError::Parse>(over.error().v).cause.rfind("text length limit exceeded", 0), 0u);

  int parse_checks = 0;
  {
    Hooked never(0);
    ASSERT_TRUE(yaml::parse_document(files.exact, kProjectFileLimits));
    parse_checks = g_runs;
  }
  ProjectFile file;
  {
    Hooked never(0);
    file = parse_ok(files.exact);
    EXPECT_GE(g_runs - parse_checks, 8);
  }
  ASSERT_EQ(file.parameters.size(), 17u);
  EXPECT_EQ(file.parameters.at("p16").description, std::string(512 << 10, 'd'));
  {
    Hooked never(0);
    FetchCount count;
    auto resolved = resolve_run_parameters(file, {}, count.fetcher());
    ASSERT_TRUE(resolved) << resolved.error().message;
    ASSERT_EQ(resolved->size(), 17u);
    EXPECT_EQ(std::get<std::string>(resolved->back().value.v), std::string(512 << 10, 'd'));
  }
  const ProjectFile named = parse_ok(with_id("parameters:\n" + repeated(17, [](size_t i) {
    return "  ? " + std::string(512 << 10, 'n') + std::to_string(i) + "\n  : {default: x}\n";
  })));
  ASSERT_EQ(named.parameters.size(), 17u);
  {
    Hooked never(0);
    FetchCount count;
    auto resolved = resolve_run_parameters(named, {}, count.fetcher());
    ASSERT_TRUE(resolved) << resolved.error().message;
    ASSERT_EQ(resolved->size(), 17u);
    EXPECT_GE(g_runs, 8);
  }
  for (int after : {1, 4}) {
    SCOPED_TRACE("stopped at check " + std::to_string(after) + " after the parse");
    Hooked hooked(parse_checks + after);
    auto parsed = parse_project_file(files.exact);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(std::holds_alternative<ProjectError::Interrupted>(parsed.error().v)) << parsed.error().text();
    EXPECT_EQ(g_runs, parse_checks + after);
  }
  for (int at : {1, 4}) {
    SCOPED_TRACE("resolution stopped at check " + std::to_string(at));
    Hooked hooked(at);
    FetchCount count;
    auto resolved = resolve_run_parameters(named, {}, count.fetcher());
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().kind, ParameterError::Kind::Interrupted);
    EXPECT_EQ(resolved.error().message, "interrupted");
    EXPECT_EQ(g_runs, at);
  }
}

// A project file of 512 KiB scalars named by 35 aliases, with `pad` bytes of comment and `extra`
// bytes in a scalar that no alias names, declaring `parameters`.
std::string text_with_parameters(const std::string& parameters, size_t pad, size_t extra) {
  return with_id("big: &b \"" + std::string(512 << 10, 'd') + "\"\nx: \"" + std::string(extra, 'y') + "\"\nuse: [" +
                 repeated(35, [](size_t) { return std::string("*b, "); }) + "]\nparameters:\n" + parameters + "#" +
                 std::string(pad, ' ') + "\n");
}

// What the declarations keep of defaults that their types cannot take counts on what the file's
// scalars left of the text bound, once for each node: a file with just room for those texts
// reads, and one with two bytes less fails as a file past the bound does. Declarations whose
// defaults are one node through aliases, whatever their types, share one text and count it once.
TEST(ProjectFile, KeptDefaultTextsCountOnTheTextBound) {
  const std::string value(40, 'v');  // kept as String("vvv..."): 50 bytes
  const std::string quoted = "\"" + value + "\"";
  struct Case {
    const char* what;
    std::string parameters;
    size_t kept;
  };
  const Case cases[] = {
      {"three nodes",
       "  a: {type: int, default: " + quoted + "}\n  b: {type: bool, default: " + quoted +
           "}\n  c: {type: float, default: " + quoted + "}\n",
       150},
      {"one node through aliases",
       "  a: {type: int, default: &v " + quoted + "}\n  b: {type: bool, default: *v}\n  c: {type: float, default: *v}\n",
       50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto file = [&](size_t pad, size_t extra) { return text_with_parameters(c.parameters, pad, extra); };
    // With `pad` bytes more of comment, the scalars leave 2 * `pad` bytes of the bound.
    const auto exact = morvane::testing::at_the_text_bound(file).exact;
    const size_t extra = exact.size() - file(1, 0).size();
    auto left = yaml::read_document(file(1 + c.kept / 2, extra), kProjectFileLimits);
    ASSERT_TRUE(left);
    ASSERT_EQ(left->text_bytes_left, c.kept);

    auto fits = parse_project_file(file(1 + c.kept / 2, extra));
    ASSERT_TRUE(fits) << fits.error().text();
    EXPECT_EQ(resolved_form(*fits, {}, "a"), "invalid value String(\"" + value + "\") of type int");
    EXPECT_EQ(resolved_form(*fits, given({{"a", "1"}}), "b"), "invalid value String(\"" + value + "\") of type bool");
    const auto& a = std::get<InvalidDefault>(fits->parameters.at("a").default_value).value;
    const auto& c_kept = std::get<InvalidDefault>(fits->parameters.at("c").default_value).value;
    EXPECT_EQ(a == c_kept, c.kept == 50) << "one text for one node";

    auto over = parse_project_file(file(c.kept / 2, extra));
    ASSERT_FALSE(over);
    ASSERT_TRUE(std::holds_alternative<ProjectError::Parse>(over.error().v)) << over.error().text();
    EXPECT_EQ(over.error().text(), "failed to parse project file");
    EXPECT_EQ(std::get<ProjectError::Parse>(over.error().v).cause.rfind("text length limit exceeded", 0), 0u);
  }
}

// A number's whole text is read to render it, however little of it is shown: that reading counts on
// the interrupt check as the copies of the declarations' texts do, and a stop there stops the read.
TEST(ProjectFile, RenderingALongNumberRunsTheCheck) {
  const std::string text = with_id("parameters:\n  p: {type: str, default: " + std::string(4 << 20, '7') + "}\n");
  int parse_checks = 0;
  {
    Hooked never(0);
    ASSERT_TRUE(yaml::parse_document(text, kProjectFileLimits));
    parse_checks = g_runs;
  }
  {
    Hooked never(0);
    auto file = parse_ok(text);
    EXPECT_EQ(g_runs - parse_checks, 2);  // the default as read, then as rendered
    EXPECT_EQ(resolved_form(file), "invalid value Number(.inf) of type str");
  }
  Hooked hooked(parse_checks + 2);
  auto parsed = parse_project_file(text);
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(std::holds_alternative<ProjectError::Interrupted>(parsed.error().v)) << parsed.error().text();
  EXPECT_EQ(g_runs, parse_checks + 2);
}

// Takes, a MiB at a time and for good, all the memory that this process's address-space limit
// leaves, then gives back `spare` MiB: a later request for more than that cannot be met, whatever
// memory the allocator held free before (freed by earlier tests, inherited by a child).
void keep_only_spare(int spare) {
  static void* taken[1 << 16];
  size_t count = 0;
  while (count < std::size(taken) && (taken[count] = std::malloc(1 << 20)) != nullptr) ++count;
  while (spare-- > 0 && count > 0) std::free(taken[--count]);
}

// Another process that holds a write lease on a file until the row ends: an open of the file for
// reading waits for the holder to give it up (the kernel's lease-break time, 45 s by default)
// unless it may not block. The holder lets the break's signal pass.
class LeaseHolder {
 public:
  explicit LeaseHolder(const fs::path& file) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      signal(SIGIO, SIG_IGN);
      const int fd = ::open(file.c_str(), O_RDONLY);
      const char held = fd >= 0 && fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? 'y' : 'n';
      if (write(ready[1], &held, 1) == 1 && held == 'y') sleep(60);
      _exit(0);
    }
    close(ready[1]);
    char held = 'n';
    held_ = pid_ > 0 && read(ready[0], &held, 1) == 1 && held == 'y';
    close(ready[0]);
  }
  ~LeaseHolder() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  LeaseHolder(const LeaseHolder&) = delete;
  LeaseHolder& operator=(const LeaseHolder&) = delete;
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

TEST_F(ArchiveTest, OnlyARegularFileIsReadAsTheProjectFile) {
  struct Case {
    const char* what;
    // Makes the project file of the folder; gives the path of what must never be opened, if any.
    std::function<fs::path(const fs::path&)> make;
    std::string expected;
    rlim_t address_space = RLIM_INFINITY;
  };
  const std::string refused = "failed to read project file: not a regular file";
  // Packing opens many files and stalls on none: a leased one fails at once.
  const std::string leased = std::string("failed to read project file: ") + std::strerror(EWOULDBLOCK);
  std::unique_ptr<LeaseHolder> lease;
  const auto link_to = [](const fs::path& r, const fs::path& target) {
    fs::create_symlink(target, r / "morvane_project.yml");
    return target;
  };
  const Case cases[] = {
      {"fifo",
       [](const fs::path& r) {
         EXPECT_EQ(mkfifo((r / "morvane_project.yml").c_str(), 0600), 0);
         return r / "morvane_project.yml";
       },
       refused},
      {"link-to-a-fifo",
       [&](const fs::path& r) {
         EXPECT_EQ(mkfifo((r.parent_path() / "pipe").c_str(), 0600), 0);
         return link_to(r, r.parent_path() / "pipe");
       },
       refused},
      {"link-to-a-device",
       [&](const fs::path& r) {
         // The null device's numbers under a name of its own; a FIFO where no device can be made.
         const fs::path device = r.parent_path() / "device";
         if (mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) EXPECT_EQ(mkfifo(device.c_str(), 0600), 0);
         return link_to(r, device);
       },
       refused},
      {"link-to-a-socket",
       [&](const fs::path& r) {
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         const std::string path = (r.parent_path() / "socket").string();
         path.copy(address.sun_path, sizeof address.sun_path - 1);
         UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         EXPECT_EQ(bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
         return link_to(r, path);
       },
       refused},
      {"folder",
       [](const fs::path& r) {
         fs::create_directory(r / "morvane_project.yml");
         return r / "morvane_project.yml";
       },
       refused},
      // 100 GB that take no room: more than an archive entry holds, refused before any read.
      {"larger-than-an-entry",
       [](const fs::path& r) {
         std::ofstream(r / "morvane_project.yml") << with_id("");
         fs::resize_file(r / "morvane_project.yml", uint64_t{100} << 30);
         return fs::path();
       },
       "failed to read project file: file too large"},
      // One byte more than a project file may be: refused before any read.
      {"larger-than-a-project-file",
       [](const fs::path& r) {
         std::ofstream(r / "morvane_project.yml") << with_id("");
         fs::resize_file(r / "morvane_project.yml", kMaxProjectFileSize + 1);
         return fs::path();
       },
       "failed to read project file: file too large"},
      // As large as a project file may be, taking no room, for a process that has 8 MiB left.
      {"larger-than-memory",
       [](const fs::path& r) {
         std::ofstream(r / "morvane_project.yml") << with_id("");
         fs::resize_file(r / "morvane_project.yml", kMaxProjectFileSize);
         return fs::path();
       },
       std::string("failed to read project file: ") + std::strerror(ENOMEM), address_space_now() + (64 << 20)},
      {"leased-project-file",
       [&](const fs::path& r) {
         std::ofstream(r / "morvane_project.yml") << with_id("");
         lease = std::make_unique<LeaseHolder>(r / "morvane_project.yml");
         return fs::path();
       },
       leased},
      {"leased-entry",
       [&](const fs::path& r) {
         std::ofstream(r / "morvane_project.yml") << with_id("");
         std::ofstream(r / "a.py") << "a";
         lease = std::make_unique<LeaseHolder>(r / "a.py");
         return fs::path();
       },
       leased},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer's allocator aborts where memory runs out, rather than throwing.
    if (c.address_space != RLIM_INFINITY) {
      std::cout << "[ skipped  ] " << c.what << ", under the address sanitizer\n";
      continue;
    }
#endif
    fs::remove_all(base_);
    fs::create_directories(root_);
    const fs::path never_opened = c.make(root_);
    if (lease && !lease->held()) {
      std::cout << "[ skipped  ] " << c.what << ", no lease can be taken here\n";
      lease.reset();
      continue;
    }
    UniqueFd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!never_opened.empty()) ASSERT_GE(inotify_add_watch(watch.get(), never_opened.c_str(), IN_OPEN), 0);
    const std::string got = in_child(
        [&] {
          if (c.address_space != RLIM_INFINITY) keep_only_spare(8);
          auto found = find_project_file(root_);
          if (!found) return described(found.error());
          auto packed = pack_project(*found);
          return packed ? std::string("packed") : described(packed.error());
        },
        c.address_space);
    lease.reset();
    EXPECT_EQ(got, c.expected);
    char event[sizeof(inotify_event) + NAME_MAX + 1];
    EXPECT_LT(read(watch.get(), event, sizeof event), 0) << never_opened << " was opened";
  }
}

TEST_F(ArchiveTest, TheProjectFilePackedIsTheOneParsed) {
  const std::string saved_anew = "file morvane_project.yml changed while the project was packed";
  // Saved as editors save: written beside it and renamed over it.
  const auto save_anew = [](const fs::path& file, const std::string& text) {
    std::ofstream(file.parent_path() / ".saving") << text;
    fs::rename(file.parent_path() / ".saving", file);
  };
  // Another project's file of the same size.
  const std::string other_id = "project: {id: 0b6f1c2e-8d3a-4f5b-9c7e-1a2b3c4d5e6f}\n";
  // A project folder beside the one run, which a link leads into.
  const fs::path other = base_ / "B";
  const auto both = [](const std::string& parsed, const std::string& second, const fs::path& dir) {
    return "both " + parsed + " and " + second + " found in " + fs::weakly_canonical(dir).string() +
           "; remove one to avoid ambiguity";
  };
  // Both project-file names in a folder, told as a run of that folder tells them.
  const auto ambiguous = [](const std::string& dir) {
    return "both morvane_project.yml and .yaml found in " + dir + "; remove one to avoid ambiguity";
  };
  // The project file moved into that folder as `name` and reached by a link; the folder gets a
  // project file of its own named `own`, if any.
  const auto linked_from = [&](std::string name, const char* own) {
    return [&, name, own](const fs::path& r) {
      fs::create_directory(other);
      fs::rename(r / "morvane_project.yml", other / name);
      if (own != nullptr) std::ofstream(other / own) << other_id;
      fs::create_symlink("../B/" + name, r / "morvane_project.yml");
      return fs::path();
    };
  };
  // A shared writable mapping of the project file, written into before it is read: a write into
  // it afterwards moves none of its times, as the data of a write() still being copied lands after
  // the times it moved at its start.
  char* mapped = nullptr;
  size_t mapped_size = 0;
  struct Case {
    const char* what;
    // The folder run (root_ when empty), set up before the project file is read.
    std::function<fs::path(const fs::path&)> make;
    // Made between the read of the project file and the packing.
    std::function<void(const fs::path&)> change;
    std::string expected;  // the failure's text, or "" for an archive whose project file is the one parsed
    const char* entry = "morvane_project.yml";  // the entry that carries it; none: it is not packed
  };
  const Case cases[] = {
      {"unchanged", nullptr, [](const fs::path&) {}, ""},
      {"saved-anew", nullptr, [&](const fs::path& r) { save_anew(r / "morvane_project.yml", other_id); }, saved_anew},
      {"rewritten-in-place",
       nullptr,
       [&](const fs::path& r) {
         std::fstream f(r / "morvane_project.yml", std::ios::in | std::ios::out | std::ios::binary);
         f << other_id;  // the same size
       },
       saved_anew},
      {"removed", nullptr, [](const fs::path& r) { fs::remove(r / "morvane_project.yml"); }, saved_anew},
      // The project file reached through a link, by a name that is not packed: a link to it packs
      // it, and must find it as it was parsed.
      {"a-kept-link-to-it",
       [](const fs::path& r) {
         const fs::path real = r.parent_path() / "real";
         fs::create_directory(real);
         fs::rename(r / "morvane_project.yml", real / "project.yaml-file");
         fs::create_symlink("project.yaml-file", real / "copy.py");
         fs::create_symlink(real / "project.yaml-file", r / "morvane_project.yml");
         return fs::path();
       },
       [&](const fs::path& r) { save_anew(r.parent_path() / "real" / "project.yaml-file", other_id); },
       "file copy.py changed while the project was packed"},
      {"through-a-link-and-not-packed",
       [](const fs::path& r) {
         const fs::path real = r.parent_path() / "real";
         fs::create_directory(real);
         std::ofstream(real / "a.py") << "a";
         fs::rename(r / "morvane_project.yml", real / "project.yaml-file");
         fs::create_symlink(real / "project.yaml-file", r / "morvane_project.yml");
         return fs::path();
       },
       [&](const fs::path& r) { save_anew(r.parent_path() / "real" / "project.yaml-file", other_id); }, "",
       nullptr},
      // The project file is a link beside its target, which the packing passes by: the entry of
      // the link's name must still lead to the file parsed.
      {"link-replaced-by-a-file",
       [](const fs::path& r) {
         fs::rename(r / "morvane_project.yml", r / "alt.yml");
         fs::create_symlink("alt.yml", r / "morvane_project.yml");
         return fs::path();
       },
       [&](const fs::path& r) { save_anew(r / "morvane_project.yml", other_id); }, saved_anew},
      {"link-removed",
       [](const fs::path& r) {
         fs::rename(r / "morvane_project.yml", r / "alt.yml");
         fs::create_symlink("alt.yml", r / "morvane_project.yml");
         return fs::path();
       },
       [](const fs::path& r) { fs::remove(r / "morvane_project.yml"); }, saved_anew},
      {"written-with-no-time-moved",
       [&](const fs::path& r) {
         UniqueFd fd(::open((r / "morvane_project.yml").c_str(), O_RDWR | O_CLOEXEC));
         mapped_size = with_id("").size();
         void* at = mmap(nullptr, mapped_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
         EXPECT_NE(at, MAP_FAILED);
         mapped = at == MAP_FAILED ? nullptr : static_cast<char*>(at);
         if (mapped) *static_cast<volatile char*>(mapped) = 'p';  // the page written: its times move now
         return fs::path();
       },
       [&](const fs::path&) {
         if (mapped) other_id.copy(mapped, mapped_size);
       },
       ""},
      {"another-project-file-made", nullptr,
       [&](const fs::path& r) { std::ofstream(r / "morvane_project.yaml") << other_id; },
       ambiguous(root_.string())},
      // A link into a folder that holds a project file of its own: which one the archive carries
      // would be the service's guess.
      {"link-into-a-project-folder", linked_from("config.yml", "morvane_project.yml"), [](const fs::path&) {},
       both("config.yml", "morvane_project.yml", other)},
      {"link-to-a-yaml-beside-a-yml", linked_from("morvane_project.yaml", "morvane_project.yml"),
       [](const fs::path&) {}, ambiguous(fs::weakly_canonical(other).string())},
      {"link-to-a-project-file-elsewhere", linked_from("morvane_project.yaml", nullptr),
       [](const fs::path&) {}, "", "morvane_project.yaml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(base_);
    fs::create_directories(root_);
    write("morvane_project.yml", with_id(""));
    if (c.make) c.make(root_);
    auto found = find_project_file(root_);
    ASSERT_TRUE(found) << found.error().text();
    c.change(root_);
    auto bytes = pack_project(*found);
    if (mapped) munmap(mapped, mapped_size);
    mapped = nullptr;
    if (!bytes) {
      EXPECT_EQ(bytes.error().text(), c.expected);
      continue;
    }
    EXPECT_EQ(c.expected, "");
    // The bytes parsed, under the one name that carries them.
    for (const char* name : {"morvane_project.yml", "morvane_project.yaml"}) {
      const std::string packed = entry_of(*bytes, name);
      const bool carrier = c.entry != nullptr && std::string(name) == c.entry;
      EXPECT_EQ(packed, carrier ? with_id("") : "") << name;
    }
  }
}

// Every entry of an archive, by name.
std::map<std::string, std::string> entries_of(const std::string& bytes) {
  std::map<std::string, std::string> out;
  zip_error_t error;
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!z) return {{"<not a zip>", ""}};
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    const std::string name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
    out[name] = entry_of(bytes, name);
  }
  zip_discard(z);
  return out;
}

// A project folder B whose project file is config.yml, reached from a folder A by a link: a
// project-file name in B that leads to config.yml is config.yml, so A packs as B packs. Two
// project-file names fail from either side.
TEST_F(ArchiveTest, AFolderReachedThroughALinkPacksAsItPacksWhenRunDirectly) {
  const fs::path a = base_ / "A", b = base_ / "B";
  const auto link = [](const std::string& text, const fs::path& at) { fs::create_symlink(text, at); };
  struct Case {
    const char* what;
    std::function<void()> make;  // after B holds config.yml and a.py, and A nothing
    std::string from_b, from_a;   // the failures' texts; both empty: packed, and alike
  };
  const std::string ambiguous_b = "both morvane_project.yml and .yaml found in " + b.string() +
                                  "; remove one to avoid ambiguity";
  const std::string ambiguous_a = "both morvane_project.yml and .yaml found in " + fs::weakly_canonical(b).string() +
                                  "; remove one to avoid ambiguity";
  const Case cases[] = {
      {"B's project file a link to the target",
       [&] {
         link("config.yml", b / "morvane_project.yml");
         link("../B/config.yml", a / "morvane_project.yml");
       }},
      {"A linking to B's link",
       [&] {
         link("config.yml", b / "morvane_project.yml");
         link("../B/morvane_project.yml", a / "morvane_project.yml");
       }},
      {"B's project file a hard link of the target",
       [&] {
         fs::create_hard_link(b / "config.yml", b / "morvane_project.yml");
         link("../B/config.yml", a / "morvane_project.yml");
       }},
      {"B's .yaml a link to the target",
       [&] {
         link("config.yml", b / "morvane_project.yaml");
         link("../B/config.yml", a / "morvane_project.yml");
       }},
      {"B's project file a link through A back to the target",
       [&] {
         link("../A/x.yml", b / "morvane_project.yml");
         link("../B/config.yml", a / "x.yml");
         link("../B/config.yml", a / "morvane_project.yml");
       }},
      {"both of B's project-file names links to the target",
       [&] {
         link("config.yml", b / "morvane_project.yml");
         link("config.yml", b / "morvane_project.yaml");
         link("../B/config.yml", a / "morvane_project.yml");
       },
       ambiguous_b, ambiguous_a},
      // Both names, one of them a file of its own: whichever the listing comes to first.
      {"both of B's project-file names, one of them another file",
       [&] {
         link("config.yml", b / "morvane_project.yml");
         std::ofstream(b / "morvane_project.yaml") << with_id("# another\n");
         link("../B/config.yml", a / "morvane_project.yml");
       },
       ambiguous_b, ambiguous_a},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(base_);
    fs::create_directories(a);
    fs::create_directories(b);
    std::ofstream(b / "config.yml") << with_id("# B's\n");
    std::ofstream(b / "a.py") << "a";
    c.make();
    std::string failures[2];
    std::map<std::string, std::string> packed[2];
    for (int side = 0; side < 2; ++side) {
      auto found = find_project_file(side == 0 ? b : a);
      auto bytes = found ? pack_project(*found) : unexpected(std::move(found).error());
      if (bytes) packed[side] = entries_of(*bytes);
      else failures[side] = bytes.error().text();
    }
    EXPECT_EQ(failures[0], c.from_b);
    EXPECT_EQ(failures[1], c.from_a);
    if (!c.from_b.empty()) continue;
    EXPECT_EQ(packed[1], packed[0]);
    EXPECT_EQ(packed[0].count("a.py"), 1u);
    size_t project_files = 0;
    for (const auto& [name, content] : packed[0]) {
      if (name.starts_with("morvane_project.")) {
        ++project_files;
        EXPECT_EQ(content, with_id("# B's\n")) << name;
      }
    }
    EXPECT_EQ(project_files, 1u);
  }
}

// Where the kernel cannot name the folder a project file link leads to (no /proc here), a second
// project file there, or both project-file names, are told by the link, never by the folder given,
// which holds one.
TEST_F(ArchiveTest, AFolderTheKernelCannotNameIsToldByTheLink) {
  const fs::path b = base_ / "B";
  fs::create_directory(b);
  fs::rename(root_ / "morvane_project.yml", b / "config.yml");
  fs::create_symlink("../B/config.yml", root_ / "morvane_project.yml");
  const std::string told = "the folder that morvane_project.yml leads to; remove one to avoid ambiguity";
  struct Case {
    std::vector<const char*> own;  // B's project-file names, each a file of its own
    std::string expected;
  };
  const Case cases[] = {
      {{"morvane_project.yml"}, "both config.yml and morvane_project.yml found in " + told},
      {{"morvane_project.yml", "morvane_project.yaml"}, "both morvane_project.yml and .yaml found in " + told},
  };
  for (const auto& c : cases) {
    for (const char* name : c.own) std::ofstream(b / name) << with_id("# another\n");
    const std::string got = in_child([&] {
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          umount2("/proc", MNT_DETACH) != 0) {
        return std::string("<no mount namespace>");
      }
      auto found = find_project_file(root_);
      if (!found) return described(found.error());
      auto packed = pack_project(*found);
      return packed ? std::string("packed") : described(packed.error());
    });
    if (got == "<no mount namespace>") GTEST_SKIP() << "no mount namespace without /proc can be had here";
    EXPECT_EQ(got, c.expected);
  }
}

// The text is checked to be UTF-8 a MiB at a time: a character across the end of a MiB (of two,
// three or four bytes, cut after any of its bytes) is one character still.
TEST_F(ArchiveTest, ACharacterAcrossAMibBoundaryIsUtf8) {
  struct Case {
    const char* character;
    size_t cut;  // bytes of it before the boundary
  };
  const Case cases[] = {{"\xC3\xA9", 1}, {"\xE2\x82\xAC", 1}, {"\xE2\x82\xAC", 2},
                        {"\xF0\x9F\x98\x80", 1}, {"\xF0\x9F\x98\x80", 2}, {"\xF0\x9F\x98\x80", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.character) + " cut after " + std::to_string(c.cut));
    // In a comment: at the 1 MiB and at the 2 MiB boundary.
    std::string text = with_id("# ");
    for (size_t boundary : {size_t{1} << 20, size_t{2} << 20}) {
      text.append(boundary - c.cut - text.size(), 'x');
      text += c.character;
    }
    text += "\n";
    write("morvane_project.yml", text);
    auto found = find_project_file(root_);
    EXPECT_TRUE(found) << described(found.error());
  }
}

TEST_F(ArchiveTest, DotDotInAKeptLinksText) {
  struct Case {
    std::string text;
    std::string expected;  // link.py's content, or the failure's text
  };
  const Case cases[] = {
      {"sub/../a.py", "a"},
      {"../p/a.py", "a"},
      {"sub/../../p/sub/../a.py", "a"},
      {"../outside.py", "symbolic link link.py leads outside the project folder"},
      {"sub/../../outside.py", "symbolic link link.py leads outside the project folder"},
  };
  write("a.py", "a");
  fs::create_directory(root_ / "sub");
  std::ofstream(base_ / "outside.py") << "outside";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fs::remove(root_ / "link.py");
    fs::create_symlink(c.text, root_ / "link.py");
    auto bytes = pack();
    EXPECT_EQ(bytes ? entry_of(*bytes, "link.py") : bytes.error().text(), c.expected);
  }
}

// How many descriptors this process has open.
size_t open_descriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& fd : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST_F(ArchiveTest, PackingLeavesNoDescriptorOpen) {
  // Files, a link into a folder two deep, and the project file read directly or through a link.
  write("a.py", "a");
  write("b.sql", "b");
  fs::create_directories(root_ / "sub" / "deeper");
  write("sub/deeper/t.sql", "t");
  fs::create_symlink("sub/deeper/t.sql", root_ / "lib.py");
  const fs::path caller = base_ / "caller";
  fs::create_directory(caller);
  fs::create_symlink(root_ / "morvane_project.yml", caller / "morvane_project.yml");
  for (const fs::path& dir : {root_, caller}) {
    SCOPED_TRACE(dir);
    const size_t before = open_descriptors();
    auto found = find_project_file(dir);
    ASSERT_TRUE(found) << found.error().text();
    auto bytes = pack_project(*found);
    ASSERT_TRUE(bytes) << bytes.error().text();
    EXPECT_EQ(entry_of(*bytes, "lib.py"), "t");
    found->folder.reset();
    EXPECT_EQ(open_descriptors(), before);
  }
}

TEST_F(ArchiveTest, AProjectWithoutAFolderIsARead) {
  auto bytes = pack_project(FoundProject{});
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().text(), "failed to read project file");
}

}  // namespace
}  // namespace morvane::project
