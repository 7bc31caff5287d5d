// Path-tracking reader of the "data" value of REST answers: typed member reads with the failure
// texts and JSON paths that the catalog record readers report.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "util/expected.h"

namespace morvane::api {

// One step of the path from the "data" value down to a value at fault.
struct PathSegment {
  enum class Kind : uint8_t { Index, Key, Variant, Unknown };
  Kind kind = Kind::Unknown;
  size_t index = 0;  // Index only
  std::string name;  // Key and Variant only, exactly as the object writes it

  static PathSegment at(size_t i) { return {Kind::Index, i, {}}; }
  static PathSegment key(std::string_view n) { return {Kind::Key, 0, std::string(n)}; }
  static PathSegment variant(std::string_view n) { return {Kind::Variant, 0, std::string(n)}; }
  bool operator==(const PathSegment&) const = default;
};

// Failure of a record reader: where in "data" it arose and why. Only ever logged.
struct RecordReadError {
  std::vector<PathSegment> path;  // outermost first; empty for a fault of the "data" value itself
  std::string cause;

  // "fields[0].name"; "." for the empty path.
  std::string path_text() const;
  // The path text, ": " and the cause; the cause alone when the path is empty.
  std::string text() const;
};

template <class T>
using ReadResult = Expected<T, RecordReadError>;
using ReadStatus = Expected<Ok, RecordReadError>;

namespace reader {

// Describes a found value in "invalid type" texts of the data readers: "null" for null, otherwise
// as json::describe.
std::string describe_found(const json::Value& v);

RecordReadError failure(std::string cause);
RecordReadError invalid_type(const json::Value& found, std::string_view expected);
RecordReadError invalid_value(const json::Value& found, std::string_view expected);
RecordReadError missing_field(std::string_view name);
RecordReadError duplicate_field(std::string_view name);
// "invalid length N, expected ..."
RecordReadError invalid_length(size_t n, std::string_view expected);

// Puts `step` in front of the path of a failure that unwinds out of a nested value.
RecordReadError within(RecordReadError e, PathSegment step);

// Stores a successful read into `dst`, or passes the failure on.
template <class T, class U>
ReadStatus assign(ReadResult<U>&& r, T& dst) {
  if (!r) return unexpected(std::move(r).error());
  dst = std::move(r).value();
  return Ok{};
}

// The members of an object as the data readers see them: ordered by name in ascending byte
// order, and a name that the text repeats with its last value only.
std::vector<json::Value::Member*> sorted_members(json::Value::Object& object);
std::vector<const json::Value::Member*> sorted_members(const json::Value::Object& object);

// Scalars. Texts are moved out of the value (copied_text leaves the value as it is).
ReadResult<std::string> text(json::Value& v);
ReadResult<std::string> copied_text(const json::Value& v);
ReadResult<bool> boolean(const json::Value& v);
ReadResult<uint64_t> u64(const json::Value& v);
ReadResult<uint32_t> u32(const json::Value& v);
ReadResult<int64_t> i64(const json::Value& v);
ReadResult<int32_t> i32(const json::Value& v);

// null gives an absent value; anything else is read by `read`, which adds no path step.
template <class T, class Read>
ReadResult<std::optional<T>> nullable(json::Value& v, Read&& read) {
  if (v.is_null()) return std::optional<T>();
  ReadResult<T> r = read(v);
  if (!r) return unexpected(std::move(r).error());
  return std::optional<T>(std::move(r).value());
}

// An array read element by element, each failure annotated with its index. `v` is a json::Value,
// const when `read_one` only looks at the elements.
template <class T, class Read, class V>
ReadResult<std::vector<T>> list(V& v, Read&& read_one) {
  if (!v.is_array()) return unexpected(invalid_type(v, "a sequence"));
  auto& elements = v.as_array();
  std::vector<T> out;
  out.reserve(elements.size());
  for (size_t i = 0; i < elements.size(); ++i) {
    ReadResult<T> one = read_one(elements[i]);
    if (!one) return unexpected(within(std::move(one).error(), PathSegment::at(i)));
    out.push_back(std::move(one).value());
  }
  return out;
}

ReadResult<std::vector<std::string>> text_list(json::Value& v);
// An object of texts, held in ascending byte order of names (the last of a repeated name wins).
ReadResult<std::map<std::string, std::string>> text_map(json::Value& v);

}  // namespace reader

// ---- Records in object and sequence form -------------------------------------------------------

enum class Presence : uint8_t {
  Required,   // must be there
  Nullable,   // may be absent or null in object form; must be there (maybe null) in sequence form
  Defaulted,  // may be absent (also at the end of the sequence form) and then keeps its default
};

// One member of a record: where it sits in the sequence form and how it is read into R.
template <class R>
struct MemberRule {
  std::string_view name;
  uint8_t position;  // row of the record; an alias repeats the position of its member
  Presence presence;
  ReadStatus (*read)(json::Value& v, R& out);
};

// The rules of a record of `Rows` members (plus aliases, `N` entries in all). The entries come in
// position order with aliases last; `order` is the visit order of the object form (by name).
template <class R, size_t N>
struct RecordRule {
  std::string_view expected;       // "struct Table"
  std::string_view sequence_text;  // "struct Table with 14 elements"
  size_t rows;
  std::array<MemberRule<R>, N> members;
  std::array<uint8_t, N> order{};

