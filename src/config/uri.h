// The API endpoint as a parsed URI: an absolute http or https URL with a host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/expected.h"

namespace morvane::config {

struct Uri {
  std::string text;    // as given
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // as written; an IPv6 literal keeps its brackets
  std::optional<uint16_t> port;
  std::string path;                  // "" or starting with "/"; percent escapes kept as written
  std::optional<std::string> query;  // after "?", without it; absent when there is no "?"

  // The given port, else 443 for https and 80 for http.
  uint16_t port_or_default() const;
  // host, then ":" and the port when one is given.
  std::string authority() const;
  // scheme "://" authority: the base that request paths are appended to.
  std::string origin() const;
};

struct UriError {
  std::string reason;
};

// Accepts `scheme://host[:port][/path][?query]` with scheme http or https (any case). Refused,
// with the reason for diagnostics: any other scheme or a relative reference, a missing or empty
// host, user information ("user@"), a port that is not a number up to 65535, a fragment, and any
// character that RFC 3986 does not allow where it stands (spaces, controls, non-ASCII, "<", ">",
// "\", "^", "`", "{", "|", "}", '"', or "%" without two hex digits). Nothing is trimmed.
Expected<Uri, UriError> parse_uri(std::string_view text);

}  // namespace morvane::config
