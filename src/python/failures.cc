// The core's failures turned into deferred Python exceptions.
#include "python/failures.h"

#include <utility>
#include <variant>

#include "python/exceptions.h"
#include "python/signals.h"

namespace morvane::py {

// Dispatch is on the code alone; only JobFailed and Http also look inside the detail variant.
Error to_exception(client::Failure failure) {
  using Code = client::Failure::Code;
  switch (failure.code) {
    case Code::InvalidArgument:
      return Error::value_error(std::move(failure.message));
    case Code::InvalidType:
      return Error::type_error(std::move(failure.message));
    case Code::JobFailed:
      // The detail picks the class: a table-create plan state or a plan-apply state gives the
      // status error carrying that state. Any other detail falls through to the plain job error.
      if (auto* plan = std::get_if<jobs::TableCreatePlanState>(&failure.detail)) {
        return table_create_plan_status_error(std::move(failure.message), std::move(*plan));
      }
      if (auto* applied = std::get_if<jobs::TableCreatePlanApplyState>(&failure.detail)) {
        return table_create_plan_apply_status_error(std::move(failure.message), std::move(*applied));
      }
      return job_error_from_string(std::move(failure.message));
    case Code::QueryFailed:
      return query_error_from_string(std::move(failure.message));
    case Code::Http:
      // An Http failure whose detail is not an ApiRequestError has nothing to build an HTTP
      // exception from, so it breaks out and panics like Internal.
      if (auto* error = std::get_if<api::ApiRequestError>(&failure.detail)) {
        return api_error_to_exception(std::move(*error));
      }
      break;
    case Code::Service:
      return morvane_error_from_string(std::move(failure.message));
    case Code::Interrupted:
      return signal_exception();
    case Code::Internal:
      break;
  }
  // Reached by Internal and by detail-less Http failures; the failure's message becomes the panic
  // text.
  panic(std::move(failure.message));
}

}  // namespace morvane::py
