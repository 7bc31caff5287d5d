// Why a followed job did not succeed and why a cancellation failed, with their text forms.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "jobs/call_status.h"

namespace morvane::jobs {

// JobFailure.error_code; the job wait maps unknown codes to Unspecified.
enum class JobErrorCode : int32_t { Unspecified = 0, RuntimeTaskUserError = 1, RuntimeInternalError = 2 };

struct JobOutcomeError {
  struct Failed {
    std::string message;
    JobErrorCode code = JobErrorCode::Unspecified;
  };
  struct Cancelled {};
  struct Rejected {
    std::string reason;
  };
  struct ServerTimeout {};
  struct HeartbeatFailure {};
  struct EmptyOutcome {};  // a completion event without an outcome
  std::variant<Failed, Cancelled, Rejected, ServerTimeout, HeartbeatFailure, EmptyOutcome> v;
};

// "job failed: <message> (<code name>)", "job cancelled", "job rejected: <reason>",
// "job hit server timeout", "internal server error", "empty outcome". Never fails.
std::string outcome_error_text(const JobOutcomeError& error);

struct CancelJobError {
  struct Transport {
    Status status;  // the failed CancelJob call
  };
  struct Failed {
    std::string message;  // the service's message
  };
  struct UnexpectedStatus {
    std::string message;  // the service's message; CancelJobResponse.status was neither 1 nor 2
  };
  std::variant<Transport, Failed, UnexpectedStatus> v;
};

// "transport error: <status text>", "failed to cancel job: <message>",
// "unexpected cancel status: <message>" (the service's text, not the status number). Never fails.
std::string cancel_error_text(const CancelJobError& error);

}  // namespace morvane::jobs
