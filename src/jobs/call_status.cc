// Descriptions of the gRPC status codes and the text form of a call's status.
#include "jobs/call_status.h"

#include <array>

#include "json/json.h"

namespace morvane::jobs {
namespace {

// Indexed by each code's number, so the order must follow the enum; the size of 17 also bounds
// status_code_from_number, and a new code needs its description here.
constexpr std::array<std::string_view, 17> kDescriptions = {
    "The operation completed successfully",
    "The operation was cancelled",
    "Unknown error",
    "Client specified an invalid argument",
    "Deadline expired before operation could complete",
    "Some requested entity was not found",
    "Some entity that we attempted to create already exists",
    "The caller does not have permission to execute the specified operation",
    "Some resource has been exhausted",
    "The system is not in a state required for the operation's execution",
    "The operation was aborted",
    "Operation was attempted past the valid range",
    "Operation is not implemented or not supported",
    "Internal error",
    "The service is currently unavailable",
    "Unrecoverable data loss or corruption",
    "The request does not have valid authentication credentials",
};

}  // namespace

StatusCode status_code_from_number(int64_t number) {
  // For example, 16 gives Unauthenticated, while 17 or -1 gives Unknown, whose number is 2.
  if (number < 0 || number >= static_cast<int64_t>(kDescriptions.size())) return StatusCode::Unknown;
  return static_cast<StatusCode>(number);
}

std::string_view status_code_description(StatusCode code) {
  // The cast goes through int32_t first, so a forged negative code wraps to a huge size_t and
  // takes the Unknown branch rather than indexing before the table.
  auto index = static_cast<size_t>(static_cast<int32_t>(code));
  // A code forged from an out-of-range number still renders.
  if (index >= kDescriptions.size()) return kDescriptions[static_cast<size_t>(StatusCode::Unknown)];
  return kDescriptions[index];
}

std::string status_text(const Status& status) {
  std::string out = "status: '";
  out += status_code_description(status.code);
  out += '\'';
  if (!status.message.empty()) {
    out += ", self: ";
    out += quote_text(status.message);
  }
  if (!status.metadata.empty()) {
    out += ", metadata: {";
    // The flag puts ", " only between entries, so one entry gives {"name": "value"}; entries stay
    // in arrival order.
    bool first = true;
    for (const auto& [name, value] : status.metadata) {
      if (!first) out += ", ";
      first = false;
      out += quote_text(name);
      out += ": ";
      out += quote_text(value);
    }
    out += '}';
  }
  return out;
}

}  // namespace morvane::jobs
