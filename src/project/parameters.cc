// Resolving run parameters: declared defaults, the caller's values, secret encryption.
#include "project/parameters.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "log/log.h"
#include "util/interrupt.h"
#include "util/quoting.h"

namespace morvane::project {
namespace {

// A YAML integer text (decimal with sign, 0o octal, 0x hexadecimal) as a signed 64-bit value.
std::optional<int64_t> yaml_int(std::string_view s) {
  bool negative = false;
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    base = s[1] == 'o' ? 8 : 16;
    s.remove_prefix(2);
  } else if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (negative) {
    if (magnitude > uint64_t{1} << 63) return std::nullopt;
    return magnitude == uint64_t{1} << 63 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

double yaml_float(std::string_view s) {
  std::string t(s);
  std::string lower;
  for (char c : t) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == ".nan") return std::nan("");
  if (lower == ".inf" || lower == "+.inf") return std::numeric_limits<double>::infinity();
  if (lower == "-.inf") return -std::numeric_limits<double>::infinity();
  if (auto i = yaml_int(s)) return static_cast<double>(*i);
  return std::strtod(t.c_str(), nullptr);
}

std::string float_text(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string out(buf, end);
  if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
  return out;
}

std::string number_text(const yaml::Node& node) {
  if (node.scalar_kind == yaml::ScalarKind::Int) {
    if (auto i = yaml_int(node.text)) return std::to_string(*i);
    std::string_view s = node.text;
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    uint64_t u = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), u);
    if (ec == std::errc() && end == s.data() + s.size()) return std::to_string(u);
  }
  return float_text(yaml_float(node.text));
}

// The text form of a value, rendered into a cut text: every node adds at least a few characters,
// so rendering stops after a bounded number of nodes however many aliases the tree repeats.
void render_scalar(const yaml::Node& node, CutText& out) {
  switch (node.scalar_kind) {
    case yaml::ScalarKind::Null:
      out.append("Null");
      return;
    case yaml::ScalarKind::Bool:
      out.append(node.text[0] == 't' || node.text[0] == 'T' ? "Bool(true)" : "Bool(false)");
      return;
    case yaml::ScalarKind::Int:
    case yaml::ScalarKind::Float:
      out.append("Number(");
      out.append(number_text(node));
      out.append(")");
      return;
    case yaml::ScalarKind::String:
      out.append("String(");
      out.append_quoted(node.text);
      out.append(")");
      return;
    case yaml::ScalarKind::Tagged:
      out.append("TaggedValue { tag: ");
      out.append(node.tag);
      out.append(", value: String(");
      out.append_quoted(node.text);
      out.append(") }");
      return;
  }
}

void render(const yaml::Node& node, CutText& out) {
  if (out.full()) return;
  const bool tagged = !node.tag.empty() && !node.is_scalar();
  if (tagged) {
    out.append("TaggedValue { tag: ");
    out.append(node.tag);
    out.append(", value: ");
  }
  if (node.is_scalar()) {
    render_scalar(node, out);
  } else if (node.is_sequence()) {
    out.append("Sequence [");
    for (size_t i = 0; i < node.items.size() && !out.full(); ++i) {
      if (i) out.append(", ");
      render(*node.items[i], out);
    }
    out.append("]");
  } else {
    out.append("Mapping {");
    for (size_t i = 0; i < node.entries.size() && !out.full(); ++i) {
      if (i) out.append(", ");
      render(*node.entries[i].first, out);
      out.append(": ");
      render(*node.entries[i].second, out);
    }
    out.append("}");
  }
  if (tagged) out.append(" }");
}

bool is_bool_true(const yaml::Node& node) { return node.text[0] == 't' || node.text[0] == 'T'; }

const char* raw_type_name(const RawParameterValue& raw) {
  switch (raw.v.index()) {
    case 0: return "bool";
    case 1: return "int";
    case 2: return "float";
    default: return "str";
  }
}

// The bytes of text a declared default holds.
size_t text_bytes(const DeclaredDefault& declared) {
  struct Visitor {
    size_t operator()(std::monostate) const { return 0; }
    size_t operator()(const InvalidDefault& invalid) const { return invalid.value.size(); }
    size_t operator()(const ParameterValue& value) const {
      if (const auto* text = std::get_if<std::string>(&value.v)) return text->size();
      if (const auto* secret = std::get_if<SecretValue>(&value.v)) return secret->key.size() + secret->value.size();
      if (const auto* vault = std::get_if<VaultValue>(&value.v)) return vault->value.size();
      return 0;
    }
  };
  return std::visit(Visitor{}, declared);
}

ParameterValue plain_value(RawParameterValue raw) {
  return std::visit([](auto&& x) { return ParameterValue{std::forward<decltype(x)>(x)}; }, std::move(raw.v));
}

}  // namespace

