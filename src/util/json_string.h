// The JSON string form, written inline: the request bodies of the core and the result files of
// _arrow.so both write it, and the result writers call it for every text value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morvane {

// Appends `s` as a JSON string: `"` and `\` behind a backslash, \b \t \n \f \r as short escapes,
// the other characters below U+0020 as \u00XX (lowercase hex); everything else, "/", DEL and
// non-ASCII included, is copied unchanged.
inline void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t run = 0;  // start of the pending run of bytes copied unchanged
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

}  // namespace morvane
