// Parsing and writing of UUID texts.
#include "common/uuid_text.h"

#include <array>

namespace morvane::common {
namespace {

// Gives a digit's value from 0 to 15, or -1 for any other character; parse_body reports the -1 as
// a bad character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The reported position is 1-based in the whole text: offset + at + 1. For example, a bad first
// digit inside braces has offset 1 and at 0, so it is reported "at 2".
std::string bad_character(std::string_view text, size_t offset, size_t at) {
  return "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `" +
         std::string(1, text[at]) + "` at " + std::to_string(offset + at + 1);
}

// 32 digits, optionally split into groups of 8-4-4-4-12 by hyphens. `offset` is where `body`
// starts in the whole text, for the position in failure texts.
Expected<Uuid, std::string> parse_body(std::string_view body, size_t offset, bool hyphenated) {
  static constexpr std::array<size_t, 5> kGroups = {8, 4, 4, 4, 12};
  Uuid out;
  size_t digit = 0;
  size_t group = 0;
  size_t group_len = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (hyphenated && c == '-') {
      // A hyphen after the fifth group would start a sixth group, so that case is reported before
      // a wrong group length.
      if (group >= kGroups.size() - 1 || group_len != kGroups[group]) {
        if (group >= kGroups.size() - 1) return unexpected(std::string("invalid group count: expected 5, found 6"));
        return unexpected("invalid group length in group " + std::to_string(group) + ": expected " +
                          std::to_string(kGroups[group]) + ", found " + std::to_string(group_len));
      }
      ++group;
      group_len = 0;
      continue;
    }
    int v = hex_value(c);
    if (v < 0) return unexpected(bad_character(body, offset, i));
    // The character check comes first, so a bad character is reported ahead of an excess of
    // digits. An example is 36 digits with no hyphens, which fails here at the 33rd digit.
    if (digit >= 32) return unexpected(std::string("invalid length: too many hexadecimal digits"));
    // Even digits fill the high nibble and odd digits the low one. The bytes start at zero, so OR
    // sets each nibble once: "a5" gives 0xA0, then 0xA5.
    out.bytes[digit / 2] = static_cast<uint8_t>(out.bytes[digit / 2] | (digit % 2 ? v : v << 4));
    ++digit;
    ++group_len;
  }
  // The text must have had exactly four hyphens, and the last group must end with 12 digits.
  if (hyphenated) {
    if (group != kGroups.size() - 1) {
      return unexpected("invalid group count: expected 5, found " + std::to_string(group + 1));
    }
    if (group_len != kGroups[group]) {
      return unexpected("invalid group length in group 4: expected 12, found " + std::to_string(group_len));
    }
  }
  return out;
}

}  // namespace

Expected<Uuid, std::string> parse_uuid(std::string_view text) {
  // The form is chosen by length alone, so a wrong length always fails with the simple-format
  // message.
  switch (text.size()) {
    case 32:
      return parse_body(text, 0, false);
    case 36:
      return parse_body(text, 0, true);
    case 38:
      if (text.front() != '{') return unexpected(bad_character(text, 0, 0));
      if (text.back() != '}') return unexpected(bad_character(text, 0, 37));
      return parse_body(text.substr(1, 36), 1, true);
    case 45:
      // The prefix is compared case-sensitively, and a mismatch is reported at the first
      // character.
      if (text.substr(0, 9) != "urn:uuid:") return unexpected(bad_character(text, 0, 0));
      return parse_body(text.substr(9), 9, true);
    default:
      return unexpected("invalid length: expected length 32 for simple format, found " + std::to_string(text.size()));
  }
}

std::string format_uuid(const Uuid& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 digit groups, each byte written high
    // nibble first.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[id.bytes[i] >> 4];
    out += kHex[id.bytes[i] & 0xF];
  }
  return out;
}

}  // namespace morvane::common
