// Typed failures of the core turned into deferred Python exceptions.
#include "python/failures.h"

#include <type_traits>
#include <variant>

#include "python/exceptions.h"
#include "python/signals.h"

namespace morvane::py {

Error to_exception(const config::ConfigError& error) { return Error::value_error(error.display()); }

Error to_exception(api::ApiRequestError error) { return api_error_to_exception(std::move(error)); }

Error to_exception(const jobs::ConnectError& error) { return morvane_error_from_str(error.display()); }

Error to_exception(const jobs::JobCallError& error) { return morvane_error_from_string(error.text()); }

Error to_exception(const jobs::CancelJobError& error) { return morvane_error_from_string(jobs::cancel_error_text(error)); }

namespace {

// A failure of one of several kinds: a runtime failure panics, any other becomes its exception.
template <class Failure>
Error exception_or_panic(const Failure& failure) {
  return std::visit(
      [](const auto& f) -> Error {
        if constexpr (std::is_same_v<std::decay_t<decltype(f)>, client::RuntimeFailure>) {
          panic_for(f);
        } else {
          return to_exception(f);
        }
      },
      failure);
}

}  // namespace

Error to_exception(const client::JobListFailure& failure) { return exception_or_panic(failure); }

Error to_exception(const client::BuildFailure& failure) { return exception_or_panic(failure); }

Error to_exception(client::TableJobFailure failure) {
  return std::visit(
      [](auto&& f) -> Error {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, client::InvalidOption>) {
          return Error::value_error(std::move(f.message));
        } else if constexpr (std::is_same_v<F, client::RuntimeFailure>) {
          panic_for(f);
        } else if constexpr (std::is_same_v<F, jobs::TableJobError>) {
          return job_error_from_string(std::move(f.message));
        } else if constexpr (std::is_same_v<F, jobs::PlanApplyFailure>) {
          return table_create_plan_apply_status_error(std::move(f.message), std::move(f.state));
        } else if constexpr (std::is_same_v<F, client::PlanStatusFailure>) {
          return table_create_plan_status_error(std::move(f.message), std::move(f.state));
        } else {
          return to_exception(std::move(f));
        }
      },
      std::move(failure));
}

void panic_for(const client::RuntimeFailure& failure) { panic(client::failure_message(failure)); }

Runtime& shared_runtime_or_panic() {
  auto runtime = client::require_same_process();
  if (!runtime) panic_for(runtime.error());
  return **runtime;
}

Error to_exception(client::QueryFailure failure) {
  switch (failure.kind) {
    case client::QueryFailure::Kind::ValueError:
      return Error::value_error(std::move(failure.message));
    case client::QueryFailure::Kind::QueryError:
      return query_error_from_string(std::move(failure.message));
    case client::QueryFailure::Kind::MorvaneError:
      return morvane_error_from_string(std::move(failure.message));
    case client::QueryFailure::Kind::Interrupted:
      return signal_exception();
    case client::QueryFailure::Kind::BrokenInvariant:
      break;
  }
  panic(std::move(failure.message));
}

Error repeated_token_exception() { return morvane_error_from_str("pagination token repeated"); }

}  // namespace morvane::py
