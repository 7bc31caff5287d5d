// The quoted text form shared by every repr, failure text and status text, and the cut that keeps
// a value shown in a message to a bounded length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace morvane {

// Whether the quoted form writes this code point as \u{...}: characters that are not printable
// (controls, format, surrogate, private-use and unassigned characters, line and paragraph
// separators, spaces other than U+0020) and grapheme-extending (combining) characters.
bool is_escaped_code_point(uint32_t cp);

// Appends `s` between double quotes: a backslash and a double quote get a backslash before them;
// tab, carriage return, line feed and NUL are \t \r \n \0; every code point of
// is_escaped_code_point is \u{hex} (lower case, no leading zeros); everything else, the single
// quote included, is copied. A byte that is not part of well-formed UTF-8 is \xNN, so the form is
// always valid UTF-8 and shows what the bytes were.
void append_quoted(std::string& out, std::string_view s);
std::string quote_text(std::string_view s);

// A text kept to its first `max_chars` characters and followed by "..." when more was offered;
// once past the limit, appending costs nothing, so whoever renders into it may stop at full().
// A character is a code point; a byte that is not part of well-formed UTF-8 counts as one.
class CutText {
 public:
  explicit CutText(size_t max_chars) : max_chars_(max_chars) {}

  bool full() const { return cut_; }
  void append(std::string_view s);
  // The quoted form of `s`; only as much of `s` is quoted as can still be kept.
  void append_quoted(std::string_view s);
  std::string finish() &&;

 private:
  size_t max_chars_;
  size_t chars_ = 0;
  bool cut_ = false;
  std::string text_;
};

}  // namespace morvane
