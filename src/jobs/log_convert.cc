// Conversions of the log family.
#include "jobs/log_convert.h"
#include "jobs/stub.h"

namespace morvane::jobs {

Expected<JobLogEvent, std::string> to_job_log_event(const v2::RuntimeLogEvent& event) {
  // The user-log check comes first, so an event of another type fails with this message even when
  // its stream and level are also invalid.
  if (static_cast<int32_t>(event.type()) != v2::LOG_TYPE_USER) return unexpected(std::string("not a user log"));
  JobLogEvent out;
  const int32_t stream = event.output_stream();
  if (stream == v2::OUTPUT_STREAM_STDOUT) {
    out.stream = JobLogStream::Stdout;
  } else if (stream == v2::OUTPUT_STREAM_STDERR) {
    out.stream = JobLogStream::Stderr;
  } else if (stream == v2::OUTPUT_STREAM_UNSPECIFIED) {
    return unexpected(std::string("invalid OutputStream: UNSPECIFIED"));
  } else {
    // Any other code, negative ones included, is reported in signed decimal after the prefix.
    return unexpected("invalid OutputStream: " + std::to_string(stream));
  }
  const int32_t level = event.level();
  if (level == v2::LOG_LEVEL_UNSPECIFIED) return unexpected(std::string("invalid LogLevel: UNSPECIFIED"));
  // Codes outside the ERROR..TRACE range, negative ones included, fail here, so the cast below
  // sees only that range.
  if (level < v2::LOG_LEVEL_ERROR || level > v2::LOG_LEVEL_TRACE) {
    return unexpected("invalid LogLevel: " + std::to_string(level));
  }
  // A protocol level code n becomes JobLogLevel value n - 1.
  out.level = static_cast<JobLogLevel>(level - 1);
  out.message = event.msg();
  return out;
}

std::vector<JobLogEvent> collect_user_logs(const google::protobuf::RepeatedPtrField<v2::RunnerEvent>& events) {
  std::vector<JobLogEvent> out;
  for (const v2::RunnerEvent& event : events) {
    if (event.event_case() != v2::RunnerEvent::kRuntimeUserLog) continue;
    auto line = to_job_log_event(event.runtime_user_log());
    // A failed conversion drops its line and discards its error text.
    if (line) out.push_back(std::move(*line));
  }
  return out;
}

std::vector<JobLogEvent> to_job_logs(const v2::GetLogsResponse& response) {
  return collect_user_logs(response.events());
}

}  // namespace morvane::jobs
