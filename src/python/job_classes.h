// Job classes of the schema module.
#pragma once

#include <vector>

#include "jobs/job_records.h"
#include "python/classes.h"

namespace morvane::py {

Result<Object> job_to_python(jobs::Job job);
Result<Object> job_context_to_python(jobs::JobContext ctx);
Result<Object> job_log_events_to_python(const std::vector<jobs::JobLogEvent>& events);

}  // namespace morvane::py
