// Resolving run parameters: declared defaults, the caller's values, secret encryption.
#include "project/parameters.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "log/log.h"
#include "util/ascii.h"
#include "util/interrupt.h"
#include "util/quoting.h"

namespace morvane::project {
namespace {

// A number's text is read by the C++ library's locale-free readers and folded to lower case as
// ASCII: a caller's setlocale() (a comma as the decimal point, a Turkish dotless i) changes nothing.
// A number may be a file's worth of digits: its text is never copied, and read at most
// kNumberReads times.
constexpr size_t kNumberReads = 3;

// A YAML integer text (decimal with sign, 0o octal, 0x hexadecimal), read once: its sign, base and
// digits, whether the whole text is such an integer, and its magnitude where that fits 64 bits.
struct IntText {
  bool negative = false;
  int base = 10;
  std::string_view digits;
  bool whole = false;
  std::optional<uint64_t> magnitude;
};

IntText read_int(std::string_view s) {
  IntText out;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    out.base = s[1] == 'o' ? 8 : 16;
    s.remove_prefix(2);
  } else if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    out.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  out.digits = s;
  uint64_t magnitude = 0;
  // Past 64 bits, from_chars still reads every digit and says so.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, out.base);
  out.whole = ec != std::errc::invalid_argument && end == s.data() + s.size();
  if (out.whole && ec == std::errc()) out.magnitude = magnitude;
  return out;
}

std::optional<int64_t> as_int64(const IntText& i) {
  if (!i.magnitude) return std::nullopt;
  const uint64_t magnitude = *i.magnitude;
  if (i.negative) {
    if (magnitude > uint64_t{1} << 63) return std::nullopt;
    return magnitude == uint64_t{1} << 63 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

std::optional<int64_t> yaml_int(std::string_view s) { return as_int64(read_int(s)); }

int digit_value(char c) { return c <= '9' ? c - '0' : ascii::to_lower(c) - 'a' + 10; }

// The nearest double to the digits of an octal or hexadecimal integer past 64 bits, rounded once
// (ties to even), infinity past the largest double: its leading 64 bits, with the lowest set where
// any later bit is, converted to double, then scaled by the bits that follow.
double wide_power_of_two_value(std::string_view digits, int bits_per_digit) {
  uint64_t leading = 0;
  int exponent = 0;  // bits past the leading 64
  bool sticky = false;
  for (const char c : digits) {
    const unsigned digit = static_cast<unsigned>(digit_value(c));
    if (exponent > 0) {
      sticky |= digit != 0;
      exponent += bits_per_digit;
      continue;
    }
    const int room = std::countl_zero(leading);
    if (room >= bits_per_digit) {
      leading = leading << bits_per_digit | digit;
      continue;
    }
    const int rest = bits_per_digit - room;  // the digit's bits that do not fit
    leading = leading << room | digit >> rest;
    sticky = (digit & ((1u << rest) - 1)) != 0;
    exponent = rest;
  }
  // The leading bits are at least 2^63, so the conversion is the one rounding, and scaling by a
  // power of two is exact up to the largest double.
  return std::ldexp(static_cast<double>(leading | uint64_t{sticky}), exponent);
}

// The double an integer text reads as: exactly where it fits a signed 64-bit integer, else the
// nearest one, rounded once, and infinity past the largest double. Its digits are read once more
// where they do not fit 64 bits.
double int_value(const IntText& i) {
  if (auto signed_value = as_int64(i)) return static_cast<double>(*signed_value);
  double value = std::numeric_limits<double>::infinity();
  if (i.magnitude) {
    value = static_cast<double>(*i.magnitude);
  } else if (i.base == 10) {
    // Digits past 64 bits cannot be below a double's range: out of range is past its top.
    std::from_chars(i.digits.data(), i.digits.data() + i.digits.size(), value);
  } else {
    value = wide_power_of_two_value(i.digits, i.base == 8 ? 3 : 4);
  }
  return i.negative ? -value : value;
}

// Whether a float text (digits with a point, an exponent or both, no sign) that is past a double's
// range is past its top, not below its least: whether its first non-zero digit's power of ten,
// with the exponent, is positive. One pass over the text.
bool above_double_range(std::string_view s) {
  int64_t power = 0;  // of the first non-zero digit, as far as the digits read so far show
  bool nonzero = false;
  bool fraction = false;
  size_t i = 0;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] == '.') {
      fraction = true;
    } else if (!fraction) {
      if (nonzero) ++power;
      nonzero = nonzero || s[i] != '0';
    } else if (!nonzero) {
      --power;
      nonzero = s[i] != '0';
    }
  }
  int64_t exponent = 0;
  if (i < s.size()) {
    std::string_view e = s.substr(i + 1);
    const bool negative = !e.empty() && e[0] == '-';
    if (!e.empty() && (e[0] == '-' || e[0] == '+')) e.remove_prefix(1);
    // Far past any power that the digits of a file could offset.
    constexpr uint64_t kFar = uint64_t{1} << 40;
    uint64_t magnitude = kFar;
    std::from_chars(e.data(), e.data() + e.size(), magnitude);
    exponent = static_cast<int64_t>(std::min(magnitude, kFar));
    if (negative) exponent = -exponent;
  }
  return nonzero && power + exponent > 0;
}

