// The API error body: message, tag and context, read by the rules of the failure envelope.
#include "api/error_body.h"

#include <optional>
#include <vector>

#include "api/catalog_ref.h"
#include "log/log.h"

namespace morvane::api {
namespace {

std::string invalid_type(const json::Value& v, std::string_view expected) {
  // The offending value is described by json::describe and followed by what the reader wanted.
  std::string out = "invalid type: " + json::describe(v) + ", expected ";
  out += expected;
  return out;
}

std::string unknown_kind(std::string_view tag) {
  std::string out = "unknown variant `";
  // The tag goes through log::quoted_value; the list that follows names all 30 wire tags in table
  // order, each in backquotes.
  out += log::quoted_value(tag);
  out += "`, expected one of ";
  for (size_t i = 0; i < kKindCount; ++i) {
    if (i) out += ", ";
    out += '`';
    out += kKinds[i].wire_tag;
    out += '`';
  }
  return out;
}

Expected<uint8_t, std::string> read_kind_tag(const json::Value& v) {
  // String form: an exact, case-sensitive match against the table's wire tags.
  if (v.is_string()) {
    int index = find_api_error_kind(v.as_string());
    if (index < 0) return unexpected(unknown_kind(v.as_string()));
    return static_cast<uint8_t>(index);
  }
  if (v.is_object()) {
    // The enum form {"TAG": null} or {"TAG": {}}.
    const auto& members = v.as_object();
    // An empty map or one with several keys fails before any key is looked up.
    if (members.size() != 1) return unexpected(std::string("invalid value: map, expected map with a single key"));
    int index = find_api_error_kind(members[0].name);
    if (index < 0) return unexpected(unknown_kind(members[0].name));
    const json::Value& unit = members[0].value;
    bool empty_object = unit.is_object() && unit.as_object().empty();
    // The single key's value must be null or an empty object, so {"TAG_EXISTS": null} gives that
    // kind's index while {"TAG_EXISTS": 1} fails.
    if (!unit.is_null() && !empty_object) return unexpected(invalid_type(unit, "unit"));
    return static_cast<uint8_t>(index);
  }
  return unexpected(invalid_type(v, "string or map"));
}

std::string quoted_field(const char* prefix, std::string_view name) {
  // With prefix "missing field `" and name ref this gives "missing field `ref`".
  std::string out = prefix;
  out += name;
  out += '`';
  return out;
}

}  // namespace

int find_api_error_kind(std::string_view wire_tag) {
  for (size_t i = 0; i < kKindCount; ++i) {
    if (wire_tag == kKinds[i].wire_tag) return static_cast<int>(i);
  }
  // -1 for any tag not in the table, including one that differs only in case.
  return -1;
}

Expected<ApiErrorKind, std::string> read_api_error_context(uint8_t index, const json::Value& context) {
  // `index` is used unchecked, so callers must pass 0..29.
  const KindInfo& info = kKinds[index];
  if (!context.is_object()) {
    return unexpected(invalid_type(context, std::string("struct variant ApiErrorKind::") + info.variant));
  }
  std::array<std::optional<KindValue>, 3> fields;
  // Members whose key matches no field of the kind are ignored.
  for (const auto& m : context.as_object()) {
    for (size_t f = 0; f < info.field_count; ++f) {
      const KindField& field = info.fields[f];
      if (m.name != field.wire_key) continue;
      // A key seen twice fails even if its first value was valid.
      if (fields[f]) return unexpected(quoted_field("duplicate field `", field.wire_key));
      if (field.type == FieldType::Text) {
        if (!m.value.is_string()) return unexpected(invalid_type(m.value, "a string"));
        fields[f] = KindValue(m.value.as_string());
      } else {
        auto ref = read_catalog_ref_value(m.value, RefSource::Envelope);
        if (!ref) return unexpected(std::move(ref).error().text);
        fields[f] = KindValue(std::move(ref).value());
      }
      // A member fills at most one slot: the field scan stops at the first matching key.
      break;
    }
  }
  ApiErrorKind kind;
  kind.index = index;
  kind.fields.reserve(info.field_count);
  for (size_t f = 0; f < info.field_count; ++f) {
    // Missing fields are reported in table order, e.g. a TABLE_NOT_FOUND context without "ref"
    // gives "missing field `ref`".
    if (!fields[f]) return unexpected(quoted_field("missing field `", info.fields[f].wire_key));
    kind.fields.push_back(std::move(*fields[f]));
  }
  return kind;
}

Expected<ApiErrorKind, std::string> read_api_error_kind(std::span<const json::Value::Member* const> pending) {
  // Only "type" and "context" take part, in document order.
  std::vector<const json::Value::Member*> relevant;
  for (const json::Value::Member* m : pending) {
    if (m->name == "type" || m->name == "context") relevant.push_back(m);
  }
  // An error object with neither key, such as one holding only a message, fails here.
  if (relevant.empty()) return unexpected(std::string("missing field `type`"));

  const json::Value* tag_value = nullptr;
  const json::Value* context_value = nullptr;
  if (relevant[0]->name == "type") {
    tag_value = &relevant[0]->value;
    auto tag = read_kind_tag(*tag_value);
    // With "type" first, a bad tag is reported before a missing or bad context.
    if (!tag) return unexpected(std::move(tag).error());
    if (relevant.size() < 2) return unexpected(std::string("missing field `context`"));
    if (relevant[1]->name == "type") return unexpected(std::string("duplicate field `type`"));
    context_value = &relevant[1]->value;
    auto kind = read_api_error_context(*tag, *context_value);
    if (!kind) return kind;
    // A third type/context member is only reported once the context has read, e.g. type, context,
    // context gives "duplicate field `context`".
    if (relevant.size() > 2) return unexpected(quoted_field("duplicate field `", relevant[2]->name));
    return kind;
  }
  // "context" came first: hold it until the tag is known.
  context_value = &relevant[0]->value;
  if (relevant.size() < 2) return unexpected(std::string("missing field `type`"));
  // Two contexts before any type fail as a duplicate without the tag being read.
  if (relevant[1]->name == "context") return unexpected(std::string("duplicate field `context`"));
  auto tag = read_kind_tag(relevant[1]->value);
  if (!tag) return unexpected(std::move(tag).error());
  auto kind = read_api_error_context(*tag, *context_value);
  if (!kind) return kind;
  if (relevant.size() > 2) return unexpected(quoted_field("duplicate field `", relevant[2]->name));
  return kind;
}

Expected<RawApiError, std::string> read_raw_api_error(const json::Value& error) {
  if (!error.is_object()) return unexpected(invalid_type(error, "struct RawApiError"));
  RawApiError out;
  bool message_seen = false;
  std::vector<const json::Value::Member*> pending;
  for (const auto& m : error.as_object()) {
    // Every member but "message" is kept in document order for the kind reader, repeats included.
    if (m.name != "message") {
      pending.push_back(&m);
      continue;
    }
    if (message_seen) return unexpected(std::string("duplicate field `message`"));
    message_seen = true;
    // A null message leaves `message` empty, the same as an absent one.
    if (m.value.is_null()) continue;
    if (!m.value.is_string()) return unexpected(invalid_type(m.value, "a string"));
    out.message = m.value.as_string();
  }
  // The kind is read only after the whole loop, so a bad or repeated message is reported ahead of
  // any kind error.
  auto kind = read_api_error_kind(pending);
  if (!kind) return unexpected(std::move(kind).error());
  out.kind = std::move(kind).value();
  return out;
}

}  // namespace morvane::api
