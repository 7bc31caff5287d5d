// Text forms of a followed job's outcome and of a failed cancellation.
#include "jobs/job_errors.h"

namespace morvane::jobs {
namespace {

const char* code_name(JobErrorCode code) {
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

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string outcome_error_text(const JobOutcomeError& error) {
  return std::visit(
      Overloaded{
          [](const JobOutcomeError::Failed& f) {
            return "job failed: " + f.message + " (" + code_name(f.code) + ")";
          },
          [](const JobOutcomeError::Cancelled&) { return std::string("job cancelled"); },
          [](const JobOutcomeError::Rejected& r) { return "job rejected: " + r.reason; },
          [](const JobOutcomeError::ServerTimeout&) { return std::string("job hit server timeout"); },
          [](const JobOutcomeError::HeartbeatFailure&) { return std::string("internal server error"); },
          [](const JobOutcomeError::EmptyOutcome&) { return std::string("empty outcome"); },
      },
      error.v);
}

std::string cancel_error_text(const CancelJobError& error) {
  return std::visit(Overloaded{
                        [](const CancelJobError::Transport& t) { return "transport error: " + status_text(t.status); },
                        [](const CancelJobError::Failed& f) { return "failed to cancel job: " + f.message; },
                        [](const CancelJobError::UnexpectedStatus& u) {
                          return "unexpected cancel status: " + u.message;
                        },
                    },
                    error.v);
}

}  // namespace morvane::jobs
