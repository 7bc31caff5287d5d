// Reader of Iceberg table-metadata documents with the checks the Iceberg table format requires.
#include "api/iceberg_metadata.h"

#include <cmath>
#include <functional>
#include <limits>

#include "common/uuid_text.h"
#include "log/log.h"
#include "util/ascii.h"

namespace morvane::api::iceberg {
namespace {

using reader::failure;
using reader::invalid_type;
using reader::within;

// ---- lenient scalars (numbers and flags in the forms the Python client accepts) ----

ReadResult<int64_t> lax_int(const json::Value& v) {
  // Unsigned JSON numbers above the int64_t maximum are refused here rather than wrapped into
  // negatives.
  if (v.is_unsigned()) {
    if (v.as_unsigned() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return unexpected(reader::invalid_value(v, "a 64-bit integer"));
    }
    return static_cast<int64_t>(v.as_unsigned());
  }
  // Negative JSON integers already fit in int64_t and are returned as they are.
  if (v.is_negative()) return v.as_negative();
  if (v.is_float()) {
    double d = v.as_float();
    // Floats are taken only when finite and integral, within [-2^63, 2^63). 9.2233720368547758e18
    // is 2^63 as a double, so the upper bound is exclusive and -2^63 itself is accepted. For
    // example, 42.0 gives 42 and 42.5 is refused.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) {
      return static_cast<int64_t>(d);
    }
    return unexpected(reader::invalid_value(v, "a 64-bit integer"));
  }
  // Flags count as numbers: true reads as 1 and false as 0.
  if (v.is_bool()) return int64_t{v.as_bool() ? 1 : 0};
  // Strings are trimmed and then parsed by hand as an optional sign followed by decimal digits
  // only. No exponent, fraction or inner spaces are allowed.
  if (v.is_string()) {
    std::string_view s = ascii::trim(v.as_string());
    bool negative = !s.empty() && s.front() == '-';
    // The sign is dropped after being noted, so "+" or "-" alone leaves nothing and is refused on
    // the next line.
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
    if (s.empty()) return unexpected(reader::invalid_value(v, "a 64-bit integer"));
    uint64_t magnitude = 0;
    for (char c : s) {
      // Before each multiply-and-add, the current magnitude is checked against (2^64-1-9)/10,
      // which rules out uint64_t overflow whatever the next digit is. Values past the int64_t
      // range are caught after the loop.
      if (c < '0' || c > '9' || magnitude > (std::numeric_limits<uint64_t>::max() - 9) / 10) {
        return unexpected(reader::invalid_value(v, "a 64-bit integer"));
      }
      magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
    }
    // A positive magnitude may reach 2^63-1, and a negative one may reach 2^63. For example,
    // "-9223372036854775808" gives magnitude 2^63, and 0 - magnitude converts back to the int64_t
    // minimum.
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (!negative && magnitude <= kMax) return static_cast<int64_t>(magnitude);
    if (negative && magnitude <= kMax + 1) return static_cast<int64_t>(0 - magnitude);
    return unexpected(reader::invalid_value(v, "a 64-bit integer"));
  }
  // Arrays, objects and null are type errors rather than value errors.
  return unexpected(invalid_type(v, "an integer"));
}

// Accepts a JSON flag, the numbers 0 or 1 as unsigned or float, or a word from the two lists
// below. Negative numbers fall through to the type error.
ReadResult<bool> lax_bool(const json::Value& v) {
  if (v.is_bool()) return v.as_bool();
  if (v.is_unsigned() && v.as_unsigned() <= 1) return v.as_unsigned() == 1;
  if (v.is_float() && (v.as_float() == 0.0 || v.as_float() == 1.0)) return v.as_float() == 1.0;
  if (v.is_string()) {
    std::string s;
    // Words are compared case-insensitively, so "YES" and "False" read as true and false; a string
    // with surrounding spaces matches neither list.
    for (char c : v.as_string()) s += ascii::to_lower(c);
    for (const char* t : {"1", "on", "t", "true", "y", "yes"}) {
      if (s == t) return true;
    }
    for (const char* f : {"0", "off", "f", "false", "n", "no"}) {
      if (s == f) return false;
    }
    return unexpected(reader::invalid_value(v, "a boolean"));
  }
  return unexpected(invalid_type(v, "a boolean"));
}

// Reader for members that must be JSON strings, taken as owned copies.
constexpr auto text = reader::copied_text;

// Table properties: scalar values are taken as their text ("true"/"false" for flags).
ReadResult<std::map<std::string, std::string>> property_map(const json::Value& v) {
  // Unlike read_text_map, numbers and flags are accepted and turned into text. For example, 3
  // becomes "3" and false becomes "false".
  if (!v.is_object()) return unexpected(invalid_type(v, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& m : v.as_object()) {
    const json::Value& x = m.value;
    std::string s;
    if (x.is_string()) {
      s = x.as_string();
    } else if (x.is_bool()) {
      s = x.as_bool() ? "true" : "false";
    } else if (x.is_unsigned()) {
      s = std::to_string(x.as_unsigned());
    } else if (x.is_negative()) {
      s = std::to_string(x.as_negative());
    } else if (x.is_float()) {
      s = json::display_float(x.as_float());
    } else {
      // Null, arrays and objects are refused, with the member's key added to the error path.
      return unexpected(within(invalid_type(x, "a string"), PathSegment::key(m.name)));
    }
    // A key given twice in the object keeps its last value, because each assignment overwrites the
    // earlier one.
    out[m.name] = std::move(s);
  }
  return out;
}

using reader::list;

// Members of one object; a name given twice counts with its last value.
class Members {
 public:
  // Holds a reference to the object, so a Members must not outlive the JSON value it wraps. Every
  // caller has already checked that the value is an object.
  explicit Members(const json::Value& v) : v_(v) {}

  // A linear scan on every lookup. Duplicate names resolve to their last occurrence.
  const json::Value* find(std::string_view name) const { return last_member(v_, name); }
  // Counts null the same as absent. The version 1 defaults and the version 1 list steps use this
  // to treat null like a missing member.
  bool present(std::string_view name) const {
    const json::Value* v = find(name);
    return v && !v->is_null();
  }

  // A missing member is an error named after the key. A present null is handed to the reader,
  // which decides whether to accept it.
  template <class T, class F>
  ReadStatus required(std::string_view name, F&& read, T& out) const {
    const json::Value* v = find(name);
    if (!v) return unexpected(reader::missing_field(name));
    return store(name, read(*v), out);
  }
  // Absent keeps the default; null is refused like any value of the wrong type.
  template <class T, class F>
  ReadStatus defaulted(std::string_view name, F&& read, T& out) const {
    // The caller presets out with the default, and an absent member leaves that preset untouched.
    const json::Value* v = find(name);
    if (!v) return Ok{};
    return store(name, read(*v), out);
  }
  // Absent or null leave the member absent.
  template <class T, class F>
  ReadStatus optional(std::string_view name, F&& read, std::optional<T>& out) const {
    // The value is read into a temporary, so a failed read leaves out unchanged and the error
    // still propagates.
    const json::Value* v = find(name);
    if (!v || v->is_null()) return Ok{};
    T value{};
    ReadStatus st = store(name, read(*v), value);
    if (st) out = std::move(value);
    return st;
  }

 private:
  // Every member error gets the member's key added to its path, so nested failures build a path
  // from the innermost value outward.
  template <class T, class U>
  static ReadStatus store(std::string_view name, ReadResult<U>&& r, T& out) {
    if (!r) return unexpected(within(std::move(r).error(), PathSegment::key(name)));
    out = std::move(r).value();
    return Ok{};
  }
  // Non-owning reference to the wrapped object.
  const json::Value& v_;
};

// Runs the member reads in order and stops at the first failure.
ReadStatus all(std::initializer_list<std::function<ReadStatus()>> steps) {
  // Steps run in list order, so a later step may rely on fields filled by earlier ones, as the
  // format-version checks in read_table_metadata do. Once a step fails, no later step runs.
  for (const auto& step : steps) {
    ReadStatus st = step();
    if (!st) return st;
  }
  return Ok{};
}

// On failure the partly filled value is discarded and only the error is returned.
template <class T>
ReadResult<T> finish(ReadStatus st, T&& value) {
  if (!st) return unexpected(std::move(st).error());
  return std::move(value);
}

ReadResult<int64_t> positive(const json::Value& v) {
  auto n = lax_int(v);
  // Zero and negatives are refused. Errors from lax_int, such as a non-number, pass through
  // unchanged.
  if (n && *n <= 0) return unexpected(reader::invalid_value(v, "a positive integer"));
  return n;
}

// ---- types and schemas ----

ReadResult<NestedField> read_field(const json::Value& v);

// Checks only the two enclosing characters and hands back whatever lies between them. It returns
// false for texts shorter than two characters.
bool digits_between(std::string_view s, char open, char close, std::string_view& inside) {
  if (s.size() < 2 || s.front() != open || s.back() != close) return false;
  inside = s.substr(1, s.size() - 2);
  return true;
}

// An empty text is not all digits, so "fixed[]" and "decimal(,2)" are refused.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Primitive type texts of format versions 1 to 3.
bool known_primitive(std::string_view t) {
  // Exact names only. Parameterised forms are handled after this loop.
  static constexpr std::string_view kNames[] = {"boolean", "int",           "long",           "float",  "double",
                                                "date",    "time",          "timestamp",      "timestamptz",
                                                "string",  "uuid",          "binary",         "unknown",
                                                "variant", "timestamp_ns",  "timestamptz_ns", "geometry",
                                                "geography"};
  for (std::string_view n : kNames) {
    if (t == n) return true;
  }
  std::string_view inside;
  // Spaces are allowed between "fixed" and the bracket. For example, "fixed[16]" and "fixed [16]"
  // pass, while "fixed[1 6]" does not.
  if (t.starts_with("fixed")) {
    std::string_view rest = t.substr(5);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    return digits_between(rest, '[', ']', inside) && all_digits(inside);
  }
  if (t.starts_with("decimal")) {
    // decimal(P, S) with optional white space after the comma.
    if (!digits_between(t.substr(7), '(', ')', inside)) return false;
    // The text inside the parentheses must have a comma. For example, "decimal(10, 2)" splits into
    // "10" and " 2", the scale is trimmed to "2", and both parts are all digits. Space before the
    // comma is not allowed.
    size_t comma = inside.find(',');
    if (comma == std::string_view::npos) return false;
    std::string_view scale = inside.substr(comma + 1);
    while (!scale.empty() && ascii::is_space(scale.front())) scale.remove_prefix(1);
    return all_digits(inside.substr(0, comma)) && all_digits(scale);
  }
  // The parameterised geometry and geography forms are checked only for a closing parenthesis.
  // Their parameters are not inspected.
  if (t.starts_with("geometry(") || t.starts_with("geography(")) return t.back() == ')';
  return false;
}

// A JSON string is a primitive type name, and an object is a nested struct, list or map chosen by
// its "type" member.
ReadResult<IcebergType> read_type(const json::Value& v) {
  IcebergType out;
  if (v.is_string()) {
    if (!known_primitive(v.as_string())) return unexpected(failure("unknown type `" + log::quoted_value(v.as_string()) + "`"));
    out.primitive = v.as_string();
    return out;
  }
  // Numbers, flags, arrays and null are refused as types.
  if (!v.is_object()) return unexpected(invalid_type(v, "a type name or a type object"));
  Members m(v);
  std::string kind;
  // "type" is required in a type object, and anything but a string is refused by the text reader.
  if (auto st = m.required("type", text, kind); !st) return unexpected(std::move(st).error());
  // A struct with no "fields" member is an empty struct.
  if (kind == "struct") {
    out.kind = IcebergType::Kind::Struct;
    auto st = m.defaulted("fields", [](const json::Value& x) { return list<NestedField>(x, read_field); },
                          out.fields);
    return finish(std::move(st), std::move(out));
  }
  if (kind == "list") {
    out.kind = IcebergType::Kind::List;
    // The list element is stored as a single child field named "element". It is required unless
    // "element-required" says otherwise.
    NestedField element;
    element.name = "element";
    element.required = true;
    // The element type is read recursively through read_type, so nested lists and maps build the
    // same child structure.
    ReadStatus st = all({[&] { return m.required("element-id", lax_int, element.id); },
                         [&] { return m.required("element", read_type, element.type); },
                         [&] { return m.defaulted("element-required", lax_bool, element.required); }});
    // The child is appended even when a step failed. finish then discards the whole value, so
    // nothing partial escapes.
    out.children.push_back(std::move(element));
    return finish(std::move(st), std::move(out));
  }
  if (kind == "map") {
    out.kind = IcebergType::Kind::Map;
    NestedField key, value;
    key.name = "key";
    key.required = true;
    value.name = "value";
    value.required = true;
    ReadStatus st = all({[&] { return m.required("key-id", lax_int, key.id); },
                         [&] { return m.required("key", read_type, key.type); },
                         [&] { return m.required("value-id", lax_int, value.id); },
                         [&] { return m.required("value", read_type, value.type); },
                         [&] { return m.defaulted("value-required", lax_bool, value.required); }});
    out.children.push_back(std::move(key));
    out.children.push_back(std::move(value));
    return finish(std::move(st), std::move(out));
  }
  // An unrecognised kind is reported under the "type" key, while an unknown primitive string has
  // no key added.
  return unexpected(within(failure("unknown type `" + log::quoted_value(kind) + "`"), PathSegment::key("type")));
}

// Field objects need "id", "name" and "type". "required" keeps the NestedField default when
// absent, and the three optional members stay empty when absent or null.
ReadResult<NestedField> read_field(const json::Value& v) {
  if (!v.is_object()) return unexpected(invalid_type(v, "a field object"));
  Members m(v);
  NestedField f;
  // Default values are kept as raw JSON copies without checking them against the field type.
  auto any = [](const json::Value& x) -> ReadResult<json::Value> { return x; };
  ReadStatus st = all({[&] { return m.required("id", lax_int, f.id); },
                       [&] { return m.required("name", text, f.name); },
                       [&] { return m.required("type", read_type, f.type); },
                       [&] { return m.defaulted("required", lax_bool, f.required); },
                       [&] { return m.optional("doc", text, f.doc); },
                       [&] { return m.optional("initial-default", any, f.initial_default); },
                       [&] { return m.optional("write-default", any, f.write_default); }});
  return finish(std::move(st), std::move(f));
}

// The path of struct fields from the top down to the field `id` (the field last), or empty.
bool find_chain(const std::vector<NestedField>& fields, int64_t id, std::vector<const NestedField*>& chain) {
  // Depth-first search: each visited field is pushed, and it is popped again when neither it nor
  // anything below it has the id. The first match in document order wins.
  for (const NestedField& f : fields) {
    chain.push_back(&f);
    if (f.id == id) return true;
    // Structs are searched through their fields, and lists and maps through their element, key and
    // value children.
    const auto& inner = f.type.kind == IcebergType::Kind::Struct ? f.type.fields : f.type.children;
    if (find_chain(inner, id, chain)) return true;
    chain.pop_back();
  }
  return false;
}

// An identifier field is a required primitive (not float or double) reached only through
// required struct fields.
ReadStatus check_identifier(const Schema& s, int64_t id) {
  // For example, with a struct field "a" (id 1) holding "b" (id 2), searching for 2 yields the
  // chain [a, b]. Then b is checked as the identifier and a as the enclosing field.
  std::vector<const NestedField*> chain;
  std::string which = "identifier field " + std::to_string(id);
  if (!find_chain(s.fields, id, chain)) return unexpected(failure(which + " is not a field of the schema"));
  // The target is always the last entry of a successful chain.
  const NestedField& f = *chain.back();
  if (f.type.kind != IcebergType::Kind::Primitive) return unexpected(failure(which + " is not a primitive field"));
  if (!f.required) return unexpected(failure(which + " is not a required field"));
  if (f.type.primitive == "float" || f.type.primitive == "double") {
    return unexpected(failure(which + " must not be a float or double field"));
  }
  // Every field above the target must be a required struct. A list element id gives a chain whose
  // parent is the list field, so it fails the first check below.
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    if (chain[i]->type.kind != IcebergType::Kind::Struct) {
      return unexpected(failure(which + " must not be nested in a list or map"));
    }
    if (!chain[i]->required) return unexpected(failure(which + " must not be nested in an optional field"));
  }
  return Ok{};
}

// A schema is read as a struct whose fields sit directly in the object, with an optional id and
// identifier field list.
ReadResult<Schema> read_schema(const json::Value& v) {
  if (!v.is_object()) return unexpected(invalid_type(v, "a schema object"));
  Members m(v);
  Schema s;
  // "type" may be omitted, but if present it must be "struct".
  std::string kind = "struct";
  ReadStatus st = all({[&] { return m.defaulted("type", text, kind); },
                       [&] {
                         // This runs after "type" is read and before "fields", so a wrong kind
                         // stops the read before any field is parsed.
                         if (kind == "struct") return ReadStatus(Ok{});
                         return ReadStatus(unexpected(within(failure("a schema is a struct, not `" + log::quoted_value(kind) + "`"),
                                                             PathSegment::key("type"))));
                       },
                       [&] {
                         return m.defaulted(
                             "fields", [](const json::Value& x) { return list<NestedField>(x, read_field); },
                             s.fields);
                       },
                       [&] { return m.defaulted("schema-id", lax_int, s.schema_id); },
                       [&] {
                         // Identifier ids are read with lax_int, so strings of digits also count.
                         return m.defaulted("identifier-field-ids",
                                            [](const json::Value& x) { return list<int64_t>(x, lax_int); },
                                            s.identifier_field_ids);
                       },
                       [&] {
                         // This must run after "fields" is read, because each id is looked up in
                         // s.fields. An id listed twice is checked twice.
                         for (int64_t id : s.identifier_field_ids) {
                           if (auto c = check_identifier(s, id); !c) {
                             return ReadStatus(unexpected(within(std::move(c).error(),
                                                                 PathSegment::key("identifier-field-ids"))));
                           }
                         }
                         return ReadStatus(Ok{});
                       }});
  return finish(std::move(st), std::move(s));
}

// "source-ids" with a single id stands for "source-id".
ReadStatus source_id(const Members& m, int64_t& out) {
  // A present "source-id" always wins, even if it is null or "source-ids" is also given. With
  // neither present, the error names "source-id".
  if (m.find("source-id") || !m.find("source-ids")) return m.required("source-id", lax_int, out);
  const json::Value& ids = *m.find("source-ids");
  // A "source-ids" that is not an array falls back to the "source-id" path, which reports
  // "source-id" as missing.
  if (!ids.is_array()) return m.required("source-id", lax_int, out);
  // Multi-argument transforms are refused. For example, [3, 4] fails here and [] fails too.
  if (ids.as_array().size() != 1) {
    return unexpected(within(failure("exactly one source id is supported"), PathSegment::key("source-ids")));
  }
  // The single element is read through "source-ids", so errors carry that key. For example,
  // {"source-ids": [5]} sets 5.
  return m.required("source-ids", [](const json::Value& x) { return lax_int(x.as_array()[0]); }, out);
}

ReadResult<PartitionField> read_partition_field(const json::Value& v) {
  if (!v.is_object()) return unexpected(invalid_type(v, "a partition field object"));
  Members m(v);
  PartitionField f;
  // Every member of a partition field is required except that the source id may come from
  // "source-ids".
  ReadStatus st = all({[&] { return source_id(m, f.source_id); },
                       [&] { return m.required("field-id", lax_int, f.field_id); },
                       [&] { return m.required("transform", text, f.transform); },
                       [&] { return m.required("name", text, f.name); }});
  return finish(std::move(st), std::move(f));
}

ReadResult<PartitionSpec> read_partition_spec(const json::Value& v) {
  if (!v.is_object()) return unexpected(invalid_type(v, "a partition spec object"));
  Members m(v);
  PartitionSpec s;
  ReadStatus st = all({[&] { return m.defaulted("spec-id", lax_int, s.spec_id); },
                       [&] {
                         return m.defaulted(
                             "fields",
                             [](const json::Value& x) { return list<PartitionField>(x, read_partition_field); },
                             s.fields);
                       }});
  return finish(std::move(st), std::move(s));
}

ReadResult<SortField> read_sort_field(const json::Value& v) {
  if (!v.is_object()) return unexpected(invalid_type(v, "a sort field object"));
  Members m(v);
  SortField f;
  // Direction and null order accept only the exact lowercase words. Any other value, including a
  // number, names the found JSON in the error.
  auto direction = [](const json::Value& x) -> ReadResult<SortDirection> {
    if (x.is_string() && x.as_string() == "asc") return SortDirection::Asc;
    if (x.is_string() && x.as_string() == "desc") return SortDirection::Desc;
    return unexpected(failure("expected `asc` or `desc`, found " + json::describe(x)));
  };
  auto null_order = [](const json::Value& x) -> ReadResult<NullOrder> {
    if (x.is_string() && x.as_string() == "nulls-first") return NullOrder::NullsFirst;
    if (x.is_string() && x.as_string() == "nulls-last") return NullOrder::NullsLast;
    return unexpected(failure("expected `nulls-first` or `nulls-last`, found " + json::describe(x)));
  };
  // A missing (or empty) direction is ascending; a missing null order follows the direction.
  bool has_null_order = false;
  // The transform keeps the SortField default when absent.
  ReadStatus st = all({[&] { return source_id(m, f.source_id); },
                       [&] { return m.defaulted("transform", text, f.transform); },
                       [&] {
                         // Null or "" count as absent here, so they keep f.direction's preset
                         // value and are never passed to the direction reader.
                         const json::Value* d = m.find("direction");
                         if (!d || d->is_null() || (d->is_string() && d->as_string().empty())) return ReadStatus(Ok{});
                         return m.required("direction", direction, f.direction);
                       },
                       [&] {
                         const json::Value* n = m.find("null-order");
                         if (!n || n->is_null() || (n->is_string() && n->as_string().empty())) return ReadStatus(Ok{});
                         has_null_order = true;
                         return m.required("null-order", null_order, f.null_order);
                       }});
  // A null order that was not given follows the final direction. For example, "desc" alone yields
  // nulls-last, and an absent direction yields nulls-first.
  if (st && !has_null_order) {
    f.null_order = f.direction == SortDirection::Asc ? NullOrder::NullsFirst : NullOrder::NullsLast;
  }
  return finish(std::move(st), std::move(f));
}

ReadResult<SortOrder> read_sort_order(const json::Value& v) {
  if (!v.is_object()) return unexpected(invalid_type(v, "a sort order object"));
  Members m(v);
  SortOrder s;
  ReadStatus st = all({[&] { return m.defaulted("order-id", lax_int, s.order_id); },
                       [&] {
                         return m.defaulted(
                             "fields", [](const json::Value& x) { return list<SortField>(x, read_sort_field); },
                             s.fields);
                       }});
  return finish(std::move(st), std::move(s));
}

// ---- snapshots, logs, refs and statistics ----

ReadResult<Summary> read_summary(const json::Value& v) {
  // Unlike the other readers, the summary is walked member by member. There is no Members lookup,
  // so every member is handled in document order.
  if (!v.is_object()) return unexpected(invalid_type(v, "a summary object"));
  Summary s;
  s.operation = "overwrite";  // the Python client's reading of a summary without an operation
  // Every summary value must be a string, including counts.
  for (const auto& m : v.as_object()) {
    if (!m.value.is_string()) {
      return unexpected(within(invalid_type(m.value, "a string"), PathSegment::key(m.name)));
    }
    // Only the four listed operations are accepted. If "operation" appears twice, the later one
    // decides.
    if (m.name == "operation") {
      const std::string& op = m.value.as_string();
      if (op != "append" && op != "replace" && op != "overwrite" && op != "delete") {
        return unexpected(within(failure("unknown operation `" + log::quoted_value(op) + "`"), PathSegment::key(m.name)));
      }
      s.operation = op;
    } else {
      // Every member except "operation" is kept as a free-form property.
      s.properties[m.name] = m.value.as_string();
    }
  }
  return s;
}

ReadResult<Snapshot> read_snapshot(const json::Value& v) {
  if (!v.is_object()) return unexpected(invalid_type(v, "a snapshot object"));
  Members m(v);
  Snapshot s;
  // Only "snapshot-id" and "manifest-list" are required. The rest stay absent when missing or
  // null.
  ReadStatus st = all({[&] { return m.required("snapshot-id", lax_int, s.snapshot_id); },
                       [&] { return m.optional("parent-snapshot-id", lax_int, s.parent_snapshot_id); },
                       [&] { return m.optional("sequence-number", lax_int, s.sequence_number); },
                       [&] { return m.optional("timestamp-ms", lax_int, s.timestamp_ms); },
                       [&] { return m.required("manifest-list", text, s.manifest_list); },
                       [&] { return m.optional("summary", read_summary, s.summary); },
                       [&] { return m.optional("schema-id", lax_int, s.schema_id); },
                       [&] { return m.optional("first-row-id", lax_int, s.first_row_id); },
                       [&] { return m.optional("added-rows", lax_int, s.added_rows); }});
  return finish(std::move(st), std::move(s));
}

ReadResult<SnapshotLogEntry> read_snapshot_log_entry(const json::Value& v) {
  if (!v.is_object()) return unexpected(invalid_type(v, "a snapshot log entry"));
  Members m(v);
  SnapshotLogEntry e;
  ReadStatus st = all({[&] { return m.required("snapshot-id", lax_int, e.snapshot_id); },
                       [&] { return m.required("timestamp-ms", lax_int, e.timestamp_ms); }});
  return finish(std::move(st), std::move(e));
}

ReadResult<MetadataLogEntry> read_metadata_log_entry(const json::Value& v) {
  if (!v.is_object()) return unexpected(invalid_type(v, "a metadata log entry"));
  Members m(v);
  MetadataLogEntry e;
  ReadStatus st = all({[&] { return m.required("metadata-file", text, e.metadata_file); },
                       [&] { return m.required("timestamp-ms", lax_int, e.timestamp_ms); }});
  return finish(std::move(st), std::move(e));
}

ReadResult<SnapshotRef> read_ref(const json::Value& v) {
  if (!v.is_object()) return unexpected(invalid_type(v, "a snapshot reference object"));
  Members m(v);
  SnapshotRef r;
  auto ref_type = [](const json::Value& x) -> ReadResult<SnapshotRefType> {
    if (x.is_string() && x.as_string() == "branch") return SnapshotRefType::Branch;
    if (x.is_string() && x.as_string() == "tag") return SnapshotRefType::Tag;
    return unexpected(failure("expected `branch` or `tag`, found " + json::describe(x)));
  };
  // A ref needs a snapshot id and a type. The retention limits, when given, must be positive.
  ReadStatus st = all({[&] { return m.required("snapshot-id", lax_int, r.snapshot_id); },
                       [&] { return m.required("type", ref_type, r.type); },
                       [&] { return m.optional("min-snapshots-to-keep", positive, r.min_snapshots_to_keep); },
                       [&] { return m.optional("max-snapshot-age-ms", positive, r.max_snapshot_age_ms); },
                       [&] { return m.optional("max-ref-age-ms", positive, r.max_ref_age_ms); },
                       [&] {
                         // This runs after the limits are read. A tag may still carry
                         // max-ref-age-ms but neither snapshot limit.
                         if (r.type == SnapshotRefType::Tag && (r.min_snapshots_to_keep || r.max_snapshot_age_ms)) {
                           return ReadStatus(unexpected(
                               failure("a tag takes neither min-snapshots-to-keep nor max-snapshot-age-ms")));
                         }
                         return ReadStatus(Ok{});
                       }});
  return finish(std::move(st), std::move(r));
}

// Each member is a named ref, and an error in one ref carries that ref's name in its path.
ReadResult<std::map<std::string, SnapshotRef>> read_refs(const json::Value& v) {
  if (!v.is_object()) return unexpected(invalid_type(v, "a map"));
  std::map<std::string, SnapshotRef> out;
  for (const auto& m : v.as_object()) {
    auto r = read_ref(m.value);
    if (!r) return unexpected(within(std::move(r).error(), PathSegment::key(m.name)));
    // A ref name given twice keeps its last value.
    out[m.name] = std::move(r).value();
  }
  return out;
}

ReadResult<BlobMetadata> read_blob(const json::Value& v) {
  if (!v.is_object()) return unexpected(invalid_type(v, "a blob metadata object"));
  Members m(v);
  BlobMetadata b;
  ReadStatus st = all({[&] { return m.required("type", text, b.type); },
                       [&] {
                         // The blob type is checked right after it is read, so an unknown type
                         // stops the read before the ids and fields are looked at.
                         if (b.type == "apache-datasketches-theta-v1" || b.type == "deletion-vector-v1") {
                           return ReadStatus(Ok{});
                         }
                         RecordReadError e = failure("unknown blob type `" + log::quoted_value(b.type) + "`");
                         return ReadStatus(unexpected(within(std::move(e), PathSegment::key("type"))));
                       },
                       [&] { return m.required("snapshot-id", lax_int, b.snapshot_id); },
                       [&] { return m.required("sequence-number", lax_int, b.sequence_number); },
                       [&] {
                         return m.required("fields", [](const json::Value& x) { return list<int64_t>(x, lax_int); },
                                           b.fields);
                       },
                       [&] { return m.optional("properties", read_text_map, b.properties); }});
  return finish(std::move(st), std::move(b));
}

ReadResult<StatisticsFile> read_statistics(const json::Value& v) {
  if (!v.is_object()) return unexpected(invalid_type(v, "a statistics file object"));
  Members m(v);
  StatisticsFile s;
  ReadStatus st = all({[&] { return m.required("snapshot-id", lax_int, s.snapshot_id); },
                       [&] { return m.required("statistics-path", text, s.statistics_path); },
                       [&] { return m.required("file-size-in-bytes", lax_int, s.file_size_in_bytes); },
                       [&] { return m.required("file-footer-size-in-bytes", lax_int, s.file_footer_size_in_bytes); },
                       [&] { return m.optional("key-metadata", text, s.key_metadata); },
                       [&] {
                         return m.required(
                             "blob-metadata", [](const json::Value& x) { return list<BlobMetadata>(x, read_blob); },
                             s.blob_metadata);
                       }});
  return finish(std::move(st), std::move(s));
}

ReadResult<PartitionStatisticsFile> read_partition_statistics(const json::Value& v) {
  if (!v.is_object()) return unexpected(invalid_type(v, "a partition statistics file object"));
  Members m(v);
  PartitionStatisticsFile s;
  ReadStatus st = all({[&] { return m.required("snapshot-id", lax_int, s.snapshot_id); },
                       [&] { return m.required("statistics-path", text, s.statistics_path); },
                       [&] { return m.required("file-size-in-bytes", lax_int, s.file_size_in_bytes); }});
  return finish(std::move(st), std::move(s));
}

// Wraps a single-element reader into a reader of JSON lists of it, the form Members needs for list
// members.
template <class T>
auto list_reader(ReadResult<T> (*read_one)(const json::Value&)) {
  return [read_one](const json::Value& x) { return list<T>(x, read_one); };
}

// ---- the document ----

ReadResult<int> read_format_version(const json::Value& v) {
  // Read without lax_int, so strings and flags are refused. Accepted forms are JSON integers and
  // integral floats.
  int64_t n = 0;
  // For example, 2 and 2.0 give 2, 2.5 is a type error, and -1 passes the type check with n still
  // 0, so it is reported as unsupported.
  if (v.is_unsigned()) {
    // Huge unsigned values are clamped to 100 so that they fail as unsupported rather than
    // overflowing.
    n = v.as_unsigned() > 100 ? 100 : static_cast<int64_t>(v.as_unsigned());
  } else if (v.is_float() && v.as_float() == std::trunc(v.as_float()) && std::fabs(v.as_float()) < 100) {
    n = static_cast<int64_t>(v.as_float());
  } else if (!v.is_negative()) {
    return unexpected(invalid_type(v, "format version 1, 2 or 3"));
  }
  // Only versions 1 to 3 survive. The error quotes the JSON as it was given.
  if (n < 1 || n > 3) return unexpected(failure("unsupported format version " + json::describe(v)));
  return static_cast<int>(n);
}

ReadStatus version_one_defaults(const Members& m, TableMetadata& t) {
  // The deprecated "schema" is required; it stands for "schemas" when that is missing or empty.
  Schema current;
  // "schema" is read and validated even when "schemas" already supplied the list, so a broken
  // "schema" fails a version 1 document either way.
  if (auto st = m.required("schema", read_schema, current); !st) return st;
  // Runs after "schemas" was read, so the single schema fills in only when that list came out
  // empty.
  if (t.schemas.empty()) t.schemas.push_back(std::move(current));
  if (t.partition_specs.empty()) {
    PartitionSpec spec;
    // A null or absent "partition-spec" gives one empty spec, and the spec id keeps its preset
    // value.
    if (m.present("partition-spec")) {
      auto st = m.required("partition-spec", list_reader<PartitionField>(read_partition_field), spec.fields);
      if (!st) return st;
      // A given spec is the default spec with id 0.
      t.default_spec_id = 0;
    }
    t.partition_specs.push_back(std::move(spec));
  }
  // Version 1 derives the highest partition field id from its specs.
  int64_t last = 999;
  // The result is the largest partition field id over all specs, but never below 999. For example,
  // ids 1000 and 1001 give 1001, and a document without fields gives 999. Any "last-partition-id"
  // read earlier is replaced.
  for (const auto& spec : t.partition_specs) {
    for (const auto& f : spec.fields) last = std::max(last, f.field_id);
  }
  t.last_partition_id = last;
  // With no sort orders, one order with id 0 and no fields is added.
  if (t.sort_orders.empty()) t.sort_orders.push_back(SortOrder{0, {}});
  return Ok{};
}

ReadStatus check_current_ids(const TableMetadata& t) {
  // Linear search of a list for an element whose id, taken by id_of, equals the given id.
  auto has = [](const auto& list, auto id_of, int64_t id) {
    for (const auto& x : list) {
      if (id_of(x) == id) return true;
    }
    return false;
  };
  if (!has(t.schemas, [](const Schema& s) { return s.schema_id; }, t.current_schema_id)) {
    return unexpected(failure("current-schema-id " + std::to_string(t.current_schema_id) +
                              " can't be found in the schemas"));
  }
  if (!has(t.partition_specs, [](const PartitionSpec& s) { return s.spec_id; }, t.default_spec_id)) {
    return unexpected(failure("default-spec-id " + std::to_string(t.default_spec_id) + " can't be found"));
  }
  // Sort order id 0 is exempt from the lookup, so 0 passes even with no sort orders listed.
  if (t.default_sort_order_id != 0 &&
      !has(t.sort_orders, [](const SortOrder& s) { return s.order_id; }, t.default_sort_order_id)) {
    return unexpected(failure("default-sort-order-id " + std::to_string(t.default_sort_order_id) +
                              " can't be found in the sort orders"));
  }
  return Ok{};
}

}  // namespace

