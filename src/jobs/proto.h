// The generated protocol messages of the job service, under the short namespace `jobs::proto`.
// Only sources of src/jobs include this header; the rest of the code sees plain records.
#pragma once

#include "mrvn_proto/commander/service/v2/messages.pb.h"
#include "mrvn_proto/commander/service/v2/runner_event.pb.h"

namespace morvane::jobs {
namespace proto = ::mrvn_proto::commander::service::v2;
}  // namespace morvane::jobs
