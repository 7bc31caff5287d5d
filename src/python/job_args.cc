// Job argument conversions: the first form that fits wins.
#include "python/job_args.h"

#include <datetime.h>

#include <span>

#include "common/datetime_text.h"
#include "jobs/job_records.h"
#include "python/args.h"
#include "python/classes.h"
#include "python/enums.h"
#include "util/try.h"

namespace morvane::py {
namespace {

// The capsule is imported once and cached. If the import fails, null is returned with the Python
// error set, and the cache stays null, so the next call tries again.
PyDateTime_CAPI* datetime_capi() {
  static PyDateTime_CAPI* capi = nullptr;  // kept for the process
  if (!capi) capi = static_cast<PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
  return capi;
}


// A copy of a Job object's record under a shared borrow, or nullopt when it is none or is
// exclusively borrowed.
std::optional<jobs::Job> job_of(PyObject* obj) {
  // Any failure to copy, whether the object is not a Job or is borrowed exclusively, becomes
  // nullopt so that callers can try their other forms.
  auto job = extract_copy<jobs::Job>(obj, kJobDef);
  if (!job) return std::nullopt;
  return std::move(*job);
}

// The items of a sequence that is not a str, or nullopt for any other object (also one whose
// items cannot be read; an interrupt while they are read is the failure).
Result<std::optional<Object>> sequence_items(PyObject* obj) {
  // A str is rejected here although Python treats it as a sequence; otherwise "abc" would be read
  // as three one-letter items.
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) return std::optional<Object>();
  Object fast = Object::steal(PySequence_Fast(obj, ""));
  if (!fast) {
    // A read failure is cleared and treated as "not a sequence", unless clear_ordinary_error
    // refuses to clear it. In that case, which is an interrupt per the comment above, that error
    // is fetched and returned.
    if (!clear_ordinary_error()) return Error::fetch();
    return std::optional<Object>();
  }
  return std::optional<Object>(std::move(fast));
}

// The span borrows the fast sequence's item array, so it is valid only while `fast` is alive.
std::span<PyObject*> items_of(const Object& fast) {
  return {PySequence_Fast_ITEMS(fast.get()), static_cast<size_t>(PySequence_Fast_GET_SIZE(fast.get()))};
}

bool all_str(std::span<PyObject*> items) {
  for (PyObject* item : items) {
    if (!PyUnicode_Check(item)) return false;
  }
  return true;
}

// Texts of a str, a sequence of str, or a field of each Job of a sequence.
template <class F>
Result<std::vector<std::string>> texts_or_jobs(PyObject* obj, F field) {
  if (PyUnicode_Check(obj)) {
    auto text = extract_text(obj);
    if (!text) return std::move(text).error();
    return std::vector<std::string>{std::move(*text)};
  }
  MORVANE_ASSIGN_OR_RETURN(fast, sequence_items(obj));
  if (fast) {
    auto items = items_of(*fast);
    std::vector<std::string> out;
    out.reserve(items.size());
    // The all-str form is tried first. ["a", "b"] gives {"a", "b"}, [job1, job2] gives each Job's
    // field, and a mix such as ["a", job] fails the Job loop on "a" with the TypeError. An empty
    // list passes all_str and gives an empty vector.
    if (all_str(items)) {
      for (PyObject* item : items) {
        auto text = extract_text(item);
        if (!text) return std::move(text).error();
        out.push_back(std::move(*text));
      }
      return out;
    }
    for (PyObject* item : items) {
      auto job = job_of(item);
      if (!job) return Error::type_error("expected str, list[str], or list[Job]");
      out.push_back(field(std::move(*job)));
    }
    return out;
  }
  // Reached for objects that are neither str nor a readable sequence, such as an int.
  return Error::type_error("expected str, list[str], or list[Job]");
}

// The shared shape of the kind and state filters.
template <class E>
Result<std::optional<std::vector<E>>> enum_filter(PyObject* obj, EnumId id, Expected<E, std::string> (*parse)(std::string_view),
                                                  const char* shape_error) {
  using Out = std::optional<std::vector<E>>;
  // A null pointer (argument not passed) and None both mean no filter.
  if (!obj || obj == Py_None) return Out();
  if (auto number = enum_number(obj, id)) return Out(std::vector<E>{static_cast<E>(*number)});
  auto parse_text = [&](PyObject* item) -> Result<E> {
    auto text = extract_text(item);
    if (!text) return std::move(text).error();
    auto value = parse(*text);
    if (!value) return Error::value_error(std::move(value).error());
    return *value;
  };
  if (PyUnicode_Check(obj)) {
    auto value = parse_text(obj);
    if (!value) return std::move(value).error();
    return Out(std::vector<E>{*value});
  }
  MORVANE_ASSIGN_OR_RETURN(fast, sequence_items(obj));
  if (fast) {
    auto items = items_of(*fast);
    std::vector<E> out;
    out.reserve(items.size());
    // The first pass expects enum members and stops at the first item that is not one. An empty
    // sequence stays in this pass and returns an empty filter, not nullopt.
    bool members = true;
    for (PyObject* item : items) {
      auto number = enum_number(item, id);
      if (!number) {
        members = false;
        break;
      }
      out.push_back(static_cast<E>(*number));
    }
    if (members) return Out(std::move(out));
    // The list is cleared because the member pass may have left a prefix in it. A mix such as
    // [member, "x"] fails both passes and ends in the shape error.
    if (all_str(items)) {
      out.clear();
      for (PyObject* item : items) {
        auto value = parse_text(item);
        if (!value) return std::move(value).error();
        out.push_back(*value);
      }
      return Out(std::move(out));
    }
  }
  return Error::type_error(shape_error);
}

}  // namespace

