// Client methods of the table jobs: plan_table_creation, apply_table_creation_plan, create_table,
// import_data and create_external_table_from_parquet. Each converts its arguments in signature
// order, calls the client core and turns the state, the table or the failure into Python objects.
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "client/table_jobs.h"
#include "python/catalog_args.h"
#include "python/catalog_classes.h"
#include "python/failures.h"
#include "python/method_frame.h"
#include "python/state_classes.h"

namespace morvane::py {
namespace {

// An int within a signed 64-bit integer; OverflowError beyond it.
Result<int64_t> extract_i64(PyObject* obj) {
  // PyNumber_Index accepts an int or any object with __index__ and refuses a float. A null result
  // means a Python error is set, and that error is fetched into the Result.
  Object index = Object::steal(PyNumber_Index(obj));
  if (!index) return Error::fetch();
  long long v = PyLong_AsLongLong(index.get());
  // -1 is itself a valid value, so only -1 together with a pending error counts as failure; 2**63,
  // for example, ends here with OverflowError.
  if (v == -1 && PyErr_Occurred()) return Error::fetch();
  return static_cast<int64_t>(v);
}

// Whole seconds within a signed 64-bit integer; a negative value is refused as an unsigned
// conversion refuses it.
Result<uint64_t> extract_timeout(PyObject* obj) {
  MORVANE_ASSIGN_OR_RETURN(v, extract_i64(obj));
  // 0 passes through as 0 seconds, while -1 raises OverflowError before any cast, so a negative
  // value never wraps to a huge unsigned timeout.
  if (v < 0) return Error::of(PyExc_OverflowError, "can't convert negative int to unsigned");
  return static_cast<uint64_t>(v);
}

// The arguments every table job begins with, in signature order: `table`, where the data is (the
// second argument, named `source_name`, converted by `source` into `field`), `branch`, `namespace`.
template <class Input, class Source, class Field>
Result<Ok> table_head(Bound a, const char* source_name, Source source, Field Input::*field, Input& input) {
  // The steps run in signature order and each returns at its first failure, so when several
  // arguments are bad, the one earliest in the signature is the one reported.
  MORVANE_ASSIGN_OR_RETURN(table, required_arg(a[0], "table", extract_text));
  input.table_name = std::move(table);
  // `source` is extract_text for search_uri and extract_text_sequence for search_patterns. The
  // pointer-to-member `field` lets this one helper fill TableCreatePlanInput, TableDataImportInput
  // and ExternalTableCreateInput alike.
  MORVANE_ASSIGN_OR_RETURN(found, required_arg(a[1], source_name, source));
  input.*field = std::move(found);
  MORVANE_ASSIGN_OR_RETURN(branch, opt_text(a[2], "branch"));
  input.branch_name = std::move(branch);
  MORVANE_ASSIGN_OR_RETURN(ns, opt_text(a[3], "namespace"));
  input.namespace_ = std::move(ns);
  return Ok{};
}

// `args`, `priority` and `client_timeout`, in that order.
Result<client::TableJobOptions> job_options(PyObject* args, PyObject* priority, PyObject* client_timeout) {
  // A default-constructed options value keeps its own `args` when the argument is absent, because
  // only a given map replaces it.
  client::TableJobOptions options;
  MORVANE_ASSIGN_OR_RETURN(map, optional_arg(args, "args", extract_property_map));
  if (map) options.args = std::move(*map);
  // priority and client_timeout are assigned straight from optional_arg, so an absent argument
  // stays absent in the options instead of becoming a number.
  MORVANE_ASSIGN_OR_RETURN(p, optional_arg(priority, "priority", extract_i64));
  options.priority = p;
  MORVANE_ASSIGN_OR_RETURN(t, optional_arg(client_timeout, "client_timeout", extract_timeout));
  options.client_timeout = t;
  return options;
}

// The nine arguments shared by plan_table_creation and create_table.
Result<std::pair<jobs::TableCreatePlanInput, client::TableJobOptions>> plan_args(Bound a) {
  // The indexes 0 to 8 follow the shared signature of kPlanTableCreation and kCreateTable; a
  // change to either signature must keep both in step with this function.
  jobs::TableCreatePlanInput input;
  MORVANE_RETURN_IF_ERROR(
      table_head(a, "search_uri", extract_text, &jobs::TableCreatePlanInput::search_string, input));
  MORVANE_ASSIGN_OR_RETURN(partitioned_by, opt_text(a[4], "partitioned_by"));
  input.table_partitioned_by = std::move(partitioned_by);
  MORVANE_ASSIGN_OR_RETURN(replace, optional_arg(a[5], "replace", extract_bool));
  // An absent `replace` means false.
  input.table_replace = replace.value_or(false);
  MORVANE_ASSIGN_OR_RETURN(options, job_options(a[6], a[7], a[8]));
  return std::pair(std::move(input), std::move(options));
}

// The order of this list fixes the slots of `a`: table is a[0], search_uri is a[1], and so on
// through client_timeout at a[8].
constexpr MethodSig kPlanTableCreation(
    "plan_table_creation", {required("table"), required("search_uri"), keyword("branch"), keyword("namespace"),
                            keyword("partitioned_by"), keyword("replace"), keyword("args"), keyword("priority"),
                            keyword("client_timeout")});
Result<Object> plan_table_creation(Receiver self, Bound a) {
  // Every argument is converted before the core is called, so a bad argument fails before any job
  // is started.
  MORVANE_ASSIGN_OR_RETURN(converted, plan_args(a));
  // The lambda captures `converted` by reference, which holds because the conversion result
  // outlives the exclusive call.
  return self.exclusive(
      [&](ClientRecord& c) { return client::plan_table_creation(c, converted.first, converted.second); },
      through(table_create_plan_state_to_python));
}

// A TableCreatePlanState (a copy of its record) or a str; anything else is refused without the
// argument's name.
Result<client::PlanSource> extract_plan(PyObject* obj) {
  // The class check runs before the str check, and the plan state is read into a record of its own
  // before the core call.
  if (is_instance(obj, kTableCreatePlanStateDef)) {
    MORVANE_ASSIGN_OR_RETURN(state, extract_table_create_plan_state(obj));
    return client::PlanSource(std::move(state));
  }
  if (PyUnicode_Check(obj)) {
    MORVANE_ASSIGN_OR_RETURN(text, extract_text(obj));
    return client::PlanSource(std::move(text));
  }
  // This error carries no argument name because extract_plan is called directly instead of through
  // required_arg.
  return Error::type_error("expected str or TableCreatePlanState");
}

constexpr MethodSig kApplyTableCreationPlan(
    "apply_table_creation_plan", {required("plan"), keyword("args"), keyword("priority"), keyword("client_timeout")});
Result<Object> apply_table_creation_plan(Receiver self, Bound a) {
  // The options in a[1..3] are converted before the plan in a[0], so when both are bad, the
  // options' error is the one raised.
  MORVANE_ASSIGN_OR_RETURN(options, job_options(a[1], a[2], a[3]));
  MORVANE_ASSIGN_OR_RETURN(plan, extract_plan(a[0]));
  // The converted plan, whether a state record or YAML text, is moved into the core call.
  return self.exclusive([&](ClientRecord& c) { return client::apply_table_creation_plan(c, std::move(plan), options); },
                        through(table_create_plan_apply_state_to_python));
}

constexpr MethodSig kCreateTable("create_table", {required("table"), required("search_uri"), keyword("branch"),
                                                  keyword("namespace"), keyword("partitioned_by"),
                                                  keyword("replace"), keyword("args"), keyword("priority"),
                                                  keyword("client_timeout")});
Result<Object> create_table(Receiver self, Bound a) {
  // This shares plan_args with plan_table_creation. Only the core call differs, and its result is
  // turned into a Table by table_to_python instead of into a plan state.
  MORVANE_ASSIGN_OR_RETURN(converted, plan_args(a));
  return self.exclusive([&](ClientRecord& c) { return client::create_table(c, converted.first, converted.second); },
                        through(table_to_python));
}

// The "False" texts are the defaults shown in the signature. preview has none, and detach comes
// last at a[11].
constexpr MethodSig kImportData(
    "import_data", {required("table"), required("search_uri"), keyword("branch"), keyword("namespace"),
                    keyword("continue_on_error", "False"), keyword("import_duplicate_files", "False"),
                    keyword("best_effort", "False"), keyword("preview"), keyword("args"), keyword("priority"),
                    keyword("client_timeout"), keyword("detach", "False")});
// The slots read here are a[0..3] through table_head, then the three flags a[4..6], preview a[7],
// the options a[8..10] and detach a[11].
Result<Object> import_data(Receiver self, Bound a) {
  jobs::TableDataImportInput input;
  MORVANE_RETURN_IF_ERROR(
      table_head(a, "search_uri", extract_text, &jobs::TableDataImportInput::search_string, input));
  MORVANE_ASSIGN_OR_RETURN(continue_on_error, option_flag(a[4], "continue_on_error"));
  input.continue_on_error = continue_on_error;
  MORVANE_ASSIGN_OR_RETURN(duplicates, option_flag(a[5], "import_duplicate_files"));
  input.import_duplicate_files = duplicates;
  MORVANE_ASSIGN_OR_RETURN(best_effort, option_flag(a[6], "best_effort"));
  input.best_effort = best_effort;
  MORVANE_ASSIGN_OR_RETURN(preview, opt_text(a[7], "preview"));
  // An absent preview is sent as an empty string rather than as a missing value.
  input.preview = preview.value_or("");
  MORVANE_ASSIGN_OR_RETURN(options, job_options(a[8], a[9], a[10]));
  MORVANE_ASSIGN_OR_RETURN(detach, option_flag(a[11], "detach"));
  // detach travels beside the input rather than inside it; the docstring says detach=True returns
  // the state as soon as the job is submitted.
  return self.exclusive([&](ClientRecord& c) { return client::import_data(c, input, options, detach); },
                        through(table_data_import_state_to_python));
}

constexpr MethodSig kCreateExternalTableFromParquet(
    "create_external_table_from_parquet",
    {required("table"), required("search_patterns"), keyword("branch"), keyword("namespace"),
     keyword("overwrite", "False"), keyword("args"), keyword("priority"), keyword("client_timeout"),
     keyword("detach", "False")});
// The slots here are a[0..3] through table_head, overwrite a[4], the options a[5..7] and detach
// a[8].
Result<Object> create_external_table_from_parquet(Receiver self, Bound a) {
  jobs::ExternalTableCreateInput input;
  // search_patterns is converted as a sequence of texts into the input's search_patterns field.
  MORVANE_RETURN_IF_ERROR(table_head(a, "search_patterns", extract_text_sequence,
                                     &jobs::ExternalTableCreateInput::search_patterns, input));
  MORVANE_ASSIGN_OR_RETURN(overwrite, option_flag(a[4], "overwrite"));
  input.overwrite = overwrite;
  MORVANE_ASSIGN_OR_RETURN(options, job_options(a[5], a[6], a[7]));
  MORVANE_ASSIGN_OR_RETURN(detach, option_flag(a[8], "detach"));
  return self.exclusive(
      [&](ClientRecord& c) { return client::create_external_table_from_parquet(c, input, options, detach); },
      through(external_table_create_state_to_python));
}

}  // namespace

// Each entry binds a body to its signature and docstring through the client_method template; the
// docstrings are what Python users see.
const ClientMethodDef kTableJobMethods[] = {
    client_method<plan_table_creation, kPlanTableCreation>(
        "Create a table import plan from an S3 location.\n\n"
        "The plan job reads the files under `search_uri` and reports the table it would create, the\n"
        "files it would import and whether the plan can be applied as it stands.\n\n"
        "Returns:\n    A `TableCreatePlanState`; a failed job is reported in its `job_status` and `error`."),
    client_method<apply_table_creation_plan, kApplyTableCreationPlan>(
        "Apply a plan for creating a table.\n\n"
        "Parameters:\n    plan: TableCreatePlanState | str: a plan state or the plan's YAML text.\n\n"
        "Returns:\n    A `TableCreatePlanApplyState`; an apply that does not succeed raises\n"
        "    `TableCreatePlanApplyStatusError` with its state."),
    client_method<create_table, kCreateTable>(
        "Create a table from an S3 location.\n\n"
        "Plans the table, applies the plan when it has neither an error nor conflicts, and reads the\n"
        "new table from the catalog.\n\n"
        "Returns:\n    The new `Table`; a plan that cannot be applied raises `TableCreatePlanStatusError`."),
    client_method<import_data, kImportData>(
        "Imports data into an already existing table.\n\n"
        "With `detach=True` the state is returned as soon as the job is submitted.\n\n"
        "Returns:\n    A `TableDataImportState`."),
    client_method<create_external_table_from_parquet, kCreateExternalTableFromParquet>(
        "Creates an external table from S3 files.\n\n"
        "The table reads the Parquet files matched by `search_patterns` where they are. With\n"
        "`detach=True` the state is returned as soon as the job is submitted.\n\n"
        "Returns:\n    An `ExternalTableCreateState`."),
};

// This groups the table job methods under the family name "table jobs".
const Family kTableJobMethodsFamily{"table jobs", {}, kTableJobMethods};

}  // namespace morvane::py
