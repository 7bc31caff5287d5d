// Text forms of found values for reader failure texts: describe(), display_float().
#include <charconv>
#include <cmath>

#include "json/json.h"
#include "log/log.h"

namespace morvane::json {

// Takes the shortest round-trip scientific form and rewrites it positionally. Example: 1.5e-7
// gives "1.5e-07", digits "15", exp -7, producing "0." plus six zeros plus "15", which is
// "0.00000015".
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
  // The exponent's '+' is skipped, while '-' stays for from_chars to read as a negative exponent.
  std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp >= 0) {
    size_t int_len = static_cast<size_t>(exp) + 1;
    // Whole values get ".0". Example: 250.0 gives "2.5e+02", digits "25", int_len 3, producing
    // "250.0".
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      // Example: 3.25 gives digits "325" and int_len 1, so the point follows the first digit:
      // "3.25".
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
    // The string is passed through log::quoted_value first, then wrapped by quote_text.
    case Kind::String: return "string " + quote_text(log::quoted_value(v.as_string()));
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  // Reached only when kind() returns a value outside the enumerators handled above.
  return "value";
}

}  // namespace morvane::json
