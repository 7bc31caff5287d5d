// The context and the status of one job-service call.
#include "jobs/channel.h"
#include "jobs/stub.h"

#include <grpc/support/time.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <string_view>

namespace morvane::jobs {
namespace {

// The library's text for a unary answer that ended without a message.
constexpr std::string_view kNoUnaryMessage = "No message returned for unary request";
// The start of the library's text for a received message over the size limit:
// "Received message larger than max (<found> vs. <limit>)".
constexpr std::string_view kTooLarge = "Received message larger than max (";

// The start of the library's text for an answer whose head has an HTTP status other than 200 and
// no "grpc-status" (a proxy or load balancer answered): "Received http2 header with status: <n>".
constexpr std::string_view kHttpStatus = "Received http2 header with status: ";

// The code the gRPC standard gives an HTTP status when the answer carries no gRPC status.
::grpc::StatusCode code_of_http_status(std::string_view number) {
  if (number == "400") return ::grpc::StatusCode::INTERNAL;
  if (number == "401") return ::grpc::StatusCode::UNAUTHENTICATED;
  if (number == "403") return ::grpc::StatusCode::PERMISSION_DENIED;
  if (number == "404") return ::grpc::StatusCode::UNIMPLEMENTED;
  if (number == "429" || number == "502" || number == "503" || number == "504") return ::grpc::StatusCode::UNAVAILABLE;
  return ::grpc::StatusCode::UNKNOWN;
}

// The HTTP status of the library's text for such an answer, when the status is one; the code must
// be the standard's for that HTTP status, so that a service's own status is never taken for it.
std::optional<std::string> missing_grpc_status(const ::grpc::Status& status) {
  const std::string text = status.error_message();  // a copy: the library returns it by value
  if (text.compare(0, kHttpStatus.size(), kHttpStatus) != 0) return std::nullopt;
  std::string number = text.substr(kHttpStatus.size());
  if (number.empty() || number.size() > 3 || number.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  if (status.error_code() != code_of_http_status(number)) return std::nullopt;
  return number;
}

// The found and limit numbers of the library's size-limit text, when it is one.
std::optional<std::pair<std::string, std::string>> size_limit_numbers(std::string_view text) {
  if (text.substr(0, kTooLarge.size()) != kTooLarge) return std::nullopt;
  text.remove_prefix(kTooLarge.size());
  size_t vs = text.find(" vs. ");
  size_t end = text.find(')');
  if (vs == std::string_view::npos || end == std::string_view::npos || end < vs) return std::nullopt;
  return std::make_pair(std::string(text.substr(0, vs)), std::string(text.substr(vs + 5, end - vs - 5)));
}

}  // namespace

void prepare_context(const CommanderClient& client, ::grpc::ClientContext& context, CallShape shape,
                     std::optional<Deadline> deadline) {
  if (shape == CallShape::Untimed) return;
  Deadline now = Clock::now();
  std::optional<Deadline> bound = shape == CallShape::Unary ? client.unary_deadline(deadline, now)
                                  : deadline                ? deadline
                                                            : deadline_after(client.request_timeout_seconds(), now);
  if (!bound) return;  // no practical limit: the context keeps its infinite deadline
  if (*bound <= now) {
    // Already passed (a timeout of 0 among others). The library rounds deadlines up to the next
    // millisecond, so "now" could still let a quick call through; the infinite past never does.
    context.set_deadline(gpr_inf_past(GPR_CLOCK_MONOTONIC));
    return;
  }
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*bound - now);
  // The library's own clock arithmetic saturates instead of overflowing.
  gpr_timespec at = gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_nanos(left.count(), GPR_TIMESPAN));
  context.set_deadline(at);
}

Status status_from_grpc(const ::grpc::Status& status, const ::grpc::ClientContext& context, CallShape shape) {
  if (auto number = missing_grpc_status(status)) {
    return Status{status_code_from_number(static_cast<int64_t>(status.error_code())),
                  "grpc-status header missing, mapped from HTTP status code " + *number,
                  {}};
  }
  if (status.error_code() == ::grpc::StatusCode::RESOURCE_EXHAUSTED) {
    if (auto numbers = size_limit_numbers(status.error_message())) {
      return Status{StatusCode::OutOfRange,
                    "Error, decoded message length too large: found " + numbers->first +
                        " bytes, the limit is: " + numbers->second + " bytes",
                    {}};
    }
  }
  if (shape != CallShape::ServerStream) {
    gpr_timespec deadline = context.raw_deadline();
    if (status.error_code() == ::grpc::StatusCode::DEADLINE_EXCEEDED &&
        gpr_time_cmp(deadline, gpr_now(deadline.clock_type)) <= 0) {
      return Status{StatusCode::Cancelled, "Timeout expired", {}};
    }
    if (status.error_code() == ::grpc::StatusCode::UNIMPLEMENTED && status.error_message() == kNoUnaryMessage) {
      return Status{StatusCode::Internal, "Missing response message.", {}};
    }
  }
  Status out{status_code_from_number(static_cast<int64_t>(status.error_code())), status.error_message(), {}};
  if (status.ok()) return out;
  for (const auto& [name, value] : context.GetServerTrailingMetadata()) {
    out.metadata.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  return out;
}

}  // namespace morvane::jobs
