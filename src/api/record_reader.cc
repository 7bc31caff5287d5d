// Typed reads of the "data" value with path-annotated failures.
#include "api/record_reader.h"

#include <limits>

namespace morvane::api {

// Index steps print as "[i]" with no dot, and key, variant and unknown steps get a dot before them
// unless they come first; for example, the path key "fields", index 0, key "name" gives
// "fields[0].name".
std::string RecordReadError::path_text() const {
  if (path.empty()) return ".";
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    const PathSegment& s = path[i];
    switch (s.kind) {
      case PathSegment::Kind::Index:
        out += '[';
        out += std::to_string(s.index);
        out += ']';
        break;
      case PathSegment::Kind::Key:
      case PathSegment::Kind::Variant:
        if (i != 0) out += '.';
        out += s.name;
        break;
      case PathSegment::Kind::Unknown:
        if (i != 0) out += '.';
        out += '?';
        break;
    }
  }
  return out;
}

// The path prefix appears only when there is a path, so a fault of the "data" value itself reads
// as the cause alone.
std::string RecordReadError::text() const {
  if (path.empty()) return cause;
  return path_text() + ": " + cause;
}

namespace reader {

std::string describe_found(const json::Value& v) {
  if (v.is_null()) return "null";
  return json::describe(v);
}

// Failures start with an empty path; each enclosing reader adds its own step through within as the
// failure unwinds.
RecordReadError failure(std::string cause) { return RecordReadError{{}, std::move(cause)}; }

RecordReadError invalid_type(const json::Value& found, std::string_view expected) {
  std::string cause = "invalid type: " + describe_found(found) + ", expected ";
  cause += expected;
  return failure(std::move(cause));
}

RecordReadError invalid_value(const json::Value& found, std::string_view expected) {
  std::string cause = "invalid value: " + describe_found(found) + ", expected ";
  cause += expected;
  return failure(std::move(cause));
}

RecordReadError missing_field(std::string_view name) {
  std::string cause = "missing field `";
  cause += name;
  cause += '`';
  return failure(std::move(cause));
}

RecordReadError duplicate_field(std::string_view name) {
  std::string cause = "duplicate field `";
  cause += name;
  cause += '`';
  return failure(std::move(cause));
}

RecordReadError invalid_length(size_t n, std::string_view expected) {
  std::string cause = "invalid length " + std::to_string(n) + ", expected ";
  cause += expected;
  return failure(std::move(cause));
}

// The step goes in front because failures unwind from the innermost value outward, which leaves
// the path outermost first.
RecordReadError within(RecordReadError e, PathSegment step) {
  e.path.insert(e.path.begin(), std::move(step));
  return e;
}

namespace {

// Collects pointers into the object, sorts them stably by name so equal names keep their text
// order, then compacts the vector in place; members a=1, b=2, a=3 sort to a(1), a(3), b(2) and
// keep a(3), b(2).
template <class M, class O>
std::vector<M*> sorted_view(O& object) {
  std::vector<M*> view;
  view.reserve(object.size());
  for (auto& m : object) view.push_back(&m);
  std::stable_sort(view.begin(), view.end(), [](const M* a, const M* b) { return a->name < b->name; });
  // Of a run of equal names keep the last, which stable sorting left at the run's end.
  size_t kept = 0;
  for (size_t i = 0; i < view.size(); ++i) {
    // Skipping an entry whose successor has the same name leaves only the last of each run.
    if (i + 1 < view.size() && view[i + 1]->name == view[i]->name) continue;
    view[kept++] = view[i];
  }
  view.resize(kept);
  return view;
}

}  // namespace

std::vector<json::Value::Member*> sorted_members(json::Value::Object& object) {
  return sorted_view<json::Value::Member>(object);
}

std::vector<const json::Value::Member*> sorted_members(const json::Value::Object& object) {
  return sorted_view<const json::Value::Member>(object);
}

// The string is moved out, so the value's text must not be read again afterwards; copied_text is
// the form for a value that stays intact.
ReadResult<std::string> text(json::Value& v) {
  if (!v.is_string()) return unexpected(invalid_type(v, "a string"));
  return std::move(v.as_string());
}

ReadResult<std::string> copied_text(const json::Value& v) {
  if (!v.is_string()) return unexpected(invalid_type(v, "a string"));
  return v.as_string();
}

ReadResult<bool> boolean(const json::Value& v) {
  if (!v.is_bool()) return unexpected(invalid_type(v, "a boolean"));
  return v.as_bool();
}

namespace {

// An integer of the JSON kinds "unsigned" or "negative" within [lo, hi]; floats are never taken.
template <class T>
ReadResult<T> integer(const json::Value& v, std::string_view expected) {
  // Compares against T's maximum widened to uint64_t; for u32, 4294967296 exceeds 4294967295 and
  // is an invalid value, not an invalid type.
  if (v.is_unsigned()) {
    if (v.as_unsigned() > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return unexpected(invalid_value(v, expected));
    }
    return static_cast<T>(v.as_unsigned());
  }
  // An unsigned T rejects every negative; a signed T compares with its minimum, so for i32 the
  // value -2147483649 fails.
  if (v.is_negative()) {
    if constexpr (std::is_unsigned_v<T>) {
      return unexpected(invalid_value(v, expected));
    } else {
      if (v.as_negative() < static_cast<int64_t>(std::numeric_limits<T>::min())) {
        return unexpected(invalid_value(v, expected));
      }
      return static_cast<T>(v.as_negative());
    }
  }
  // Floats, strings, booleans, null, arrays and objects all land here, so 1.0 is an invalid type
  // even for a whole number.
  return unexpected(invalid_type(v, expected));
}

}  // namespace

ReadResult<uint64_t> u64(const json::Value& v) { return integer<uint64_t>(v, "u64"); }
ReadResult<uint32_t> u32(const json::Value& v) { return integer<uint32_t>(v, "u32"); }
ReadResult<int64_t> i64(const json::Value& v) { return integer<int64_t>(v, "i64"); }
ReadResult<int32_t> i32(const json::Value& v) { return integer<int32_t>(v, "i32"); }

ReadResult<std::vector<std::string>> text_list(json::Value& v) {
  return list<std::string>(v, [](json::Value& e) { return text(e); });
}

ReadResult<std::map<std::string, std::string>> text_map(json::Value& v) {
  // A value that is not a string fails with the member's name as the path step; names and values
  // are moved out of `v`.
  if (!v.is_object()) return unexpected(invalid_type(v, "a map"));
  std::map<std::string, std::string> out;
  for (json::Value::Member* m : sorted_members(v.as_object())) {
    if (!m->value.is_string()) {
      return unexpected(within(invalid_type(m->value, "a string"), PathSegment::key(m->name)));
    }
    // Names arrive sorted, so each insertion lands at the end.
    out.emplace_hint(out.end(), std::move(m->name), std::move(m->value.as_string()));
  }
  return out;
}

}  // namespace reader
}  // namespace morvane::api
