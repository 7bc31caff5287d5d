// Text forms of found values for reader failure texts: describe(), quote_debug(), display_float().
#include <charconv>
#include <cmath>

#include "json/json.h"
#include "log/log.h"
#include "util/utf8.h"

namespace morvane::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_code_point_escape(std::string& out, uint32_t cp) {
  char buf[8];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, cp, 16);
  out += "\\u{";
  out.append(buf, end);
  out += '}';
}

}  // namespace

std::string quote_debug(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = 0;
    size_t n = decode_utf8(s, i, cp);
    if (n == 0) {
      // Not UTF-8: show the byte instead of passing on a broken sequence.
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          append_code_point_escape(out, cp);
        } else {
          out.append(s.data() + i, n);
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string display_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Shortest round-trip digits and their decimal exponent, then written out without an exponent.
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  std::string out;
  size_t pos = 0;
  if (sci[0] == '-') {
    out += '-';
    pos = 1;
  }
  size_t e_at = sci.find('e');
  std::string digits;
  for (size_t k = pos; k < e_at; ++k) {
    if (sci[k] != '.') digits += sci[k];
  }
  int exp = 0;
  std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp >= 0) {
    size_t int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len);
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "unit value";
    case Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned: return "integer `" + std::to_string(v.as_unsigned()) + "`";
    case Kind::Negative: return "integer `" + std::to_string(v.as_negative()) + "`";
    case Kind::Float: return "floating point `" + display_float(v.as_float()) + "`";
    case Kind::String: return "string " + quote_debug(log::quoted_value(v.as_string()));
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

}  // namespace morvane::json
