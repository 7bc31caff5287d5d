// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace morvane {

// Length of the well-formed UTF-8 sequence that starts at s[i] (i < s.size()) and its code point,
// stored in `cp`; 0 when the bytes there are not one, and `cp` is then unspecified.
inline size_t decode_utf8(std::string_view s, size_t i, uint32_t& cp) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
  unsigned char b = byte(i);
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  if (b >= 0xC2 && b <= 0xDF && cont(i + 1)) {
    cp = (uint32_t{b} & 0x1F) << 6 | (byte(i + 1) & 0x3F);
    return 2;
  }
  if (b >= 0xE0 && b <= 0xEF && cont(i + 1) && cont(i + 2)) {
    cp = (uint32_t{b} & 0x0F) << 12 | (uint32_t{byte(i + 1)} & 0x3F) << 6 | (byte(i + 2) & 0x3F);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    cp = (uint32_t{b} & 0x07) << 18 | (uint32_t{byte(i + 1)} & 0x3F) << 12 | (uint32_t{byte(i + 2)} & 0x3F) << 6 |
         (byte(i + 3) & 0x3F);
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

// The code point at s[i] and the length of its sequence; bytes that do not start a well-formed
// sequence read as U+FFFD one byte at a time.
inline uint32_t decode_utf8_lossy(std::string_view s, size_t i, size_t& len) {
  uint32_t cp;
  len = decode_utf8(s, i, cp);
  if (len == 0) {
    len = 1;
    return 0xFFFD;
  }
  return cp;
}

// `s` as well-formed UTF-8: each maximal start of a sequence that cannot be completed becomes one
// U+FFFD (the substitution practice of the Unicode standard, also that of Python's "replace").
std::string to_utf8_lossy(std::string_view s);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append_utf8(std::string& out, uint32_t cp);

// Offset of the first byte that does not belong to a well-formed UTF-8 sequence, or npos.
size_t invalid_utf8_offset(std::string_view s);

inline bool is_utf8(std::string_view s) { return invalid_utf8_offset(s) == std::string_view::npos; }

}  // namespace morvane
