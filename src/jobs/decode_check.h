// Decoding of received job-service messages with our protocol's rules and failure texts.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/expected.h"

namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

namespace morvane::jobs {

// Why a received message is rejected, with the path of message and field names it was found at.
struct DecodeError {
  // (message name, field name) from the innermost record outward; a oneof member is named by
  // its oneof.
  std::vector<std::pair<std::string, std::string>> path;
  std::string description;  // e.g. "invalid wire type: Varint (expected LengthDelimited)"

  // "failed to decode Protobuf message: JobInfo.created_at: GetJobsResponse.jobs: <description>"
  std::string text() const;
  bool operator==(const DecodeError&) const = default;
};

// Nested records a message may hold below its top level.
inline constexpr int kDecodeNestingBudget = 100;

// Checks that `bytes` are a well-formed encoding of a message of `type`, field by field in wire
// order, and reports the first fault:
// - keys: "invalid varint", "invalid key value: N" (beyond 32 bits), "invalid wire type value: N"
//   (6 or 7), "invalid tag value: 0";
// - a declared field with another wire type than its declaration: "invalid wire type: X
//   (expected Y)" (a repeated number field may also come packed);
// - lengths and fixed-width values past the end of the input: "buffer underflow"; a nested record
//   whose fields run past its length: "delimited length exceeded";
// - a text field that is not UTF-8: "invalid string value: data is not UTF-8 encoded";
// - unknown fields are skipped by their wire type; an end-group key without its start, or with
//   another number: "unexpected end group tag";
// - each nested record (and skipped group) takes one level of kDecodeNestingBudget; past it:
//   "recursion limit reached".
// A fault inside a map entry is reported at the map field.
[[nodiscard]] Expected<Ok, DecodeError> check_wire(std::string_view bytes, const google::protobuf::Descriptor& type);

// Checks `bytes` as above against the type of `message`, then parses them into `message`
// (which should be empty). On failure `message` is left in an unspecified state.
[[nodiscard]] Expected<Ok, DecodeError> decode_message(std::string_view bytes, google::protobuf::Message& message);

}  // namespace morvane::jobs
