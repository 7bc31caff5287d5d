// The one failure of the client core's operations: what went wrong, a message, and what the
// caller may need beyond the text. Each road's own typed error becomes a Failure here, once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "api/error.h"
#include "client/shared_runtime.h"
#include "config/config.h"
#include "jobs/commander.h"
#include "jobs/job_errors.h"
#include "jobs/job_service.h"
#include "jobs/state_records.h"
#include "util/expected.h"
#include "util/pager.h"

namespace morvane::client {

struct Failure {
  enum class Code : uint8_t {
    InvalidArgument,  // a value the caller gave is refused, before anything was sent
    InvalidType,      // a value has a shape the operation cannot take (result batches of two schemas)
    JobFailed,        // a job could not be prepared, submitted or followed, or ended badly
    QueryFailed,      // a query's job, its events, its deadline or its result fetch failed
    Http,             // a REST request failed; `detail` holds the ApiRequestError
    Service,          // the service or a channel to it failed a call or gave an unusable answer
    Internal,         // a broken invariant of this process (a fork, a TLS set-up that cannot be made)
    Interrupted,      // the caller's interrupt check stopped the operation
  };
  // What a failure carries beyond its text: the REST error, or the plan state a table job ended in.
  using Detail = std::variant<std::monostate, api::ApiRequestError, jobs::TableCreatePlanState,
                              jobs::TableCreatePlanApplyState>;

  Code code = Code::Internal;
  std::string message;
  Detail detail;
};

template <class T>
using Outcome = Expected<T, Failure>;

inline Failure failure(Failure::Code code, std::string message, Failure::Detail detail = {}) {
  return Failure{code, std::move(message), std::move(detail)};
}

// ---- each road's error, once ----
// InvalidArgument with the displayed text ("Profile 'x' not found", "No API key found", ...);
// Interrupted when the interrupt check stopped the reading of the profiles file.
Failure to_failure(const config::ConfigError& error);
// Internal: the fork guard's refusal, the runtime that could not be made.
Failure to_failure(const RuntimeFailure& error);
// Service with the display text ("transport error", ...).
Failure to_failure(const jobs::ConnectError& error);
// Http, the error as detail.
Failure to_failure(api::ApiRequestError error);
// Service with the call's status text or the answer's failure text.
Failure to_failure(const jobs::JobCallError& error);
// Service with the cancellation's text.
Failure to_failure(const jobs::CancelJobError& error);

// A road's result as the core's.
template <class T, class E>
Outcome<T> lift(Expected<T, E> result) {
  if (!result) return to_failure(std::move(result).error());
  return std::move(*result);
}

// A pager's page fetch whose failures become Failures.
template <class Item, class E>
auto lift_fetch(std::function<Expected<Page<Item>, E>(std::optional<std::string>, std::optional<uint64_t>)> fetch) {
  return [fetch = std::move(fetch)](std::optional<std::string> token,
                                    std::optional<uint64_t> count) -> Outcome<Page<Item>> {
    return lift(fetch(std::move(token), count));
  };
}

}  // namespace morvane::client
