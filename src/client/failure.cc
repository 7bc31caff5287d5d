// The roads' typed errors as the core's Failure.
#include "client/failure.h"

namespace morvane::client {

using Code = Failure::Code;

// An interrupted read becomes Interrupted rather than InvalidArgument, so a caller can tell a stop
// from a refused profile.
Failure to_failure(const config::ConfigError& error) {
  if (error.interrupted()) return failure(Code::Interrupted, "interrupted");
  return failure(Code::InvalidArgument, error.display());
}

Failure to_failure(const RuntimeFailure& error) { return failure(Code::Internal, failure_message(error)); }

Failure to_failure(const jobs::ConnectError& error) {
  return failure(Code::Service, std::string(error.display()));
}

// The message stays empty; the whole ApiRequestError is kept as the detail for the caller to read.
Failure to_failure(api::ApiRequestError error) { return failure(Code::Http, std::string(), std::move(error)); }

Failure to_failure(const jobs::JobCallError& error) { return failure(Code::Service, error.text()); }

Failure to_failure(const jobs::CancelJobError& error) {
  return failure(Code::Service, jobs::cancel_error_text(error));
}

}  // namespace morvane::client
