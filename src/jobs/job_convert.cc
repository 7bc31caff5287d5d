// Conversions of the job family between protocol messages and records.
#include "jobs/job_convert.h"
#include "jobs/stub.h"


#include "common/datetime_text.h"
#include "util/ascii.h"

namespace morvane::jobs {

namespace {


// The days a DateTime may hold (years -262144 to 262143), as for the catalog's instants.
const int64_t kMinDay = common::days_from_civil(-262144, 1, 1);
// These bounds are compared with the day that datetime_from_timestamp derives by floor division of
// the seconds by 86400.
const int64_t kMaxDay = common::days_from_civil(262143, 12, 31);

template <class E>
struct Alias {
  std::string_view name;
  E value;
};

// Each key must already be in normalize_name's form: lower case, with hyphens for underscores. For
// example, "Code_Snapshot_Run" becomes "code-snapshot-run" and maps to Run, and "unknown" reads as
// Unspecified.
constexpr Alias<JobKind> kKindAliases[] = {
    {"unspecified", JobKind::Unspecified},
    {"unknown", JobKind::Unspecified},
    {"run", JobKind::Run},
    {"codesnapshotrun", JobKind::Run},
    {"code-snapshot-run", JobKind::Run},
    {"query", JobKind::Query},
    {"import-plan-create", JobKind::ImportPlanCreate},
    {"importplancreate", JobKind::ImportPlanCreate},
    {"import-plan-apply", JobKind::ImportPlanApply},
    {"importplanapply", JobKind::ImportPlanApply},
    {"table-plan-create", JobKind::TablePlanCreate},
    {"tableplancreate", JobKind::TablePlanCreate},
    {"table-plan-create-apply", JobKind::TablePlanCreateApply},
    {"tableplancreateapply", JobKind::TablePlanCreateApply},
    {"table-import", JobKind::TableImport},
    {"tableimport", JobKind::TableImport},
    {"table-data-import", JobKind::TableImport},
};

// Spaces survive normalization, so "Not Started" matches only through the spelled-out "not
// started" key, while "NOT_STARTED" becomes "not-started".
constexpr Alias<JobState> kStateAliases[] = {
    {"unspecified", JobState::Unspecified}, {"not-started", JobState::NotStarted},
    {"not started", JobState::NotStarted},  {"running", JobState::Running},
    {"complete", JobState::Complete},       {"abort", JobState::Abort},
    {"fail", JobState::Fail},               {"other", JobState::Other},
};

// Only ASCII letters are lowered and '_' becomes '-'; every other character, including spaces, is
// kept as it is.
std::string normalize_name(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = c == '_' ? '-' : ascii::to_lower(c);
  }
  return out;
}

template <class E, size_t N>
Expected<E, std::string> parse_name(std::string_view text, const Alias<E> (&aliases)[N], const char* what) {
  const std::string key = normalize_name(text);
  for (const auto& alias : aliases) {
    // A linear scan where the first alias equal to the normalized key wins.
    if (alias.name == key) return alias.value;
  }
  // The message echoes the caller's text, not its normalized form. For example, "Foo_Bar" gives
  // "invalid job kind: Foo_Bar".
  return unexpected(std::string("invalid job ") + what + ": " + std::string(text));
}

google::protobuf::Timestamp to_timestamp(const DateTime& t) {
  google::protobuf::Timestamp out;
  out.set_seconds(t.seconds);
  out.set_nanos(static_cast<int32_t>(t.nanos));
  return out;
}

}  // namespace

