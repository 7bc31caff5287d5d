// The one map from the core's typed failures to Python exceptions: one overload per failure type.
#pragma once

#include "api/error.h"
#include "client/client.h"
#include "client/job_listing.h"
#include "client/query.h"
#include "client/shared_runtime.h"
#include "client/table_jobs.h"
#include "config/config.h"
#include "jobs/job_errors.h"
#include "jobs/job_service.h"
#include "python/error.h"

namespace morvane::py {

// ValueError with the error's displayed text ("Profile 'x' not found", "No API key found", ...).
Error to_exception(const config::ConfigError& error);
// The HTTP exception of the error body's kind; MorvaneError for a request that could not be built
// or sent.
Error to_exception(api::ApiRequestError error);

// The fork guard's refusal and the runtime's creation failure reach Python as the panic exception
// with the failure's message (thrown, like every panic of the binding layer).
[[noreturn]] void panic_for(const client::RuntimeFailure& failure);

// The fork guard, then the shared runtime; a failure panics.
Runtime& shared_runtime_or_panic();

// MorvaneError with the failure's display text ("transport error", ...).
Error to_exception(const jobs::ConnectError& error);

// MorvaneError with the failed call's status text, or the answer's failure text ("job not found:
// <id>", "job context error for <id>: <message>", ...).
Error to_exception(const jobs::JobCallError& error);
// MorvaneError with the cancellation's text ("transport error: ...", "failed to cancel job: ...",
// "unexpected cancel status: ...").
Error to_exception(const jobs::CancelJobError& error);
// A page of a job listing: the fork guard's refusal panics; a failed call as above.
Error to_exception(const client::JobListFailure& failure);

// The exception of the construction step that failed; a runtime failure panics.
Error to_exception(const client::BuildFailure& failure);

// A table job method's failure: ValueError for a refused option, MorvaneJobError for a failed
// submission or wait, the table-plan status errors with their states, the catalog read's HTTP
// exception; the fork guard's refusal panics.
Error to_exception(client::TableJobFailure failure);
// A failed query: ValueError for a bad option, MorvaneQueryError or MorvaneError with the text;
// a Flight channel without TLS set-up panics.
Error to_exception(client::QueryFailure failure);

// A listing whose server answered a pagination token with the same token.
Error repeated_token_exception();

}  // namespace morvane::py
