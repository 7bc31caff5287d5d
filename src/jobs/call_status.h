// The status of a failed job-service call and the text form in which users read it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane::jobs {

// The standard gRPC status codes.
enum class StatusCode : int32_t {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// The failure of one call: code, message and the metadata that came with it, in arrival order.
// Statuses made on the client side carry no metadata.
struct Status {
  StatusCode code = StatusCode::Unknown;
  std::string message;
  std::vector<std::pair<std::string, std::string>> metadata;

  bool operator==(const Status&) const = default;
};

// The code for a wire number; numbers outside 0 to 16 are Unknown.
StatusCode status_code_from_number(int64_t number);

// "Some requested entity was not found" and the like; never empty.
std::string_view status_code_description(StatusCode code);

// status: '<description>'[, self: "<message>"][, metadata: {"<name>": "<value>", ...}]
// The message and the metadata entries are quoted with backslash escapes (quotes, backslashes,
// control characters); each optional part appears only when it is not empty. Never fails.
std::string status_text(const Status& status);

}  // namespace morvane::jobs
