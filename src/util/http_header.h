// Which bytes a header value may hold, for every road that sends headers.
#pragma once

#include <string_view>

namespace morvane {

// A header value as HTTP allows it: tab, or 0x20 to 0xFF except DEL.
inline bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// Printable ASCII only (0x20 to 0x7E): the stricter rule of gRPC metadata values, whose library
// ends the process on any other byte when a call starts.
inline bool is_printable_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace morvane
