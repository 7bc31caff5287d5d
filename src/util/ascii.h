// Character classes and case of ASCII alone, whatever locale the process has adopted: a caller's
// setlocale() must not change how a number, a keyword or a host name reads.
#pragma once

namespace morvane::ascii {

constexpr bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace morvane::ascii
