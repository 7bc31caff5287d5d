// The job family: JobInfo to Job, job listings and lookups, kind and state names, and the
// GetJobs request of a listing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/job_records.h"
#include "jobs/protocol_decl.h"
#include "util/expected.h"

namespace morvane::jobs {

// A proto3 optional text as a record's optional text: none when absent, else the text (an empty
// one included). Shared by the conversion files.
inline std::optional<std::string> optional_text(bool present, const std::string& text) {
  if (!present) return std::nullopt;
  return text;
}

// A protocol Timestamp as a UTC date-time, or none: nanos are read as unsigned 32 bits; 2e9 or
// more is no time, 1e9 or more is a leap second and only allowed on the 59th second of a minute;
// a day beyond what DateTime holds (years -262144 to 262143) is no time.
std::optional<DateTime> datetime_from_timestamp(int64_t seconds, int32_t nanos);
std::optional<DateTime> datetime_from_timestamp(const google::protobuf::Timestamp& timestamp);

// Codes outside the enums' ranges (negative ones included) become Unspecified.
JobState job_state_from_code(int32_t code);
JobKind job_kind_from_code(int32_t code);

// One listed job; never fails. The text `kind` of JobInfo is dropped.
Job to_job(const v2::JobInfo& info);
// Every job of a page, in order.
std::vector<Job> collect_jobs(const google::protobuf::RepeatedPtrField<v2::JobInfo>& infos);

// One page of a job listing: its jobs and the next page's token (none when the answer's is empty).
struct JobsPage {
  std::vector<Job> jobs;
  std::optional<std::string> next_token;
};
JobsPage to_jobs_page(const v2::GetJobsResponse& response);

// The answer to a lookup by id: its first job, or "job not found: <job_id>" when it has none.
Expected<Job, std::string> first_job(const v2::GetJobsResponse& response, std::string_view job_id);

// The request of a lookup by id: that id as the only filter, across all users.
v2::GetJobsRequest get_job_request(std::string_view job_id);
// The request of one page of a listing; `page_size` 0 leaves the size to the service.
v2::GetJobsRequest get_jobs_request(const JobListFilter& filter, std::string_view pagination_token,
                                       int32_t page_size);

}  // namespace morvane::jobs