// A YAML float text that is no integer text, correctly rounded: past a double's range, infinity or
// zero with its sign.
double float_value(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);  // from_chars takes a '-' alone
  const bool negative = !s.empty() && s[0] == '-';
  double value = 0.0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) {
    value = above_double_range(s.substr(negative ? 1 : 0)) ? std::numeric_limits<double>::infinity() : 0.0;
    if (negative) value = -value;
  }
  return value;
}

// A YAML float text, or an integer text read as a float (a !!float may be written as one).
double yaml_float(std::string_view s) {
  // .nan, .inf, +.inf, -.inf in any case
  if (ascii::equals_folded(s, ".nan")) return std::nan("");
  if (ascii::equals_folded(s, ".inf") || ascii::equals_folded(s, "+.inf")) {
    return std::numeric_limits<double>::infinity();
  }
  if (ascii::equals_folded(s, "-.inf")) return -std::numeric_limits<double>::infinity();
  const IntText i = read_int(s);
  return i.whole ? int_value(i) : float_value(s);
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

// The number a scalar of the kind Int or Float shows: an integer as itself where it fits 64 bits
// (signed, or unsigned for a decimal), else as the float it reads as.
std::string number_text(const yaml::Node& node) {
  if (node.scalar_kind != yaml::ScalarKind::Int) return float_text(yaml_float(node.text));
  const IntText i = read_int(node.text);
  if (auto signed_value = as_int64(i)) return std::to_string(*signed_value);
  if (i.base == 10 && !i.negative && i.magnitude) return std::to_string(*i.magnitude);
  return float_text(int_value(i));
}

// The most bytes of a text that a cut text reads of it: kMaxQuotedChars characters of up to four
// bytes, and one more to tell that it is cut.
constexpr size_t kMostBytesKept = 4 * (log::kMaxQuotedChars + 1);

// The text form of a value, rendered into a cut text: every node adds at least a few characters,
// so rendering stops after a bounded number of nodes however many aliases the tree repeats. The
// text read counts on `check`: false where it fires.
bool render_scalar(const yaml::Node& node, CutText& out, interrupt::WorkCheck& check) {
  switch (node.scalar_kind) {
    case yaml::ScalarKind::Null:
      out.append("Null");
      return true;
    case yaml::ScalarKind::Bool:
      out.append(node.text[0] == 't' || node.text[0] == 'T' ? "Bool(true)" : "Bool(false)");
      return true;
    case yaml::ScalarKind::Int:
    case yaml::ScalarKind::Float:
      out.append("Number(");
      out.append(number_text(node));
      out.append(")");
      return !check.stop_after(kNumberReads * node.text.size());
    case yaml::ScalarKind::String:
    case yaml::ScalarKind::Tagged:  // its tag is rendered around it (render)
      out.append("String(");
      out.append_quoted(node.text);
      out.append(")");
      return !check.stop_after(std::min(node.text.size(), kMostBytesKept));
  }
  return true;
}

bool render(const yaml::Node& node, CutText& out, interrupt::WorkCheck& check) {
  if (out.full()) return true;
  // A collection's application tag, or a scalar's (a standard tag makes a scalar of another kind).
  const bool tagged = !node.tag.empty() && (!node.is_scalar() || node.scalar_kind == yaml::ScalarKind::Tagged);
  if (tagged) {
    out.append("TaggedValue { tag: ");
    out.append(node.tag);
    out.append(", value: ");
    if (check.stop_after(std::min(node.tag.size(), kMostBytesKept))) return false;
  }
  if (node.is_scalar()) {
    if (!render_scalar(node, out, check)) return false;
  } else if (node.is_sequence()) {
    out.append("Sequence [");
    for (size_t i = 0; i < node.items.size() && !out.full(); ++i) {
      if (i) out.append(", ");
      if (!render(*node.items[i], out, check)) return false;
    }
    out.append("]");
  } else {
    out.append("Mapping {");
    for (size_t i = 0; i < node.entries.size() && !out.full(); ++i) {
      if (i) out.append(", ");
      if (!render(*node.entries[i].first, out, check)) return false;
      out.append(": ");
      if (!render(*node.entries[i].second, out, check)) return false;
    }
    out.append("}");
  }
  if (tagged) out.append(" }");
  return true;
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

ParameterValue plain_value(RawParameterValue raw) {
  return std::visit([](auto&& x) { return ParameterValue{std::forward<decltype(x)>(x)}; }, std::move(raw.v));
}

}  // namespace

std::optional<std::string> yaml_value_text(const yaml::Node& node, interrupt::WorkCheck& check) {
  CutText out(log::kMaxQuotedChars);
  if (!render(node, out, check)) return std::nullopt;
  return std::move(out).finish();
}

Expected<std::shared_ptr<const std::string>, std::string> InvalidDefaultTexts::text_of(const yaml::Node& node,
                                                                                       interrupt::WorkCheck& check) {
  if (auto it = kept_.find(&node); it != kept_.end()) return it->second;
  auto text = yaml_value_text(node, check);
  if (!text) return unexpected(std::string("interrupted"));
  if (text->size() > left_) return unexpected(std::string("text length limit exceeded by a default's text form"));
  left_ -= text->size();
  // Copied to a buffer of its own length: the rendering's may have grown to twice that.
  auto kept = std::make_shared<const std::string>(std::string_view(*text));
  kept_.emplace(&node, kept);
  return kept;
}

Expected<DeclaredDefault, std::string> convert_parameter_default(const yaml::Node& node, ParameterType type,
                                                                 bool has_key, InvalidDefaultTexts& texts,
                                                                 interrupt::WorkCheck& check) {
  if (node.is_null()) return DeclaredDefault(std::monostate());
  // Tags are looked through: an application-tagged scalar holds its text.
  const bool text = node.is_scalar() &&
                    (node.scalar_kind == yaml::ScalarKind::String || node.scalar_kind == yaml::ScalarKind::Tagged);
  switch (type) {
    case ParameterType::Str:
      if (text) return DeclaredDefault(ParameterValue{node.text});
      break;
    case ParameterType::Int:
      if (node.is_scalar() && node.scalar_kind == yaml::ScalarKind::Int) {
        if (auto i = yaml_int(node.text)) return DeclaredDefault(ParameterValue{*i});
      }
      break;
    case ParameterType::Float:
      if (node.is_scalar() && (node.scalar_kind == yaml::ScalarKind::Int || node.scalar_kind == yaml::ScalarKind::Float)) {
        return DeclaredDefault(ParameterValue{yaml_float(node.text)});
      }
      break;
    case ParameterType::Bool:
      if (node.is_scalar() && node.scalar_kind == yaml::ScalarKind::Bool) {
        return DeclaredDefault(ParameterValue{is_bool_true(node)});
      }
      break;
    case ParameterType::Secret:
      if (text && has_key) return DeclaredDefault(SecretDefault{node.text});
      break;
    case ParameterType::Vault:
      if (text) return DeclaredDefault(ParameterValue{VaultValue{node.text}});
      break;
  }
  auto kept = texts.text_of(node, check);
  if (!kept) return unexpected(std::move(kept).error());
  return DeclaredDefault(InvalidDefault{std::move(*kept)});
}

Expected<std::vector<Parameter>, ParameterError> resolve_run_parameters(ProjectFile project, CallerParameters caller,
                                                                        const KeyFetcher& fetch_key) {
  const ParameterError stopped{ParameterError::Kind::Interrupted, "interrupted"};
  interrupt::WorkCheck check;
  auto& declarations = project.parameters;
  for (const auto& [name, value] : caller) {
    if (check.stop_after_lookup(name.size(), declarations.size())) return unexpected(stopped);
    if (!declarations.count(name)) {
      return unexpected(
          ParameterError{ParameterError::Kind::Value, "unknown parameter: " + log::quoted_value(name)});
    }
  }
  std::optional<OrganizationKey> key;
  std::vector<Parameter> out;
  while (!declarations.empty()) {
    // Taken out of the map, so that what the parameter does not take goes with it.
    auto taken = declarations.extract(declarations.begin());
    std::string& name = taken.key();
    ParameterDefault& declaration = taken.mapped();
    // The name is hashed and compared to find the caller's value; it and the default are moved.
    if (check.stop_after(2 * name.size())) return unexpected(stopped);
    std::optional<RawParameterValue> given;
    if (auto it = caller.find(name); it != caller.end()) {
      given = std::move(it->second);
      caller.erase(it);
    }
    if (given) {
      if (declaration.type != ParameterType::Secret) {
        out.push_back(Parameter{std::move(name), plain_value(std::move(*given))});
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
      out.push_back(Parameter{std::move(name), ParameterValue{SecretValue{key->name, std::move(*cipher)}}});
      continue;
    }
    if (auto* invalid = std::get_if<InvalidDefault>(&declaration.default_value)) {
      ProjectError error{ProjectError::InvalidValue{*invalid->value, declaration.type}};
      return unexpected(ParameterError{ParameterError::Kind::Job, error.text()});
    }
    if (auto* value = std::get_if<ParameterValue>(&declaration.default_value)) {
      out.push_back(Parameter{std::move(name), std::move(*value)});
    } else if (auto* secret = std::get_if<SecretDefault>(&declaration.default_value)) {
      out.push_back(
          Parameter{std::move(name), ParameterValue{SecretValue{std::move(*declaration.key), std::move(secret->value)}}});
    } else if (declaration.required) {
      return unexpected(
          ParameterError{ParameterError::Kind::Value, "missing required parameter: " + log::quoted_value(name)});
    }
  }
  return out;
}

}  // namespace morvane::project