  constexpr RecordRule(std::string_view e, std::string_view s, size_t r, std::array<MemberRule<R>, N> m)
      : expected(e), sequence_text(s), rows(r), members(m) {
    for (size_t i = 0; i < N; ++i) order[i] = static_cast<uint8_t>(i);
    std::sort(order.begin(), order.end(), [&](uint8_t a, uint8_t b) { return members[a].name < members[b].name; });
  }
};

// Reads `v` as the record R by `rule`; moves texts, lists and maps out of `v`.
template <class R, size_t N>
ReadResult<R> read_record(json::Value& v, const RecordRule<R, N>& rule) {
  static_assert(N <= 32);
  R out{};
  if (v.is_object()) {
    // Last value of each known name; unknown names are skipped whatever they hold.
    std::array<json::Value*, N> slot{};
    for (auto& m : v.as_object()) {
      for (size_t i = 0; i < N; ++i) {
        if (rule.members[i].name == m.name) {
          slot[i] = &m.value;
          break;
        }
      }
    }
    uint32_t set = 0;
    for (uint8_t i : rule.order) {
      if (!slot[i]) continue;
      const MemberRule<R>& mr = rule.members[i];
      uint32_t bit = uint32_t{1} << mr.position;
      if (set & bit) return unexpected(reader::duplicate_field(rule.members[mr.position].name));
      ReadStatus st = mr.read(*slot[i], out);
      if (!st) return unexpected(reader::within(std::move(st).error(), PathSegment::key(mr.name)));
      set |= bit;
    }
    for (size_t p = 0; p < rule.rows; ++p) {
      if (rule.members[p].presence == Presence::Required && !(set & (uint32_t{1} << p))) {
        return unexpected(reader::missing_field(rule.members[p].name));
      }
    }
    return out;
  }
  if (v.is_array()) {
    auto& elements = v.as_array();
    for (size_t p = 0; p < rule.rows; ++p) {
      const MemberRule<R>& mr = rule.members[p];
      if (p >= elements.size()) {
        if (mr.presence == Presence::Defaulted) continue;
        return unexpected(reader::invalid_length(p, rule.sequence_text));
      }
      ReadStatus st = mr.read(elements[p], out);
      if (!st) return unexpected(reader::within(std::move(st).error(), PathSegment::at(p)));
    }
    if (elements.size() > rule.rows) {
      return unexpected(reader::invalid_length(elements.size(), "fewer elements in array"));
    }
    return out;
  }
  return unexpected(reader::invalid_type(v, rule.expected));
}

}  // namespace morvane::api
