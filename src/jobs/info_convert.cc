// Conversion of the account information.
#include "jobs/info_convert.h"

#include "jobs/job_convert.h"
#include "jobs/stub.h"

namespace morvane::jobs {

InfoState to_info_state(const v2::GetMorvaneInfoResponse& response) {
  InfoState info;
  info.client_version = response.client_version();
  info.runners.reserve(static_cast<size_t>(response.runners_size()));
  // Only each runner's host name is kept.
  for (const v2::RunnerNodeInfo& runner : response.runners()) info.runners.push_back({runner.hostname()});
  // When the organization is absent, `info.organization` keeps its default; the two secret keys
  // are filled only when the message marks them present.
  if (response.has_organization_info()) {
    const v2::OrganizationInfo& org = response.organization_info();
    info.organization = OrganizationInfo{
        org.id(), org.name(), org.slug(),
        optional_text(org.has_default_parameter_secret_key(), org.default_parameter_secret_key()),
        optional_text(org.has_default_parameter_secret_public_key(), org.default_parameter_secret_public_key())};
  }
  // The user record is filled only when present; otherwise it keeps its default.
  if (response.has_user_info()) {
    const v2::UserInfo& user = response.user_info();
    info.user = UserInfo{user.id(), user.username(), user.first_name(), user.last_name()};
  }
  return info;
}

}  // namespace morvane::jobs
