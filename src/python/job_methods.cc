// Client methods of the job service: get_job, get_jobs, cancel_job, get_job_logs, the job
// contexts and info. Each converts its arguments, calls the client core's operation and turns the
// result or the failure into Python objects.
#include <string>
#include <vector>

#include "client/job_calls.h"
#include "client/job_listing.h"
#include "python/job_args.h"
#include "python/job_classes.h"
#include "python/method_frame.h"
#include "python/state_classes.h"

namespace morvane::py {
namespace {

// get_job converts job_id with extract_text, unlike get_job_logs and get_job_context, which also
// accept a Job object through extract_job_id.
constexpr MethodSig kGetJob("get_job", {positional_only("job_id")});
// The argument is converted before the Client is borrowed; client::get_job runs under the
// exclusive borrow, and through turns a failure into its exception or the Job into a Job object
// after the borrow is given back.
Result<Object> get_job(Receiver self, Bound a) {
  MORVANE_ASSIGN_OR_RETURN(job_id, required_arg(a[0], "job_id", extract_text));
  return self.exclusive(
      [&](ClientRecord& c) { return client::get_job(c, job_id); },
      through(job_to_python));
}

// The order of this table is the order of the Bound array: get_jobs reads a[0] as all_users
// through a[7] as limit, so reordering the parameters means reordering that call too. "False" is
// all_users' default as written in the signature.
constexpr MethodSig kGetJobs("get_jobs", {keyword("all_users", "False"), keyword("filter_by_ids"),
                                          keyword("filter_by_users"), keyword("filter_by_kinds"),
                                          keyword("filter_by_statuses"), keyword("filter_by_created_after"),
                                          keyword("filter_by_created_before"), keyword("limit")});
// convert_get_jobs_args returns the first failing argument's error before any borrow. The
// listing's result does not pass through `through`; it goes as is to paginator_result, with
// job_to_python for each item.
Result<Object> get_jobs(Receiver self, Bound a) {
  MORVANE_ASSIGN_OR_RETURN(converted, convert_get_jobs_args(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]));
  // Moving the filter out of `converted` is possible because exclusive calls the core lambda once,
  // and `converted` is captured by reference.
  return self.exclusive(
      [&](ClientRecord& c) { return client::start_job_listing(c, std::move(converted.filter), converted.limit); },
      [](auto pager) { return paginator_result(std::move(pager), job_to_python); });
}

constexpr MethodSig kCancelJob("cancel_job", {positional_only("job_id")});
// The core's success value is dropped: a cancelled job gives None, while a failure still becomes
// its exception.
Result<Object> cancel_job(Receiver self, Bound a) {
  MORVANE_ASSIGN_OR_RETURN(job_id, required_arg(a[0], "job_id", extract_text));
  return self.exclusive(
      [&](ClientRecord& c) { return client::cancel_job(c, job_id); },
      through([](auto) { return none(); }));
}

// required("job") with extract_job_id lets a caller pass either a str or a Job object, whose id is
// used.
constexpr MethodSig kGetJobLogs("get_job_logs", {required("job")});
Result<Object> get_job_logs(Receiver self, Bound a) {
  MORVANE_ASSIGN_OR_RETURN(job_id, required_arg(a[0], "job", extract_job_id));
  return self.exclusive(
      [&](ClientRecord& c) { return client::get_job_logs(c, job_id); },
      through([](std::vector<jobs::JobLogEvent> lines) { return job_log_events_to_python(lines); }));
}

constexpr MethodSig kGetJobContext("get_job_context", {required("job"), keyword("include_logs", "False"),
                                                       keyword("include_snapshot", "False")});
// The three arguments are converted in order, the first failure returned: an absent flag is false
// and anything but a bool is refused by option_flag.
Result<Object> get_job_context(Receiver self, Bound a) {
  MORVANE_ASSIGN_OR_RETURN(job_id, required_arg(a[0], "job", extract_job_id));
  MORVANE_ASSIGN_OR_RETURN(logs, option_flag(a[1], "include_logs"));
  MORVANE_ASSIGN_OR_RETURN(snapshot, option_flag(a[2], "include_snapshot"));
  return self.exclusive(
      [&](ClientRecord& c) { return client::get_job_context(c, job_id, logs, snapshot); },
      through(job_context_to_python));
}

// The contexts as a list.
Result<Object> job_contexts_to_python(std::vector<jobs::JobContext> contexts) {
  // PyList_New returns null with an exception set, which Error::fetch takes up.
  Object list = Object::steal(PyList_New(0));
  if (!list) return Error::fetch();
  for (jobs::JobContext& context : contexts) {
    MORVANE_ASSIGN_OR_RETURN(item, job_context_to_python(std::move(context)));
    // PyList_Append takes its own reference to item, so item still releases its reference at the
    // end of each pass.
    if (PyList_Append(list.get(), item.get()) != 0) return Error::fetch();
  }
  return list;
}

constexpr MethodSig kGetJobContexts("get_job_contexts", {required("jobs"), keyword("include_logs", "False"),
                                                         keyword("include_snapshot", "False")});
// extract_job_ids also takes a single str as a one-element list, and Job objects as their ids.
Result<Object> get_job_contexts(Receiver self, Bound a) {
  MORVANE_ASSIGN_OR_RETURN(ids, required_arg(a[0], "jobs", extract_job_ids));
  MORVANE_ASSIGN_OR_RETURN(logs, option_flag(a[1], "include_logs"));
  MORVANE_ASSIGN_OR_RETURN(snapshot, option_flag(a[2], "include_snapshot"));
  return self.exclusive(
      [&](ClientRecord& c) { return client::get_job_contexts(c, ids, logs, snapshot); },
      through(job_contexts_to_python));
}

constexpr MethodSig kInfo("info", {keyword("client_timeout")});
// client_timeout is optional through optional_arg: absent or None gives nullopt, otherwise
// extract_u64 converts it; the result becomes an InfoState object through info_state_to_python.
Result<Object> info(Receiver self, Bound a) {
  MORVANE_ASSIGN_OR_RETURN(timeout, optional_arg(a[0], "client_timeout", extract_u64));
  return self.exclusive(
      [&](ClientRecord& c) { return client::get_info(c, timeout); },
      through(info_state_to_python));
}

}  // namespace

