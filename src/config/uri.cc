// Endpoint URI parser (the subset of RFC 3986 that names an HTTP origin with an optional path).
#include "config/uri.h"

#include "util/ascii.h"

namespace morvane::config {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_sub_delim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Every character is allowed by `allowed` or starts a percent escape "%HH".
bool valid_run(std::string_view s, bool (*allowed)(char)) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // A '%' needs two hex digits after it: in "a%4" at i=1, i+2 is 3, which equals the size, so
      // it is refused. On success, i += 2 and the loop's ++i step past both digits.
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
      i += 2;
    } else if (!allowed(s[i])) {
      return false;
    }
  }
  return true;
}

bool is_reg_name_char(char c) { return is_unreserved(c) || is_sub_delim(c); }
bool is_path_char(char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@' || c == '/'; }
bool is_query_char(char c) { return is_path_char(c) || c == '?'; }
bool is_ip_literal_char(char c) { return is_hex(c) || c == ':' || c == '.'; }

Expected<Uri, UriError> refuse(const char* reason) { return unexpected(UriError{reason}); }

}  // namespace

uint16_t Uri::port_or_default() const {
  if (port) return *port;
  // Any scheme but "https" gets 80; parse_uri stores only "http" or "https".
  return scheme == "https" ? 443 : 80;
}

std::string Uri::authority() const {
  if (!port) return host;
  return host + ":" + std::to_string(*port);
}

std::string Uri::origin() const { return scheme + "://" + authority(); }

Expected<Uri, UriError> parse_uri(std::string_view text) {
  Uri uri;
  uri.text = std::string(text);

  size_t colon = text.find(':');
  // Refusing colon 0 guarantees a non-empty scheme, so scheme[0] on the next line is in range.
  if (colon == std::string_view::npos || colon == 0) return refuse("not an absolute URI");
  std::string_view scheme = text.substr(0, colon);
  if (!is_alpha(scheme[0])) return refuse("invalid scheme");
  for (char c : scheme) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return refuse("invalid scheme");
    uri.scheme += ascii::to_lower(c);
  }
  if (uri.scheme != "http" && uri.scheme != "https") return refuse("scheme is not http or https");

  std::string_view rest = text.substr(colon + 1);
  // substr copes with a short remainder, so "http:" or "http:/x" reach the refusal without
  // overrunning.
  if (rest.substr(0, 2) != "//") return refuse("no authority");
  rest.remove_prefix(2);

  // Searching the whole remainder means a '#' in the path or query refuses too.
  if (rest.find('#') != std::string_view::npos) return refuse("fragment not allowed");
  size_t auth_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, auth_end);
  // tail keeps its leading '/' or '?', and it is empty when the authority runs to the end.
  std::string_view tail = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);

  if (authority.find('@') != std::string_view::npos) return refuse("user information not allowed");
  std::string_view host;
  std::string_view port;
  bool has_port = false;
  // A bracketed literal may hold only hex digits, ':' and '.', with at least one ':', and host
  // keeps the brackets. "[]" fails the ':' test.
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return refuse("unclosed IP literal");
    std::string_view literal = authority.substr(1, close - 1);
    if (literal.find(':') == std::string_view::npos) return refuse("invalid IP literal");
    for (char c : literal) {
      if (!is_ip_literal_char(c)) return refuse("invalid IP literal");
    }
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return refuse("invalid authority");
      has_port = true;
      port = after.substr(1);
    }
  } else {
    // The last colon splits: "a.b:8080" gives host "a.b" and port "8080". With no colon, substr(0,
    // npos) keeps the whole authority as host.
    size_t port_colon = authority.rfind(':');
    host = authority.substr(0, port_colon);
    if (port_colon != std::string_view::npos) {
      has_port = true;
      port = authority.substr(port_colon + 1);
    }
    if (!valid_run(host, is_reg_name_char)) return refuse("invalid host");
  }
  if (host.empty()) return refuse("empty host");
  // "host:" sets has_port with an empty port, which leaves uri.port unset, as if no port were
  // given.
  if (has_port && !port.empty()) {
    uint32_t value = 0;
    for (char c : port) {
      if (!is_digit(c)) return refuse("invalid port");
      value = value * 10 + static_cast<uint32_t>(c - '0');
      // Checking after each digit keeps value below 655359, so uint32_t cannot overflow. "65536"
      // reaches 65536 at its fifth digit and is refused.
      if (value > 65535) return refuse("port out of range");
    }
    uri.port = static_cast<uint16_t>(value);
  }
  uri.host = std::string(host);

  // With no '?', q is npos and the whole tail is the path. "x?" gives a present but empty query.
  size_t q = tail.find('?');
  std::string_view path = tail.substr(0, q);
  if (!valid_run(path, is_path_char)) return refuse("invalid path");
  uri.path = std::string(path);
  if (q != std::string_view::npos) {
    std::string_view query = tail.substr(q + 1);
    if (!valid_run(query, is_query_char)) return refuse("invalid query");
    uri.query = std::string(query);
  }
  return uri;
}

}  // namespace morvane::config
