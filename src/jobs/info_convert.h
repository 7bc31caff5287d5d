// The account-information family: the GetMorvaneInfo answer as an InfoState record.
#pragma once

#include "jobs/job_records.h"
#include "jobs/protocol_decl.h"

namespace morvane::jobs {

// Never fails: the client version text, each runner's host name (its public key dropped), and
// the organization and user records when present. `user` and `server_version` are dropped.
InfoState to_info_state(const v2::GetMorvaneInfoResponse& response);

}  // namespace morvane::jobs