// client_method joins each body with its signature, whose name becomes the Python method's name
// and whose parameter table is also handed to the definition with the given docstring.
const ClientMethodDef kJobMethods[] = {
    client_method<get_job, kGetJob>("EXPERIMENTAL: Get a job by ID or ID prefix.\n\n"
                                    "Parameters:\n    job_id: A job ID"),
    client_method<get_jobs, kGetJobs>(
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
    client_method<cancel_job, kCancelJob>("EXPERIMENTAL: Cancel a job by ID.\n\n"
                                          "Parameters:\n    job_id: A job ID"),
    client_method<get_job_logs, kGetJobLogs>("EXPERIMENTAL: Get logs for a job.\n\n"
                                             "Parameters:\n    job: Union[str, Job]: A job ID, prefix of a job ID, "
                                             "or a Job instance."),
    client_method<get_job_context, kGetJobContext>(
        "EXPERIMENTAL: Get context for a job by ID.\n\n"
        "Parameters:\n"
        "    job: Union[str, Job]: A job ID, prefix of a job ID, a Job instance.\n"
        "    include_logs: bool: Whether to include logs in the response.\n"
        "    include_snapshot: bool: Whether to include the code snapshot in the response."),
    client_method<get_job_contexts, kGetJobContexts>(
        "EXPERIMENTAL: Get context for multiple jobs.\n\n"
        "Parameters:\n"
        "    jobs: list[Union[str, Job]]: A list of job IDs or Job instances.\n"
        "    include_logs: bool: Whether to include logs in the response.\n"
        "    include_snapshot: bool: Whether to include the code snapshot in the response."),
    client_method<info, kInfo>(
        "Fetch organization & account information.\n\n"
        "```python\nimport morvane\n\nclient = morvane.Client()\ninfo = client.info()\n"
        "if info.user:\n    print(info.user.username)\nif info.organization:\n"
        "    print(info.organization.name)\n```\n\n"
        "Parameters:\n    client_timeout: timeout in seconds.\n\n"
        "Returns:\n    An `InfoState` object containing organization, user, and runner information."),
};

// A family with no classes and these seven methods, the mirror of the job classes' family.
const Family kJobMethodsFamily{"jobs", {}, kJobMethods};

}  // namespace morvane::py
