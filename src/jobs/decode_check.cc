// A wire-format walk over received bytes, driven by the message descriptors of the protocol.
#include "jobs/decode_check.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/utf8.h"

namespace morvane::jobs {

namespace {

namespace pb = ::google::protobuf;

enum Wire : uint32_t { kVarint = 0, kSixtyFourBit = 1, kLengthDelimited = 2, kStartGroup = 3, kEndGroup = 4,
                       kThirtyTwoBit = 5 };

const char* const kWireNames[] = {"Varint", "SixtyFourBit", "LengthDelimited", "StartGroup", "EndGroup",
                                  "ThirtyTwoBit"};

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

struct Plan;

// What the walk needs to know of one declared field, read from its descriptor once.
struct Rule {
  const pb::FieldDescriptor* field = nullptr;
  Wire wire = kVarint;  // the declared one
  bool message = false;
  bool text = false;  // checked as UTF-8
  bool packable = false;
  const Plan* inner = nullptr;  // a message field's record type
};

// The rules of one message type. Looking a field up by number in the descriptor is a hash lookup
// per field on the wire, a quarter of the walk; here small numbers (all of the protocol's) are an
// index.
struct Plan {
  static constexpr uint32_t kIndexed = 256;

  const pb::Descriptor* type = nullptr;
  bool map_entry = false;
  std::vector<Rule> indexed;                    // by number, below kIndexed
  std::vector<std::pair<uint32_t, Rule>> rest;  // by number, sorted

  const Rule* find(uint32_t number) const {
    if (number < indexed.size()) return indexed[number].field ? &indexed[number] : nullptr;
    auto it = std::lower_bound(rest.begin(), rest.end(), number,
                               [](const std::pair<uint32_t, Rule>& r, uint32_t n) { return r.first < n; });
    return it != rest.end() && it->first == number ? &it->second : nullptr;
  }
};

// Plans of message types and of the types they hold, made on first use and kept.
class Plans {
 public:
  const Plan& of(const pb::Descriptor& type) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<const pb::Descriptor*> made;
    try {
      return build(type, made);
    } catch (...) {
      // Plans left half made are dropped; finished ones (which other walks may be reading) never
      // refer to them.
      for (const pb::Descriptor* type_made : made) plans_.erase(type_made);
      throw;
    }
  }

 private:
  // The type's plan, made with those of its record types (a type may hold itself); `made` gets
  // each type whose plan this call adds.
  const Plan& build(const pb::Descriptor& type, std::vector<const pb::Descriptor*>& made) {
    if (auto found = plans_.find(&type); found != plans_.end()) return *found->second;
    auto owned = std::make_unique<Plan>();
    Plan& plan = *owned;  // stays put while the map grows below
    made.push_back(&type);
    plans_.emplace(&type, std::move(owned));
    plan.type = &type;
    plan.map_entry = type.options().map_entry();
    for (int i = 0; i < type.field_count(); ++i) {
      const pb::FieldDescriptor& field = *type.field(i);
      Rule rule;
      rule.field = &field;
      rule.wire = declared_wire(field);
      rule.message = field.type() == pb::FieldDescriptor::TYPE_MESSAGE;
      rule.text = field.type() == pb::FieldDescriptor::TYPE_STRING;
      rule.packable = field.is_packable();
      if (rule.message) rule.inner = &build(*field.message_type(), made);
      auto number = static_cast<uint32_t>(field.number());
      if (number < Plan::kIndexed) {
        if (plan.indexed.size() <= number) plan.indexed.resize(number + 1);
        plan.indexed[number] = rule;
      } else {
        plan.rest.emplace_back(number, rule);
      }
    }
    std::sort(plan.rest.begin(), plan.rest.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return plan;
  }

  std::mutex mutex_;
  std::unordered_map<const pb::Descriptor*, std::unique_ptr<Plan>> plans_;
};

// The plans of the generated messages live as long as their descriptors, for the process.
Plans& generated_plans() {
  static Plans* plans = new Plans;
  return *plans;
}

// One pass over the whole input. A nested record's length only bounds where its field loop
// stops; a field that starts inside it may read on past its end, which is then reported as
// "delimited length exceeded" once the record's loop is over. Each step returns false at the
// first fault, which `fault_` then holds; the path grows as the failure returns outward.
class Walker {
 public:
  explicit Walker(std::string_view bytes) : in_(bytes) {}

  bool message_body(const Plan& plan, int budget) {
    while (pos_ < in_.size()) {
      if (!field(plan, budget)) return false;
    }
    return true;
  }

  DecodeError& fault() { return fault_; }

 private:
  size_t remaining() const { return in_.size() - pos_; }

  bool fail(std::string description) {
    fault_.description = std::move(description);
    return false;
  }

