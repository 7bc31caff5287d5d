#include "flight/decimal_text.h"

#include <charconv>
#include <cstring>
#include <string_view>

namespace morvane::flight {
namespace {

// The decimal digits of a magnitude of up to four 64-bit words (least significant first), which
// the call uses up; written at the end of `buffer` (78 digits at most), returned without zeros in front.
std::string_view magnitude_digits(uint64_t* words, int count, char* buffer, size_t size) {
  constexpr uint64_t kChunk = 10'000'000'000'000'000'000u;  // 19 digits at a time
  char* begin = buffer + size;
  for (;;) {
    unsigned __int128 remainder = 0;
    bool more = false;
    for (int i = count - 1; i >= 0; --i) {
      unsigned __int128 part = (remainder << 64) | words[i];
      words[i] = static_cast<uint64_t>(part / kChunk);
      remainder = part % kChunk;
      more = more || words[i] != 0;
    }
    auto chunk = static_cast<uint64_t>(remainder);
    for (int d = 0; d < 19 && (more || chunk != 0 || d == 0); ++d) {
      *--begin = static_cast<char>('0' + chunk % 10);
      chunk /= 10;
    }
    if (!more) break;
  }
  return std::string_view(begin, static_cast<size_t>(buffer + size - begin));
}

}  // namespace

void append_decimal(const uint8_t* value, int width, int32_t scale, std::string& out) {
  // Sign-extended to whole words, then made a magnitude (the two's complement negation).
  uint8_t bytes[32];
  bool negative = (value[width - 1] & 0x80) != 0;
  std::memcpy(bytes, value, static_cast<size_t>(width));
  std::memset(bytes + width, negative ? 0xff : 0, sizeof bytes - static_cast<size_t>(width));
  int count = width <= 8 ? 1 : width / 8;
  uint64_t words[4];
  std::memcpy(words, bytes, sizeof words);
  if (negative) {
    bool carry = true;
    for (int i = 0; i < count; ++i) {
      words[i] = ~words[i] + (carry ? 1 : 0);
      carry = carry && words[i] == 0;
    }
  }
  char buffer[80];
  std::string_view digits = magnitude_digits(words, count, buffer, sizeof buffer);

  auto length = static_cast<int64_t>(digits.size());
  int64_t exponent = length - 1 - scale;  // of the leading digit
  if (negative) out.push_back('-');
  if (scale >= 0 && exponent >= -6) {
    if (scale == 0) {
      out.append(digits);
    } else if (length > scale) {
      out.append(digits.substr(0, static_cast<size_t>(length - scale)));
      out.push_back('.');
      out.append(digits.substr(static_cast<size_t>(length - scale)));
    } else {
      out.append("0.");
      out.append(static_cast<size_t>(scale - length), '0');  // at most 5 zeros
      out.append(digits);
    }
    return;
  }
  out.push_back(digits[0]);
  if (length > 1) {
    out.push_back('.');
    out.append(digits.substr(1));
  }
  out.append(exponent < 0 ? "E-" : "E+");
  char text[24];
  auto end = std::to_chars(text, text + sizeof text, exponent < 0 ? -exponent : exponent).ptr;
  out.append(text, end);
}

}  // namespace morvane::flight
