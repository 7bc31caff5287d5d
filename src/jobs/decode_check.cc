// Wire-type checks of parsed messages through protobuf reflection.
#include "jobs/decode_check.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include <optional>

namespace morvane::jobs {

namespace {

namespace pb = ::google::protobuf;

const char* wire_type_name(pb::UnknownField::Type type) {
  switch (type) {
    case pb::UnknownField::TYPE_VARINT:
      return "Varint";
    case pb::UnknownField::TYPE_FIXED64:
      return "SixtyFourBit";
    case pb::UnknownField::TYPE_LENGTH_DELIMITED:
      return "LengthDelimited";
    case pb::UnknownField::TYPE_GROUP:
      return "StartGroup";
    case pb::UnknownField::TYPE_FIXED32:
      return "ThirtyTwoBit";
  }
  return "Varint";
}

const char* declared_wire_type(const pb::FieldDescriptor& field) {
  switch (field.type()) {
    case pb::FieldDescriptor::TYPE_DOUBLE:
    case pb::FieldDescriptor::TYPE_FIXED64:
    case pb::FieldDescriptor::TYPE_SFIXED64:
      return "SixtyFourBit";
    case pb::FieldDescriptor::TYPE_FLOAT:
    case pb::FieldDescriptor::TYPE_FIXED32:
    case pb::FieldDescriptor::TYPE_SFIXED32:
      return "ThirtyTwoBit";
    case pb::FieldDescriptor::TYPE_STRING:
    case pb::FieldDescriptor::TYPE_BYTES:
    case pb::FieldDescriptor::TYPE_MESSAGE:
      return "LengthDelimited";
    case pb::FieldDescriptor::TYPE_GROUP:
      return "StartGroup";
    default:
      return "Varint";
  }
}

// The name a failure path gives a field: its oneof's name for a oneof member.
std::string path_name(const pb::FieldDescriptor& field) {
  if (const pb::OneofDescriptor* oneof = field.real_containing_oneof()) return oneof->name();
  return field.name();
}

std::optional<DecodeError> find_mismatch(const pb::Message& message) {
  const pb::Descriptor& type = *message.GetDescriptor();
  const pb::Reflection& reflection = *message.GetReflection();
  const pb::UnknownFieldSet& unknown = reflection.GetUnknownFields(message);
  for (int i = 0; i < unknown.field_count(); ++i) {
    const pb::UnknownField& field = unknown.field(i);
    if (const pb::FieldDescriptor* declared = type.FindFieldByNumber(field.number())) {
      return DecodeError{{{type.name(), path_name(*declared)}},
                         std::string("invalid wire type: ") + wire_type_name(field.type()) + " (expected " +
                             declared_wire_type(*declared) + ")"};
    }
  }
  std::vector<const pb::FieldDescriptor*> fields;
  reflection.ListFields(message, &fields);
  for (const pb::FieldDescriptor* field : fields) {
    if (field->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    std::optional<DecodeError> found;
    if (field->is_repeated()) {
      const int n = reflection.FieldSize(message, field);
      for (int k = 0; k < n && !found; ++k) found = find_mismatch(reflection.GetRepeatedMessage(message, field, k));
    } else {
      found = find_mismatch(reflection.GetMessage(message, field));
    }
    if (found) {
      found->path.emplace_back(type.name(), path_name(*field));
      return found;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string DecodeError::text() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : path) out += message + "." + field + ": ";
  out += description;
  return out;
}

Expected<Ok, DecodeError> check_decoded(const google::protobuf::Message& message) {
  if (auto found = find_mismatch(message)) return std::move(*found);
  return Ok{};
}

}  // namespace morvane::jobs
