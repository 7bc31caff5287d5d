// Conversions of the job methods' arguments into plain core values.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jobs/job_records.h"
#include "python/error.h"

namespace morvane::py {

// A str; a Job object's id. TypeError "expected str or Job".
Result<std::string> extract_job_id(PyObject* obj);
// A str as a one-element list; a sequence of str; a sequence of Job objects as their ids.
// TypeError "expected str, list[str], or list[Job]".
Result<std::vector<std::string>> extract_job_ids(PyObject* obj);
// As extract_job_ids, but a Job object stands for its user.
Result<std::vector<std::string>> extract_job_users(PyObject* obj);
// None: no filter. A member, a name (parse_job_kind), or a sequence of members or of names.
// ValueError with the parse failure; TypeError "expected str, JobKind, list[str], or list[JobKind]".
Result<std::optional<std::vector<jobs::JobKind>>> extract_job_kind_filter(PyObject* obj);
// The twin for JobState, with "expected str, JobState, list[str], or list[JobState]".
Result<std::optional<std::vector<jobs::JobState>>> extract_job_state_filter(PyObject* obj);
// A datetime.datetime whose tzinfo equals datetime.timezone.utc, as seconds and nanoseconds since
// the epoch. The class layer's TypeError for another type; TypeError "expected a datetime with
// non-None tzinfo"; ValueError "expected datetime.timezone.utc".
Result<jobs::DateTime> extract_utc_datetime(PyObject* obj);

// The converted arguments of Client.get_jobs.
struct JobListArgs {
  jobs::JobListFilter filter;
  std::optional<uint64_t> limit;
};

// Converts the keyword arguments of get_jobs (each null when not given) in the documented order;
// the first failure is returned, a TypeError prefixed with its argument's name.
Result<JobListArgs> convert_get_jobs_args(PyObject* all_users, PyObject* filter_by_ids, PyObject* filter_by_users,
                                          PyObject* filter_by_kinds, PyObject* filter_by_statuses,
                                          PyObject* filter_by_created_after, PyObject* filter_by_created_before,
                                          PyObject* limit);

}  // namespace morvane::py