std::string yaml_value_text(const yaml::Node& node) {
  CutText out(log::kMaxQuotedChars);
  render(node, out);
  return std::move(out).finish();
}

DeclaredDefault convert_parameter_default(const yaml::Node& node, ParameterType type,
                                          const std::optional<std::string>& key) {
  if (node.is_null()) return std::monostate();
  // Tags are looked through: an application-tagged scalar holds its text.
  const bool text = node.is_scalar() &&
                    (node.scalar_kind == yaml::ScalarKind::String || node.scalar_kind == yaml::ScalarKind::Tagged);
  std::optional<ParameterValue> out;
  switch (type) {
    case ParameterType::Str:
      if (text) out = ParameterValue{node.text};
      break;
    case ParameterType::Int:
      if (node.is_scalar() && node.scalar_kind == yaml::ScalarKind::Int) {
        if (auto i = yaml_int(node.text)) out = ParameterValue{*i};
      }
      break;
    case ParameterType::Float:
      if (node.is_scalar() && (node.scalar_kind == yaml::ScalarKind::Int || node.scalar_kind == yaml::ScalarKind::Float)) {
        out = ParameterValue{yaml_float(node.text)};
      }
      break;
    case ParameterType::Bool:
      if (node.is_scalar() && node.scalar_kind == yaml::ScalarKind::Bool) out = ParameterValue{is_bool_true(node)};
      break;
    case ParameterType::Secret:
      if (text && key) out = ParameterValue{SecretValue{*key, node.text}};
      break;
    case ParameterType::Vault:
      if (text) out = ParameterValue{VaultValue{node.text}};
      break;
  }
  if (!out) return InvalidDefault{yaml_value_text(node)};
  return std::move(*out);
}

Expected<std::vector<Parameter>, ParameterError> resolve_run_parameters(const ProjectFile& project,
                                                                        CallerParameters caller,
                                                                        const KeyFetcher& fetch_key) {
  const ParameterError stopped{ParameterError::Kind::Interrupted, "interrupted"};
  interrupt::WorkCheck check;
  for (const auto& [name, value] : caller) {
    if (check.stop_after_lookup(name.size(), project.parameters.size())) return unexpected(stopped);
    if (!project.parameters.count(name)) {
      return unexpected(
          ParameterError{ParameterError::Kind::Value, "unknown parameter: " + log::quoted_value(name)});
    }
  }
  std::optional<OrganizationKey> key;
  std::vector<Parameter> out;
  for (const auto& [name, declaration] : project.parameters) {
    // The name is hashed and compared to find the caller's value, and copied into the parameter;
    // a default is copied into its value.
    const size_t copied = name.size() + text_bytes(declaration.default_value);
    if (check.stop_after(2 * name.size() + copied)) return unexpected(stopped);
    std::optional<RawParameterValue> given;
    if (auto it = caller.find(name); it != caller.end()) {
      given = std::move(it->second);
      caller.erase(it);
    }
    if (given) {
      if (declaration.type != ParameterType::Secret) {
        out.push_back(Parameter{name, plain_value(std::move(*given))});
        continue;
      }
      const std::string* secret = std::get_if<std::string>(&given->v);
      if (!secret) {
        return unexpected(ParameterError{ParameterError::Kind::Value, "Expected string value for parameter '" +
                                                                          log::quoted_value(name) + "', got " +
                                                                          raw_type_name(*given)});
      }
      if (!key) {
        auto fetched = fetch_key();
        if (!fetched) return unexpected(ParameterError{ParameterError::Kind::Job, std::move(fetched).error()});
        key = std::move(*fetched);
      }
      auto cipher = encrypt_secret(key->key, project.project.id, *secret);
      if (!cipher) {
        ProjectError error{ProjectError::Encryption{std::move(cipher).error()}};
        return unexpected(ParameterError{ParameterError::Kind::Job, error.text()});
      }
      out.push_back(Parameter{name, ParameterValue{SecretValue{key->name, std::move(*cipher)}}});
      continue;
    }
    if (const auto* invalid = std::get_if<InvalidDefault>(&declaration.default_value)) {
      ProjectError error{ProjectError::InvalidValue{invalid->value, declaration.type}};
      return unexpected(ParameterError{ParameterError::Kind::Job, error.text()});
    }
    if (const auto* value = std::get_if<ParameterValue>(&declaration.default_value)) {
      out.push_back(Parameter{name, *value});
    } else if (declaration.required) {
      return unexpected(
          ParameterError{ParameterError::Kind::Value, "missing required parameter: " + log::quoted_value(name)});
    }
  }
  return out;
}

}  // namespace morvane::project
