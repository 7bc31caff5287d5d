// The decode failures that protobuf C++ lets through: a known field sent with the wrong wire type.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "util/expected.h"

namespace google::protobuf {
class Message;
}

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

// Protobuf C++ keeps a field whose wire type does not match its declaration as an unknown field
// and reports success; our protocol rejects such a message. Walks the parsed message and every
// record nested in it and fails on the first unknown field whose number names a declared field.
// Unknown numbers (reserved tags, newer fields) are fine. The call layer runs this on every
// response and streamed message right after parsing, and turns a failure into the status
// Internal with `text()` as its message.
[[nodiscard]] Expected<Ok, DecodeError> check_decoded(const google::protobuf::Message& message);

}  // namespace morvane::jobs
