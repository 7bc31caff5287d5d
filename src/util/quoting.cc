// The quoted text form: escapes chosen by a generated table of Unicode ranges.
#include "util/quoting.h"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "util/utf8.h"

namespace morvane {
namespace {

struct Range {
  uint32_t first;
  uint32_t last;
};

constexpr Range kEscaped[] = {
#include "util/text_escapes.inc"
};

constexpr char kHex[] = "0123456789abcdef";

// Length of the character at s[i]: its UTF-8 sequence, or one byte that does not start one.
size_t char_length(std::string_view s, size_t i) {
  uint32_t cp = 0;
  const size_t n = decode_utf8(s, i, cp);
  return n ? n : 1;
}

}  // namespace

bool is_escaped_code_point(uint32_t cp) {
  if (cp < 0x80) return cp < 0x20 || cp == 0x7F;
  const Range* after = std::upper_bound(std::begin(kEscaped), std::end(kEscaped), cp,
                                        [](uint32_t c, const Range& r) { return c < r.first; });
  return after != std::begin(kEscaped) && cp <= std::prev(after)->last;
}

void append_quoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    const size_t n = decode_utf8(s, i, cp);
    if (n == 0) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (is_escaped_code_point(cp)) {
          char buf[8];
          auto [end, ec] = std::to_chars(buf, buf + sizeof buf, cp, 16);
          out += "\\u{";
          out.append(buf, end);
          out += '}';
        } else {
          out.append(s.data() + i, n);
        }
    }
    i += n;
  }
  out += '"';
}

std::string quote_text(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

void CutText::append(std::string_view s) {
  for (size_t i = 0; i < s.size() && !cut_;) {
    if (chars_ == max_chars_) {
      cut_ = true;
      break;
    }
    const size_t n = char_length(s, i);
    text_.append(s.data() + i, n);
    ++chars_;
    i += n;
  }
}

void CutText::append_quoted(std::string_view s) {
  if (cut_) return;
  // Every character of `s` gives at least one character of the quoted form, so quoting one more
  // character than there is room for shows whether the form goes past the limit; the rest of `s`
  // (and the closing quote) would never be kept.
  const size_t room = max_chars_ - chars_;
  size_t end = 0;
  for (size_t taken = 0; end < s.size() && taken <= room; ++taken) end += char_length(s, end);
  std::string form;
  morvane::append_quoted(form, s.substr(0, end));
  if (end < s.size()) form.pop_back();  // a quote that would close the cut part, not `s`
  append(form);
}

std::string CutText::finish() && {
  if (cut_) text_ += "...";
  return std::move(text_);
}

}  // namespace morvane