// Scans the whole object and keeps the last match, so duplicate names resolve to their last value.
// It returns null when the name is absent. The value must be an object.
const json::Value* last_member(const json::Value& object, std::string_view name) {
  const json::Value* found = nullptr;
  for (const auto& m : object.as_object()) {
    if (m.name == name) found = &m.value;
  }
  return found;
}

// Stricter than property_map: every value must be a JSON string, and anything else is refused with
// its key in the path.
ReadResult<std::map<std::string, std::string>> read_text_map(const json::Value& v) {
  if (!v.is_object()) return unexpected(invalid_type(v, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& m : v.as_object()) {
    if (!m.value.is_string()) return unexpected(within(invalid_type(m.value, "a string"), PathSegment::key(m.name)));
    out[m.name] = m.value.as_string();
  }
  return out;
}

// Reads the whole document in one ordered pass of member steps. Later steps branch on the format
// version and check ids against lists read before them.
ReadResult<TableMetadata> read_table_metadata(const json::Value& v) {
  if (!v.is_object()) return unexpected(invalid_type(v, "a table metadata object"));
  Members m(v);
  TableMetadata t;
  // A non-string UUID is a type error, and a malformed one reports the parser's own message.
  auto uuid = [](const json::Value& x) -> ReadResult<Uuid> {
    if (!x.is_string()) return unexpected(invalid_type(x, "a UUID string"));
    auto id = common::parse_uuid(x.as_string());
    if (!id) return unexpected(failure("UUID parsing failed: " + id.error()));
    return *id;
  };
  // The current snapshot id is read into a local first, so the -1 marker can be filtered after all
  // steps succeed.
  std::optional<int64_t> current_snapshot;
  // "format-version" comes first because several later steps branch on it. The last step fills
  // version 1 defaults, or checks the current ids for versions 2 and 3, and it must run after
  // every list and id member has been read.
  ReadStatus st = all({
      [&] { return m.required("format-version", read_format_version, t.format_version); },
      [&] { return m.optional("table-uuid", uuid, t.table_uuid); },
      [&] { return m.required("location", text, t.location); },
      [&] {
        // Version 1 ignores "last-sequence-number" even when present, leaving the TableMetadata
        // default.
        if (t.format_version == 1) return ReadStatus(Ok{});
        return m.defaulted("last-sequence-number", lax_int, t.last_sequence_number);
      },
      [&] { return m.optional("last-updated-ms", lax_int, t.last_updated_ms); },
      [&] { return m.required("last-column-id", lax_int, t.last_column_id); },
      [&] {
        // Version 1 treats a null list like a missing one.
        if (t.format_version == 1 && !m.present("schemas")) return ReadStatus(Ok{});
        // For version 2 and later, a null "schemas" reaches the list reader and fails, while an
        // absent one keeps the empty default.
        return m.defaulted("schemas", list_reader<Schema>(read_schema), t.schemas);
      },
      [&] { return m.defaulted("current-schema-id", lax_int, t.current_schema_id); },
      [&] {
        if (t.format_version == 1 && !m.present("partition-specs")) return ReadStatus(Ok{});
        return m.defaulted("partition-specs", list_reader<PartitionSpec>(read_partition_spec), t.partition_specs);
      },
      [&] { return m.defaulted("default-spec-id", lax_int, t.default_spec_id); },
      [&] { return m.optional("last-partition-id", lax_int, t.last_partition_id); },
      [&] { return m.defaulted("properties", property_map, t.properties); },
      [&] { return m.optional("current-snapshot-id", lax_int, current_snapshot); },
      [&] { return m.defaulted("snapshots", list_reader<Snapshot>(read_snapshot), t.snapshots); },
      [&] {
        return m.defaulted("snapshot-log", list_reader<SnapshotLogEntry>(read_snapshot_log_entry), t.snapshot_log);
      },
      [&] {
        return m.defaulted("metadata-log", list_reader<MetadataLogEntry>(read_metadata_log_entry), t.metadata_log);
      },
      [&] {
        if (t.format_version == 1 && !m.present("sort-orders")) return ReadStatus(Ok{});
        return m.defaulted("sort-orders", list_reader<SortOrder>(read_sort_order), t.sort_orders);
      },
      [&] { return m.defaulted("default-sort-order-id", lax_int, t.default_sort_order_id); },
      [&] { return m.defaulted("refs", read_refs, t.refs); },
      [&] { return m.defaulted("statistics", list_reader<StatisticsFile>(read_statistics), t.statistics); },
      [&] {
        return m.defaulted("partition-statistics", list_reader<PartitionStatisticsFile>(read_partition_statistics),
                           t.partition_statistics);
      },
      [&] {
        // "next-row-id" is read only for version 3. Earlier versions ignore it even when it is
        // present.
        if (t.format_version != 3) return ReadStatus(Ok{});
        return m.optional("next-row-id", lax_int, t.next_row_id);
      },
      [&] { return t.format_version == 1 ? version_one_defaults(m, t) : check_current_ids(t); },
  });
  // Any failure discards the whole metadata object, and none of the post-processing below runs.
  if (!st) return unexpected(std::move(st).error());
  // -1 is the older writers' way of saying "no current snapshot".
  if (current_snapshot && *current_snapshot != -1) t.current_snapshot_id = current_snapshot;
  // A current snapshot with no "main" ref gets a "main" branch pointing at it without retention
  // limits. An existing "main" is left as it is, even if it points elsewhere.
  if (t.current_snapshot_id && !t.refs.count("main")) {
    t.refs["main"] = SnapshotRef{*t.current_snapshot_id, SnapshotRefType::Branch, {}, {}, {}};
  }
  return t;
}

}  // namespace morvane::api::iceberg
