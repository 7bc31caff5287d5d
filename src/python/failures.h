// The one map from the core's failures to Python exceptions.
#pragma once

#include "client/failure.h"
#include "python/error.h"

namespace morvane::py {

// ValueError (InvalidArgument), TypeError (InvalidType), MorvaneJobError or the table-plan status
// error with its state (JobFailed), MorvaneQueryError (QueryFailed), the HTTP exception of the
// REST error (Http), MorvaneError (Service), the pending signal's exception (Interrupted); an
// Internal failure panics (thrown, like every panic of the binding layer).
Error to_exception(client::Failure failure);

}  // namespace morvane::py