  bool varint(uint64_t& value) {
    if (pos_ < in_.size() && static_cast<uint8_t>(in_[pos_]) < 0x80) {
      value = static_cast<uint8_t>(in_[pos_++]);
      return true;
    }
    value = 0;
    for (size_t k = 0; k < 10 && pos_ < in_.size(); ++k) {
      auto byte = static_cast<uint8_t>(in_[pos_++]);
      value |= uint64_t{byte & 0x7Fu} << (7 * k);
      if (byte < 0x80) {
        if (k == 9 && byte > 1) break;  // beyond 64 bits
        return true;
      }
    }
    return fail("invalid varint");
  }

  bool key(uint32_t& tag, uint32_t& wire) {
    uint64_t value = 0;
    if (!varint(value)) return false;
    if (value > UINT32_MAX) return fail("invalid key value: " + std::to_string(value));
    wire = static_cast<uint32_t>(value & 7);
    if (wire > kThirtyTwoBit) return fail("invalid wire type value: " + std::to_string(wire));
    tag = static_cast<uint32_t>(value) >> 3;
    if (tag == 0) return fail("invalid tag value: 0");
    return true;
  }

  bool expect_wire(Wire expected, uint32_t found) {
    if (found == expected) return true;
    return fail(std::string("invalid wire type: ") + kWireNames[found] + " (expected " + kWireNames[expected] + ")");
  }

  bool advance(uint64_t length) {
    if (length > remaining()) return fail("buffer underflow");
    pos_ += static_cast<size_t>(length);
    return true;
  }

  // A length-prefixed run: its length, then `body` until the run's end is reached.
  template <class Body>
  bool delimited(Body body) {
    uint64_t length = 0;
    if (!varint(length)) return false;
    if (length > remaining()) return fail("buffer underflow");
    size_t end = pos_ + static_cast<size_t>(length);
    while (pos_ < end) {
      if (!body()) return false;
    }
    if (pos_ != end) return fail("delimited length exceeded");
    return true;
  }

  // One key and its value, read as a field of the plan's type.
  bool field(const Plan& plan, int budget) {
    uint32_t tag = 0, wire = 0;
    if (!key(tag, wire)) return false;
    const Rule* rule = plan.find(tag);
    if (!rule) return skip(tag, wire, budget);
    if (value(*rule, wire, budget)) return true;
    // A map entry's faults are reported at the map field alone.
    if (!plan.map_entry) fault_.path.emplace_back(plan.type->name(), path_name(*rule->field));
    return false;
  }

  // A scalar of the rule's type written with wire type `wire`, which is the declared one.
  bool scalar(const Rule& rule, uint32_t wire) {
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
        if (!varint(length)) return false;
        if (length > remaining()) return fail("buffer underflow");
        std::string_view text = in_.substr(pos_, static_cast<size_t>(length));
        pos_ += static_cast<size_t>(length);
        if (rule.text && !is_utf8(text)) return fail("invalid string value: data is not UTF-8 encoded");
        return true;
      }
    }
  }

  bool value(const Rule& rule, uint32_t wire, int budget) {
    if (rule.message) {
      if (!expect_wire(kLengthDelimited, wire)) return false;
      if (budget == 0) return fail("recursion limit reached");
      const Plan& inner = *rule.inner;
      return delimited([&] { return field(inner, budget - 1); });
    }
    if (rule.packable && wire == kLengthDelimited) {
      return delimited([&] { return scalar(rule, rule.wire); });
    }
    if (!expect_wire(rule.wire, wire)) return false;
    return scalar(rule, wire);
  }

  // An unknown field, passed over by its wire type; a group's fields take one level each.
  bool skip(uint32_t tag, uint32_t wire, int budget) {
    if (budget == 0) return fail("recursion limit reached");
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
        if (!varint(length)) return false;
        return advance(length);
      }
      case kStartGroup:
        for (;;) {
          uint32_t inner_tag = 0, inner_wire = 0;
          if (!key(inner_tag, inner_wire)) return false;
          if (inner_wire == kEndGroup) {
            if (inner_tag != tag) return fail("unexpected end group tag");
            return true;
          }
          if (!skip(inner_tag, inner_wire, budget - 1)) return false;
        }
      default:
        return fail("unexpected end group tag");
    }
  }

  std::string_view in_;
  size_t pos_ = 0;
  DecodeError fault_;
};

}  // namespace

std::string DecodeError::text() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : path) out += message + "." + field + ": ";
  out += description;
  return out;
}

Expected<Ok, DecodeError> check_wire(std::string_view bytes, const google::protobuf::Descriptor& type) {
  // Descriptors of another pool may be freed, and their addresses reused: their plans are made
  // for this walk alone.
  std::optional<Plans> own;
  Plans& plans = type.file()->pool() == pb::DescriptorPool::generated_pool() ? generated_plans() : own.emplace();
  Walker walker(bytes);
  if (!walker.message_body(plans.of(type), kDecodeNestingBudget)) return unexpected(std::move(walker.fault()));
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
