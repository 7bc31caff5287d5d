// Generic JSON value as the REST readers see it: members in document order, repeats kept,
// numbers split into unsigned, negative and floating kinds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/expected.h"
#include "util/quoting.h"

namespace morvane::json {

enum class Kind { Null, Bool, Unsigned, Negative, Float, String, Array, Object };

class Value {
 public:
  struct Member;
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;  // document order, repeated names kept

  Value() = default;
  static Value null() { return Value(); }
  static Value boolean(bool b) { return Value(Storage(std::in_place_index<1>, b)); }
  static Value unsigned_int(uint64_t u) { return Value(Storage(std::in_place_index<2>, u)); }
  // A negative integer (always < 0).
  static Value negative_int(int64_t i) { return Value(Storage(std::in_place_index<3>, i)); }
  static Value floating(double d) { return Value(Storage(std::in_place_index<4>, d)); }
  static Value string(std::string s) { return Value(Storage(std::in_place_index<5>, std::move(s))); }
  static Value array(Array a) { return Value(Storage(std::in_place_index<6>, std::move(a))); }
  static Value object(Object o) { return Value(Storage(std::in_place_index<7>, std::move(o))); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_unsigned() const { return kind() == Kind::Unsigned; }
  bool is_negative() const { return kind() == Kind::Negative; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  bool as_bool() const { return std::get<1>(v_); }
  uint64_t as_unsigned() const { return std::get<2>(v_); }
  int64_t as_negative() const { return std::get<3>(v_); }
  double as_float() const { return std::get<4>(v_); }
  const std::string& as_string() const { return std::get<5>(v_); }
  std::string& as_string() { return std::get<5>(v_); }
  const Array& as_array() const { return std::get<6>(v_); }
  Array& as_array() { return std::get<6>(v_); }
  const Object& as_object() const { return std::get<7>(v_); }
  Object& as_object() { return std::get<7>(v_); }

  // First member with this name, or nullptr (objects only).
  const Value* find(std::string_view name) const;

 private:
  using Storage = std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object>;
  explicit Value(Storage v) : v_(std::move(v)) {}
  Storage v_;
};

struct Value::Member {
  std::string name;
  Value value;
};

struct ParseError {
  std::string message;
  // 1-based position of the failure; 0 when unknown.
  size_t line = 0;
  size_t column = 0;

  // "message at line L column C" (the position only when known).
  std::string display() const;
  // Error("message", line: L, column: C)
  std::string debug() const;
};

inline constexpr int kMaxDepth = 127;

// Parses one JSON value; only whitespace may follow it. At most `max_depth` arrays or objects may
// be nested in one another.
Expected<Value, ParseError> parse(std::string_view text, int max_depth = kMaxDepth);

// The same reading by the event reader alone, which parse() falls back on for every text its
// one-pass reader refuses: the same value or the same failure, only slower. For tests.
Expected<Value, ParseError> parse_with_events(std::string_view text, int max_depth = kMaxDepth);

// Describes a found value for "invalid type: {}, expected ..." texts: "unit value", "sequence",
// "map", "string \"...\"" (escaped), "integer `N`", "floating point `X`", "boolean `true`".
std::string describe(const Value& v);

// The shortest decimal digits that read back as `d`, written without an exponent and with ".0" when
// the value is whole ("1.0", "100.0", "0.001"); "NaN", "inf" and "-inf" for the non-finite values.
std::string display_float(double d);


}  // namespace morvane::json
