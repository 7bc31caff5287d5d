// Compact JSON writer for request bodies and small protocol texts: no whitespace between tokens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace morvane::json {

// Appends `s` as a JSON string (util/json_string.h).
void append_string(std::string& out, std::string_view s);

// `s` as a JSON string (see append_string).
std::string quote(std::string_view s);

// Writes one JSON value token by token, placing the commas and colons itself.
//
//   Writer w;
//   w.begin_object().key("name").string(name).key("overwrite").boolean(false).end_object();
//   std::string body = std::move(w).take();  // {"name":"...","overwrite":false}
//
// Calls must form one well-nested value (checked by assertions in debug builds). Floats are
// written in their shortest round-trip form and keep a ".0" when whole, so they read back as
// floats; NaN and the infinities, which JSON cannot hold, are written as null.
class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // A member name inside an object; the next call writes its value.
  Writer& key(std::string_view name);

  Writer& null();
  Writer& boolean(bool b);
  Writer& unsigned_int(uint64_t u);
  Writer& signed_int(int64_t i);
  Writer& floating(double d);
  Writer& string(std::string_view s);
  // A whole parsed or built value, object members in their stored order.
  Writer& value(const Value& v);

  const std::string& text() const& { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  void before_value();
  Writer& open(char bracket);   // '{' or '['
  Writer& close(char bracket);  // '}' or ']'
  template <class Int>
  Writer& integer(Int n);  // uint64_t or int64_t

  std::string out_;
  // One entry per open container: whether a comma must precede its next element.
  std::vector<bool> need_comma_;
  bool after_key_ = false;
};

// The compact JSON text of `v`.
std::string write(const Value& v);

}  // namespace morvane::json
