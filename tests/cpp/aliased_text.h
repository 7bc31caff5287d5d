// Files whose scalars hold, through aliases, just as much text as the YAML reader's bound lets a file
// of their size hold, and one byte more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "yaml/yaml.h"

namespace morvane::testing {

// The bytes of all the scalars of `node`'s tree, keys and values, every alias counted as what it
// names.
inline size_t expanded_text_bytes(const yaml::Node& node) {
  if (node.is_scalar()) return node.text.size();
  size_t bytes = 0;
  for (const auto& item : node.items) bytes += expanded_text_bytes(*item);
  for (const auto& [key, value] : node.entries) bytes += expanded_text_bytes(*key) + expanded_text_bytes(*value);
  return bytes;
}

// The same of a text, read with no bound on its text (the other bounds are the user files').
inline size_t expanded_text_bytes(std::string_view text) {
  yaml::Limits unbounded = yaml::kUserFileLimits;
  unbounded.max_text_bytes_per_byte = SIZE_MAX;
  unbounded.check_interrupt = false;
  auto doc = yaml::parse_document(text, unbounded);
  return doc ? expanded_text_bytes(**doc) : 0;
}

// Two scalars of `length` bytes that differ in their last byte, anchored as a and b, then `lines`.
inline std::string two_long_names(size_t length, const std::string& lines) {
  const std::string body(length - 1, 'A');
  return "defs: [&a \"" + body + "1\", &b \"" + body + "2\"]\n" + lines;
}

// `count` lines made by `line`, each given its index.
inline std::string repeated(size_t count, const std::function<std::string(size_t)>& line) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += line(i);
  return out;
}

// The same text with every alias a plain scalar of the same length ("*a" becomes "xa").
inline std::string without_aliases(std::string text) {
  for (char& c : text) {
    if (c == '*') c = 'x';
  }
  return text;
}

// What a user's file of `size` bytes may hold in its scalars, aliases expanded.
inline size_t text_budget(size_t size) {
  return size * yaml::kUserFileLimits.max_text_bytes_per_byte + yaml::kTextBytesAllowance;
}

struct AtTheTextBound {
  std::string exact;  // holds text_budget(exact.size()) bytes
  std::string over;   // as long, with one byte of text more
};

// Made of `file(pad, extra)`, which must put `pad` bytes in a comment and `extra` bytes in a scalar
// that no alias names, and hold more text than its budget without them (with pad 1, extra 0). A
// byte of comment adds 2 to the budget, a byte of that scalar 2 to the budget and 1 to the text.
inline AtTheTextBound at_the_text_bound(const std::function<std::string(size_t pad, size_t extra)>& file) {
  const std::string start = file(1, 0);
  const size_t excess = expanded_text_bytes(start) - text_budget(start.size());
  return AtTheTextBound{file(1, excess), file(0, excess + 1)};
}

}  // namespace morvane::testing
