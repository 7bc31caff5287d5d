// Client methods of the job service: get_job, get_jobs, cancel_job, get_job_logs, the job
// contexts and info. Each converts its arguments, passes the fork guard, calls the core and turns
// the result or the failure into Python objects.
#include <unistd.h>

#include "jobs/job_service.h"
#include "jobs/job_wait.h"
#include "python/job_args.h"
#include "python/job_classes.h"
#include "python/method_frame.h"
#include "python/runtime.h"
#include "python/state_classes.h"

namespace morvane::py {
namespace {

using Args = PyObject* const*;

Error job_failure(const jobs::JobCallError& error) { return morvane_error_from_string(error.text()); }

template <class T, class F>
Result<Object> job_result(jobs::JobResult<T> result, F convert) {
  if (!result) return job_failure(result.error());
  return convert(std::move(*result));
}

Result<Object> get_job(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kw) {
  static const Param p[] = {{"job_id", true, false, true}};
  static const Signature sig = make_signature("Client.get_job", p);
  PyObject* a[1];
  MORVANE_ASSIGN_OR_RETURN(client, enter(self, sig, args, nargs, kw, a));
  MORVANE_ASSIGN_OR_RETURN(job_id, required_arg(a[0], "job_id", extract_text));
  require_same_process();
  return job_result(jobs::get_job(*client->commander, job_id, client->client_timeout), job_to_python);
}

Result<Object> get_jobs(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kw) {
  static const Param p[] = {{"all_users", false, true},          {"filter_by_ids", false, true},
                            {"filter_by_users", false, true},    {"filter_by_kinds", false, true},
                            {"filter_by_statuses", false, true}, {"filter_by_created_after", false, true},
                            {"filter_by_created_before", false, true}, {"limit", false, true}};
  static const Signature sig = make_signature("Client.get_jobs", p);
  PyObject* a[8];
  MORVANE_ASSIGN_OR_RETURN(client, enter(self, sig, args, nargs, kw, a));
  MORVANE_ASSIGN_OR_RETURN(converted, convert_get_jobs_args(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]));
  // The pager owns a copy of the job-service client (sharing its channel), the filters and the
  // timeout, so it keeps working after the Client is gone. Every page passes the fork guard.
  PageFetch<jobs::Job> fetch = [commander = client->commander, filter = std::move(converted.filter),
                                timeout = client->client_timeout](
                                   std::optional<std::string> token,
                                   std::optional<uint64_t> remaining) -> Expected<api::Page<jobs::Job>, Error> {
    require_same_process();
    auto page = jobs::get_jobs_page(*commander, filter, std::move(token), remaining, timeout);
    if (!page) return job_failure(page.error());
    return api::Page<jobs::Job>{std::move(page->jobs), std::move(page->next_token)};
  };
  auto items = paginate<jobs::Job>(converted.limit, std::move(fetch), job_to_python);
  if (!items) return std::move(items).error();
  return create_py_paginator_object(std::move(*items));
}

Result<Object> cancel_job(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kw) {
  static const Param p[] = {{"job_id", true, false, true}};
  static const Signature sig = make_signature("Client.cancel_job", p);
  PyObject* a[1];
  MORVANE_ASSIGN_OR_RETURN(client, enter(self, sig, args, nargs, kw, a));
  MORVANE_ASSIGN_OR_RETURN(job_id, required_arg(a[0], "job_id", extract_text));
  Runtime& runtime = require_same_process();
  auto cancelled = jobs::cancel_job(*client->commander, runtime, job_id);
  if (!cancelled) return morvane_error_from_string(jobs::cancel_error_text(cancelled.error()));
  return none();
}

Result<Object> get_job_logs(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kw) {
  static const Param p[] = {{"job", true}};
  static const Signature sig = make_signature("Client.get_job_logs", p);
  PyObject* a[1];
  MORVANE_ASSIGN_OR_RETURN(client, enter(self, sig, args, nargs, kw, a));
  MORVANE_ASSIGN_OR_RETURN(job_id, required_arg(a[0], "job", extract_job_id));
  require_same_process();
  return job_result(jobs::get_job_logs(*client->commander, job_id, client->client_timeout),
                    [](std::vector<jobs::JobLogEvent> lines) { return job_log_events_to_python(lines); });
}

Result<Object> get_job_context(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kw) {
  static const Param p[] = {{"job", true}, {"include_logs", false, true}, {"include_snapshot", false, true}};
  static const Signature sig = make_signature("Client.get_job_context", p);
  PyObject* a[3];
  MORVANE_ASSIGN_OR_RETURN(client, enter(self, sig, args, nargs, kw, a));
  MORVANE_ASSIGN_OR_RETURN(job_id, required_arg(a[0], "job", extract_job_id));
  MORVANE_ASSIGN_OR_RETURN(logs, option_flag(a[1], "include_logs"));
  MORVANE_ASSIGN_OR_RETURN(snapshot, option_flag(a[2], "include_snapshot"));
  require_same_process();
  return job_result(jobs::get_job_context(*client->commander, job_id, logs, snapshot, client->client_timeout),
                    job_context_to_python);
}

Result<Object> get_job_contexts(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kw) {
  static const Param p[] = {{"jobs", true}, {"include_logs", false, true}, {"include_snapshot", false, true}};
  static const Signature sig = make_signature("Client.get_job_contexts", p);
  PyObject* a[3];
  MORVANE_ASSIGN_OR_RETURN(client, enter(self, sig, args, nargs, kw, a));
  MORVANE_ASSIGN_OR_RETURN(ids, required_arg(a[0], "jobs", extract_job_ids));
  MORVANE_ASSIGN_OR_RETURN(logs, option_flag(a[1], "include_logs"));
  MORVANE_ASSIGN_OR_RETURN(snapshot, option_flag(a[2], "include_snapshot"));
  require_same_process();
  auto result = jobs::get_job_contexts(*client->commander, ids, logs, snapshot, client->client_timeout);
  if (!result) return job_failure(result.error());
  // The service's errors are warnings, written straight to the process's standard error.
  for (const auto& [job_id, message] : result->errors) {
    std::string line = "Warning: job context error for " + job_id + ": " + message + "\n";
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  Object list = Object::steal(PyList_New(0));
  if (!list) return Error::fetch();
  for (jobs::JobContext& context : result->contexts) {
    MORVANE_ASSIGN_OR_RETURN(item, job_context_to_python(std::move(context)));
    if (PyList_Append(list.get(), item.get()) != 0) return Error::fetch();
  }
  return list;
}

Result<Object> info(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kw) {
  static const Param p[] = {{"client_timeout", false, true}};
  static const Signature sig = make_signature("Client.info", p);
  PyObject* a[1];
  MORVANE_ASSIGN_OR_RETURN(client, enter(self, sig, args, nargs, kw, a));
  MORVANE_ASSIGN_OR_RETURN(timeout, optional_arg(a[0], "client_timeout", extract_u64));
  require_same_process();
  return job_result(jobs::get_info(*client->commander, timeout.value_or(client->client_timeout)),
                    info_state_to_python);
}

PyMethodDef job_methods[] = {
    client_method<get_job>("get_job",
                           "get_job($self, job_id, /)\n--\n\nEXPERIMENTAL: Get a job by ID or ID prefix.\n\n"
                           "Parameters:\n    job_id: A job ID"),
    client_method<get_jobs>(
        "get_jobs",
        "get_jobs($self, *, all_users=False, filter_by_ids=None, filter_by_users=None, filter_by_kinds=None, "
        "filter_by_statuses=None, filter_by_created_after=None, filter_by_created_before=None, limit=None)\n--\n\n"
        "Get jobs with optional filtering.\n\n"
        "Parameters:\n"
        "    all_users: Optional[bool]: Whether to list jobs from all users or only the current user.\n"
        "    filter_by_ids: Optional[Union[str, List[str]]]: Optional, filter by job IDs.\n"
        "    filter_by_users: Optional[Union[str, List[str]]]: Optional, filter by job users.\n"
        "    filter_by_kinds: Optional[Union[str, JobKind, List[Union[str, JobKind]]]]: Optional, filter by job "
        "kinds.\n"
        "    filter_by_statuses: Optional[Union[str, JobState, List[Union[str, JobState]]]]: Optional, filter by "
        "job statuses.\n"
        "    filter_by_created_after: Optional[datetime]: Optional, filter jobs created after this datetime.\n"
        "    filter_by_created_before: Optional[datetime]: Optional, filter jobs created before this datetime.\n"
        "    limit: Optional[int]: Optional, max number of jobs to return.\n\n"
        "Returns:\n    An iterator over `Job` objects."),
    client_method<cancel_job>("cancel_job",
                              "cancel_job($self, job_id, /)\n--\n\nEXPERIMENTAL: Cancel a job by ID.\n\n"
                              "Parameters:\n    job_id: A job ID"),
    client_method<get_job_logs>("get_job_logs",
                                "get_job_logs($self, job)\n--\n\nEXPERIMENTAL: Get logs for a job.\n\n"
                                "Parameters:\n    job: Union[str, Job]: A job ID, prefix of a job ID, or a Job "
                                "instance."),
    client_method<get_job_context>(
        "get_job_context",
        "get_job_context($self, job, *, include_logs=False, include_snapshot=False)\n--\n\n"
        "EXPERIMENTAL: Get context for a job by ID.\n\n"
        "Parameters:\n"
        "    job: Union[str, Job]: A job ID, prefix of a job ID, a Job instance.\n"
        "    include_logs: bool: Whether to include logs in the response.\n"
        "    include_snapshot: bool: Whether to include the code snapshot in the response."),
    client_method<get_job_contexts>(
        "get_job_contexts",
        "get_job_contexts($self, jobs, *, include_logs=False, include_snapshot=False)\n--\n\n"
        "EXPERIMENTAL: Get context for multiple jobs.\n\n"
        "Parameters:\n"
        "    jobs: list[Union[str, Job]]: A list of job IDs or Job instances.\n"
        "    include_logs: bool: Whether to include logs in the response.\n"
        "    include_snapshot: bool: Whether to include the code snapshot in the response."),
    client_method<info>("info",
                        "info($self, *, client_timeout=None)\n--\n\nFetch organization & account information.\n\n"
                        "```python\nimport morvane\n\nclient = morvane.Client()\ninfo = client.info()\n"
                        "if info.user:\n    print(info.user.username)\nif info.organization:\n"
                        "    print(info.organization.name)\n```\n\n"
                        "Parameters:\n    client_timeout: timeout in seconds.\n\n"
                        "Returns:\n    An `InfoState` object containing organization, user, and runner information."),
    {nullptr, nullptr, 0, nullptr}};

ClientMethods job_block{job_methods};

}  // namespace
}  // namespace morvane::py
