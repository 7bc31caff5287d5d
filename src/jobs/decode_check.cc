// A wire-format walk over received bytes, driven by the message descriptors of the protocol.
#include "jobs/decode_check.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <optional>

#include "util/utf8.h"

namespace morvane::jobs {

namespace {

namespace pb = ::google::protobuf;

enum Wire : uint32_t { kVarint = 0, kSixtyFourBit = 1, kLengthDelimited = 2, kStartGroup = 3, kEndGroup = 4,
                       kThirtyTwoBit = 5 };

const char* const kWireNames[] = {"Varint", "SixtyFourBit", "LengthDelimited", "StartGroup", "EndGroup",
                                  "ThirtyTwoBit"};

using Fault = std::optional<DecodeError>;

Fault fault(std::string description) { return DecodeError{{}, std::move(description)}; }

// The wire type a field of `field`'s declared type is written with (packed lists aside).
Wire declared_wire(const pb::FieldDescriptor& field) {
  switch (field.type()) {
    case pb::FieldDescriptor::TYPE_DOUBLE:
    case pb::FieldDescriptor::TYPE_FIXED64:
    case pb::FieldDescriptor::TYPE_SFIXED64:
      return kSixtyFourBit;
    case pb::FieldDescriptor::TYPE_FLOAT:
    case pb::FieldDescriptor::TYPE_FIXED32:
    case pb::FieldDescriptor::TYPE_SFIXED32:
      return kThirtyTwoBit;
    case pb::FieldDescriptor::TYPE_STRING:
    case pb::FieldDescriptor::TYPE_BYTES:
    case pb::FieldDescriptor::TYPE_MESSAGE:
      return kLengthDelimited;
    case pb::FieldDescriptor::TYPE_GROUP:
      return kStartGroup;
    default:
      return kVarint;
  }
}

// The name a failure path gives a field: its oneof's name for a oneof member.
std::string path_name(const pb::FieldDescriptor& field) {
  if (const pb::OneofDescriptor* oneof = field.real_containing_oneof()) return oneof->name();
  return field.name();
}

// One pass over the whole input. A nested record's length only bounds where its field loop
// stops; a field that starts inside it may read on past its end, which is then reported as
// "delimited length exceeded" once the record's loop is over.
class Walker {
 public:
  explicit Walker(std::string_view bytes) : in_(bytes) {}

  Fault message_body(const pb::Descriptor& type, int budget) {
    while (pos_ < in_.size()) {
      if (Fault f = field(type, budget)) return f;
    }
    return std::nullopt;
  }

 private:
  size_t remaining() const { return in_.size() - pos_; }

  Fault varint(uint64_t& value) {
    value = 0;
    for (size_t k = 0; k < 10 && pos_ < in_.size(); ++k) {
      auto byte = static_cast<uint8_t>(in_[pos_++]);
      value |= uint64_t{byte & 0x7Fu} << (7 * k);
      if (byte < 0x80) {
        if (k == 9 && byte > 1) break;  // beyond 64 bits
        return std::nullopt;
      }
    }
    return fault("invalid varint");
  }

  Fault key(uint32_t& tag, uint32_t& wire) {
    uint64_t value = 0;
    if (Fault f = varint(value)) return f;
    if (value > UINT32_MAX) return fault("invalid key value: " + std::to_string(value));
    wire = static_cast<uint32_t>(value & 7);
    if (wire > kThirtyTwoBit) return fault("invalid wire type value: " + std::to_string(wire));
    tag = static_cast<uint32_t>(value) >> 3;
    if (tag == 0) return fault("invalid tag value: 0");
    return std::nullopt;
  }

  static Fault expect_wire(Wire expected, uint32_t found) {
    if (found == expected) return std::nullopt;
    return fault(std::string("invalid wire type: ") + kWireNames[found] + " (expected " + kWireNames[expected] + ")");
  }

  Fault advance(uint64_t length) {
    if (length > remaining()) return fault("buffer underflow");
    pos_ += static_cast<size_t>(length);
    return std::nullopt;
  }

  // A length-prefixed run: its length, then `body` until the run's end is reached.
  template <class Body>
  Fault delimited(Body body) {
    uint64_t length = 0;
    if (Fault f = varint(length)) return f;
    if (length > remaining()) return fault("buffer underflow");
    size_t end = pos_ + static_cast<size_t>(length);
    while (pos_ < end) {
      if (Fault f = body()) return f;
    }
    if (pos_ != end) return fault("delimited length exceeded");
    return std::nullopt;
  }

