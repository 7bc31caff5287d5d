// Typed failures of the core turned into deferred Python exceptions.
#include "python/failures.h"

#include "python/exceptions.h"

namespace morvane::py {

Error to_exception(const config::ConfigError& error) { return Error::value_error(error.display()); }

Error to_exception(api::ApiRequestError error) { return api_error_to_exception(std::move(error)); }

Error repeated_token_exception() { return morvane_error_from_str("pagination token repeated"); }

}  // namespace morvane::py
