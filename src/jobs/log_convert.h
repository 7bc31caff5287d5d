// The log family: the user log lines of a job, from the runner events that carry them.
#pragma once

#include <string>
#include <vector>

#include "jobs/job_records.h"
#include "jobs/protocol_decl.h"
#include "util/expected.h"

namespace morvane::jobs {

// One user log line. Failures, checked in this order (the first decides): "not a user log",
// "invalid OutputStream: UNSPECIFIED" / "invalid OutputStream: <code>", "invalid LogLevel:
// UNSPECIFIED" / "invalid LogLevel: <code>" (codes as signed decimals). The binding layer raises
// them as ValueError where it raises them at all.
Expected<JobLogEvent, std::string> to_job_log_event(const v2::RuntimeLogEvent& event);

// The user log lines among `events`, in order: only RuntimeUserLog members that convert; every
// other event, and every line that fails to convert, is dropped without a report.
std::vector<JobLogEvent> collect_user_logs(const google::protobuf::RepeatedPtrField<v2::RunnerEvent>& events);

// The answer to GetLogs: its user log lines.
std::vector<JobLogEvent> to_job_logs(const v2::GetLogsResponse& response);

}  // namespace morvane::jobs
