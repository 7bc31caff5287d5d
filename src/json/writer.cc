// Compact JSON writer.
#include "json/writer.h"

#include <cassert>
#include <charconv>
#include <cmath>

#include "util/json_string.h"

namespace morvane::json {

void append_string(std::string& out, std::string_view s) { append_json_string(out, s); }

std::string quote(std::string_view s) {
  std::string out;
  append_string(out, s);
  return out;
}

// A value right after key() writes no comma, since key() already placed it with the name. Inside a
// container every element but the first gets one; at top level only a single value may be written.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!need_comma_.empty()) {
    if (need_comma_.back()) out_ += ',';
    need_comma_.back() = true;
  } else {
    assert(out_.empty() && "a JSON text holds one value");
  }
}

// The bracket is a value of its parent, so it takes the parent's comma first; the pushed false
// spares the new container's first element its comma.
Writer& Writer::open(char bracket) {
  before_value();
  out_ += bracket;
  need_comma_.push_back(false);
  return *this;
}

Writer& Writer::close(char bracket) {
  // A key left without its value here would leave an unfinished member.
  assert(!need_comma_.empty() && !after_key_);
  need_comma_.pop_back();
  out_ += bracket;
  return *this;
}

Writer& Writer::begin_object() { return open('{'); }
Writer& Writer::end_object() { return close('}'); }
Writer& Writer::begin_array() { return open('['); }
Writer& Writer::end_array() { return close(']'); }

Writer& Writer::key(std::string_view name) {
  // The key, not its value, carries the member's comma; after_key_ then tells before_value to add
  // nothing.
  assert(!need_comma_.empty() && !after_key_);
  if (need_comma_.back()) out_ += ',';
  need_comma_.back() = true;
  append_string(out_, name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

template <class Int>
Writer& Writer::integer(Int n) {
  before_value();
  // A 64-bit integer takes at most 20 characters with its sign.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, end);
  return *this;
}

Writer& Writer::unsigned_int(uint64_t u) { return integer(u); }
Writer& Writer::signed_int(int64_t i) { return integer(i); }

Writer& Writer::floating(double d) {
  // NaN and the infinities become null, placed like any other value.
  if (!std::isfinite(d)) return null();
  before_value();
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view digits(buf, static_cast<size_t>(end - buf));
  out_ += digits;
  // Example: 100.0 comes out as "100" and gets ".0"; "1e+20" and "0.5" already read back as
  // floats.
  if (digits.find_first_of(".e") == std::string_view::npos) out_ += ".0";
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
  return *this;
}

Writer& Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return null();
    case Kind::Bool: return boolean(v.as_bool());
    case Kind::Unsigned: return unsigned_int(v.as_unsigned());
    case Kind::Negative: return signed_int(v.as_negative());
    case Kind::Float: return floating(v.as_float());
    case Kind::String: return string(v.as_string());
    case Kind::Array:
      begin_array();
      for (const Value& item : v.as_array()) value(item);
      return end_array();
    case Kind::Object:
      begin_object();
      for (const Value::Member& m : v.as_object()) key(m.name).value(m.value);
      return end_object();
  }
  return *this;
}

std::string write(const Value& v) {
  Writer w;
  w.value(v);
  // take() on the rvalue moves the text out instead of copying it.
  return std::move(w).take();
}

}  // namespace morvane::json
