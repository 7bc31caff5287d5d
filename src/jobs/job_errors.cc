// Text forms of job outcomes and cancellation failures.
#include "jobs/job_errors.h"

namespace morvane::jobs {

namespace {

// Maps each code to its enumerator's name; Unspecified and any value cast outside the three
// enumerators fall through to the shared "Unspecified" return.
const char* error_code_name(JobErrorCode code) {
  switch (code) {
    case JobErrorCode::RuntimeTaskUserError:
      return "RuntimeTaskUserError";
    case JobErrorCode::RuntimeInternalError:
      return "RuntimeInternalError";
    case JobErrorCode::Unspecified:
      break;
  }
  return "Unspecified";
}

// Merges the lambdas given to it into one callable, so std::visit picks, for each variant
// alternative, the lambda that takes that alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

// One lambda per alternative; for example Failed{"boom", RuntimeInternalError} gives "job failed:
// boom (RuntimeInternalError)", and the alternatives without fields give fixed texts.
std::string outcome_error_text(const JobOutcomeError& error) {
  using E = JobOutcomeError;
  return std::visit(
      Overloaded{
          [](const E::Failed& f) { return "job failed: " + f.message + " (" + error_code_name(f.code) + ")"; },
          [](const E::Cancelled&) { return std::string("job cancelled"); },
          [](const E::Rejected& r) { return "job rejected: " + r.reason; },
          [](const E::ServerTimeout&) { return std::string("job hit server timeout"); },
          [](const E::HeartbeatFailure&) { return std::string("internal server error"); },
          [](const E::EmptyOutcome&) { return std::string("empty outcome"); },
      },
      error.v);
}

// Only the Transport case formats a Status; the other two carry the service's message as it came.
std::string cancel_error_text(const CancelJobError& error) {
  using E = CancelJobError;
  return std::visit(Overloaded{
                        [](const E::Transport& t) { return "transport error: " + status_text(t.status); },
                        [](const E::Failed& f) { return "failed to cancel job: " + f.message; },
                        [](const E::UnexpectedStatus& u) { return "unexpected cancel status: " + u.message; },
                    },
                    error.v);
}

}  // namespace morvane::jobs