std::optional<DateTime> datetime_from_timestamp(int64_t seconds, int32_t nanos) {
  // Casting a negative nanos value to unsigned makes it huge, so the check below rejects it. For
  // example, -1 becomes 4294967295, which is at least 2e9, so the result is nullopt.
  const uint32_t unsigned_nanos = static_cast<uint32_t>(nanos);
  // Division truncates toward zero, so a negative remainder is shifted into 0 to 86399 with the
  // day stepped back. For example, seconds -1 gives day 0 and remainder -1, which becomes day -1
  // at second 86399.
  int64_t day = seconds / 86400;
  int64_t second_of_day = seconds % 86400;
  if (second_of_day < 0) {
    second_of_day += 86400;
    day -= 1;
  }
  if (unsigned_nanos >= 2'000'000'000u) return std::nullopt;
  // Nanos from 1e9 up to 2e9 are accepted only in the last second of a minute. For example,
  // seconds 59 with nanos 1.5e9 passes, but seconds 58 with the same nanos is rejected.
  if (unsigned_nanos >= 1'000'000'000u && second_of_day % 60 != 59) return std::nullopt;
  if (day < kMinDay || day > kMaxDay) return std::nullopt;
  // The seconds are kept as given; the day was only used for the checks above.
  return DateTime{seconds, unsigned_nanos};
}

std::optional<DateTime> datetime_from_timestamp(const google::protobuf::Timestamp& timestamp) {
  return datetime_from_timestamp(timestamp.seconds(), timestamp.nanos());
}

JobState job_state_from_code(int32_t code) {
  // Every code from 0 through Other's value is cast directly to a state; anything outside that
  // range, including negatives, reads as Unspecified.
  return code >= 0 && code <= static_cast<int32_t>(JobState::Other) ? static_cast<JobState>(code)
                                                                       : JobState::Unspecified;
}

JobKind job_kind_from_code(int32_t code) {
  return code >= 0 && code <= static_cast<int32_t>(JobKind::TableImport) ? static_cast<JobKind>(code)
                                                                           : JobKind::Unspecified;
}

Job to_job(const v2::JobInfo& info) {
  Job job;
  job.id = info.id();
  job.human_readable_status = info.human_readable_status();
  job.user = info.user();
  job.runner = info.runner();
  // An absent timestamp leaves the field unset. A present one that is out of range also ends up
  // nullopt, since datetime_from_timestamp returns an optional.
  if (info.has_created_at()) job.created_at = datetime_from_timestamp(info.created_at());
  if (info.has_started_at()) job.started_at = datetime_from_timestamp(info.started_at());
  if (info.has_finished_at()) job.finished_at = datetime_from_timestamp(info.finished_at());
  job.status = job_state_from_code(info.status());
  job.kind = job_kind_from_code(info.kind_type());
  return job;
}

std::vector<Job> collect_jobs(const google::protobuf::RepeatedPtrField<v2::JobInfo>& infos) {
  std::vector<Job> jobs;
  jobs.reserve(static_cast<size_t>(infos.size()));
  for (const v2::JobInfo& info : infos) jobs.push_back(to_job(info));
  return jobs;
}

JobsPage to_jobs_page(const v2::GetJobsResponse& response) {
  JobsPage page{collect_jobs(response.jobs()), std::nullopt};
  // An empty pagination token means there is no further page, so `next_token` stays nullopt.
  if (!response.pagination_token().empty()) page.next_token = response.pagination_token();
  return page;
}

Expected<Job, std::string> first_job(const v2::GetJobsResponse& response, std::string_view job_id) {
  // Only the first listed job is converted; the error names the requested id, not anything in the
  // answer.
  if (response.jobs().empty()) return unexpected("job not found: " + std::string(job_id));
  return to_job(response.jobs(0));
}

Expected<JobKind, std::string> parse_job_kind(std::string_view text) { return parse_name(text, kKindAliases, "kind"); }

Expected<JobState, std::string> parse_job_state(std::string_view text) {
  return parse_name(text, kStateAliases, "state");
}

v2::GetJobsRequest get_job_request(std::string_view job_id) {
  v2::GetJobsRequest request;
  request.add_filter_by_ids(std::string(job_id));
  // With all_users set, a job is found by its id whatever user owns it.
  request.set_all_users(true);
  return request;
}

v2::GetJobsRequest get_jobs_request(const JobListFilter& filter, std::string_view pagination_token,
                                       int32_t page_size) {
  v2::GetJobsRequest request;
  for (const std::string& id : filter.ids) request.add_filter_by_ids(id);
  request.set_all_users(filter.all_users);
  for (const std::string& user : filter.users) request.add_filter_by_users(user);
  if (filter.created_after) *request.mutable_filter_by_created_after() = to_timestamp(*filter.created_after);
  if (filter.created_before) *request.mutable_filter_by_created_before() = to_timestamp(*filter.created_before);
  for (JobKind kind : filter.kinds) request.add_filter_by_kinds(static_cast<int32_t>(kind));
  for (JobState state : filter.states) request.add_filter_by_statuses(static_cast<int32_t>(state));
  request.set_limit(page_size);
  // The token is sent even when empty, as it is for the first page.
  request.set_pagination_token(std::string(pagination_token));
  return request;
}

}  // namespace morvane::jobs