Result<std::string> extract_job_id(PyObject* obj) {
  if (PyUnicode_Check(obj)) return extract_text(obj);
  // A str is taken as the id itself; a Job gives its record's id.
  if (auto job = job_of(obj)) return std::move(job->id);
  return Error::type_error("expected str or Job");
}

Result<std::vector<std::string>> extract_job_ids(PyObject* obj) {
  return texts_or_jobs(obj, [](jobs::Job job) { return std::move(job.id); });
}

Result<std::vector<std::string>> extract_job_users(PyObject* obj) {
  return texts_or_jobs(obj, [](jobs::Job job) { return std::move(job.user); });
}

Result<std::optional<std::vector<jobs::JobKind>>> extract_job_kind_filter(PyObject* obj) {
  return enum_filter<jobs::JobKind>(obj, EnumId::JobKind, &jobs::parse_job_kind,
                                    "expected str, JobKind, list[str], or list[JobKind]");
}

Result<std::optional<std::vector<jobs::JobState>>> extract_job_state_filter(PyObject* obj) {
  return enum_filter<jobs::JobState>(obj, EnumId::JobState, &jobs::parse_job_state,
                                     "expected str, JobState, list[str], or list[JobState]");
}

Result<jobs::DateTime> extract_utc_datetime(PyObject* obj) {
  PyDateTime_CAPI* capi = datetime_capi();
  if (!capi) return Error::fetch();
  if (!PyObject_TypeCheck(obj, capi->DateTimeType)) return cast_error(obj, "datetime");
  PyObject* tz = PyDateTime_DATE_GET_TZINFO(obj);  // borrowed
  // A naive datetime has no offset to check and is refused.
  if (tz == Py_None) return Error::type_error("expected a datetime with non-None tzinfo");
  // Only a tzinfo that compares equal to datetime.timezone.utc is accepted. A negative result
  // means the comparison itself raised.
  const int equal = PyObject_RichCompareBool(tz, capi->TimeZone_UTC, Py_EQ);
  if (equal < 0) return Error::fetch();
  if (equal == 0) return Error::value_error("expected datetime.timezone.utc");
  // Seconds are the day count times 86400 plus the time of day. For example, one more day at
  // 01:00:30 adds 86400 + 3600 + 30 = 90030. Microseconds times 1000 fill the sub-second part, so
  // 250000 becomes 250000000.
  const int64_t days = common::days_from_civil(PyDateTime_GET_YEAR(obj), static_cast<unsigned>(PyDateTime_GET_MONTH(obj)),
                                       static_cast<unsigned>(PyDateTime_GET_DAY(obj)));
  const int64_t seconds = days * 86400 + PyDateTime_DATE_GET_HOUR(obj) * 3600 +
                          PyDateTime_DATE_GET_MINUTE(obj) * 60 + PyDateTime_DATE_GET_SECOND(obj);
  return jobs::DateTime{seconds, static_cast<uint32_t>(PyDateTime_DATE_GET_MICROSECOND(obj)) * 1000u};
}

Result<JobListArgs> convert_get_jobs_args(PyObject* all_users, PyObject* filter_by_ids, PyObject* filter_by_users,
                                          PyObject* filter_by_kinds, PyObject* filter_by_statuses,
                                          PyObject* filter_by_created_after, PyObject* filter_by_created_before,
                                          PyObject* limit) {
  JobListArgs out;
  jobs::JobListFilter& f = out.filter;
  // Left at the filter's default when the argument is not passed.
  if (all_users) {
    auto flag = required_arg(all_users, "all_users", extract_bool);
    if (!flag) return std::move(flag).error();
    f.all_users = *flag;
  }
  auto ids = optional_arg(filter_by_ids, "filter_by_ids", extract_job_ids);
  if (!ids) return std::move(ids).error();
  if (*ids) f.ids = std::move(**ids);
  auto users = optional_arg(filter_by_users, "filter_by_users", extract_job_users);
  if (!users) return std::move(users).error();
  if (*users) f.users = std::move(**users);
  auto kinds = extract_job_kind_filter(filter_by_kinds);
  // The enum filters handle null and None themselves rather than going through optional_arg, so
  // the argument name is attached here.
  if (!kinds) return std::move(kinds).error().with_argument("filter_by_kinds");
  if (*kinds) f.kinds = std::move(**kinds);
  auto states = extract_job_state_filter(filter_by_statuses);
  if (!states) return std::move(states).error().with_argument("filter_by_statuses");
  if (*states) f.states = std::move(**states);
  auto after = optional_arg(filter_by_created_after, "filter_by_created_after", extract_utc_datetime);
  if (!after) return std::move(after).error();
  // Assigned even when empty, so an absent bound clears the field.
  f.created_after = *after;
  auto before = optional_arg(filter_by_created_before, "filter_by_created_before", extract_utc_datetime);
  if (!before) return std::move(before).error();
  f.created_before = *before;
  auto lim = optional_arg(limit, "limit", extract_u64);
  if (!lim) return std::move(lim).error();
  out.limit = *lim;
  return out;
}

}  // namespace morvane::py