  // One key and its value, read as a field of `type`.
  Fault field(const pb::Descriptor& type, int budget) {
    uint32_t tag = 0, wire = 0;
    if (Fault f = key(tag, wire)) return f;
    const pb::FieldDescriptor* declared = type.FindFieldByNumber(static_cast<int>(tag));
    if (!declared) return skip(tag, wire, budget);
    Fault f = value(*declared, wire, budget);
    // A map entry's faults are reported at the map field alone.
    if (f && !type.options().map_entry()) f->path.emplace_back(type.name(), path_name(*declared));
    return f;
  }

  // A scalar of `field`'s type written with wire type `wire`, which is the declared one.
  Fault scalar(const pb::FieldDescriptor& field, uint32_t wire) {
    uint64_t ignored = 0;
    switch (wire) {
      case kVarint:
        return varint(ignored);
      case kSixtyFourBit:
        return advance(8);
      case kThirtyTwoBit:
        return advance(4);
      default: {
        uint64_t length = 0;
        if (Fault f = varint(length)) return f;
        if (length > remaining()) return fault("buffer underflow");
        std::string_view text = in_.substr(pos_, static_cast<size_t>(length));
        pos_ += static_cast<size_t>(length);
        if (field.type() == pb::FieldDescriptor::TYPE_STRING && !is_utf8(text)) {
          return fault("invalid string value: data is not UTF-8 encoded");
        }
        return std::nullopt;
      }
    }
  }

  Fault value(const pb::FieldDescriptor& field, uint32_t wire, int budget) {
    Wire expected = declared_wire(field);
    if (field.type() == pb::FieldDescriptor::TYPE_MESSAGE) {
      if (Fault f = expect_wire(kLengthDelimited, wire)) return f;
      if (budget == 0) return fault("recursion limit reached");
      const pb::Descriptor& inner = *field.message_type();
      return delimited([&] { return this->field(inner, budget - 1); });
    }
    if (field.is_packable() && wire == kLengthDelimited) {
      return delimited([&] { return scalar(field, expected); });
    }
    if (Fault f = expect_wire(expected, wire)) return f;
    return scalar(field, wire);
  }

  // An unknown field, passed over by its wire type; a group's fields take one level each.
  Fault skip(uint32_t tag, uint32_t wire, int budget) {
    if (budget == 0) return fault("recursion limit reached");
    switch (wire) {
      case kVarint: {
        uint64_t ignored = 0;
        return varint(ignored);
      }
      case kSixtyFourBit:
        return advance(8);
      case kThirtyTwoBit:
        return advance(4);
      case kLengthDelimited: {
        uint64_t length = 0;
        if (Fault f = varint(length)) return f;
        return advance(length);
      }
      case kStartGroup:
        for (;;) {
          uint32_t inner_tag = 0, inner_wire = 0;
          if (Fault f = key(inner_tag, inner_wire)) return f;
          if (inner_wire == kEndGroup) {
            if (inner_tag != tag) return fault("unexpected end group tag");
            return std::nullopt;
          }
          if (Fault f = skip(inner_tag, inner_wire, budget - 1)) return f;
        }
      default:
        return fault("unexpected end group tag");
    }
  }

  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace

std::string DecodeError::text() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : path) out += message + "." + field + ": ";
  out += description;
  return out;
}

Expected<Ok, DecodeError> check_wire(std::string_view bytes, const google::protobuf::Descriptor& type) {
  if (Fault f = Walker(bytes).message_body(type, kDecodeNestingBudget)) return std::move(*f);
  return Ok{};
}

Expected<Ok, DecodeError> decode_message(std::string_view bytes, google::protobuf::Message& message) {
  auto checked = check_wire(bytes, *message.GetDescriptor());
  if (!checked) return checked;
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return unexpected(DecodeError{{}, "invalid message"});
  // The walk has bounded the nesting already; the parser's own bound must not be the tighter one.
  pb::io::CodedInputStream input(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
  input.SetRecursionLimit(2 * kDecodeNestingBudget + 8);
  if (!message.ParseFromCodedStream(&input) || !input.ConsumedEntireMessage()) {
    return unexpected(DecodeError{{}, "invalid message"});
  }
  return Ok{};
}

}  // namespace morvane::jobs
