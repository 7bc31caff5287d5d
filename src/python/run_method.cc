// Client.run: converts the thirteen arguments, calls the run flow of the core and returns the
// RunState, or raises the flow's failure.
#include <string>
#include <utility>

#include "client/run.h"
#include "python/catalog_args.h"
#include "python/method_frame.h"
#include "python/state_classes.h"

namespace morvane::py {
namespace {

// Adds "\n- variant {name} ({name}): TypeName: message" of the pending exception, which is
// cleared; one that may not be cleared (an interrupt while a conversion ran the value's own code)
// is the failure instead.
Result<Ok> add_variant_error(std::string& why, const char* name) {
  // Checked before anything is fetched, so an exception that must stay pending is handed on whole
  // by Error::fetch instead of being folded into the message.
  if (!error_may_be_cleared()) return Error::fetch();
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  // Normalizing turns the pending error into a real exception instance, so `type` is its class and
  // str() below sees the same object a raise would have produced.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  // The stolen references are released on every exit, including the early return when str() fails
  // in a way that may not be cleared.
  Object t = Object::steal(type), v = Object::steal(value), tb = Object::steal(traceback);
  // Without a type the prefix falls back to "Exception"; for ValueError("bad") the finished text
  // is "ValueError: bad".
  std::string out = t ? reinterpret_cast<PyTypeObject*>(t.get())->tp_name : "Exception";
  if (v) {
    // Both str() and the UTF-8 view can fail; the message part is then dropped and only the type
    // name kept, once the new error has been cleared.
    Object text = Object::steal(PyObject_Str(v.get()));
    const char* s = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (s) {
      out += ": ";
      out += s;
    } else if (!clear_ordinary_error()) {
      return Error::fetch();
    }
  }
  why += std::string("\n- variant ") + name + " (" + name + "): " + out;
  return Ok{};
}

std::string type_name(PyObject* obj) { return Py_TYPE(obj)->tp_name; }

// One value of `parameters`, tried as Bool, Int, Float, then Str; the first that accepts it wins.
Result<project::RawParameterValue> extract_raw_parameter(PyObject* obj) {
  // Bool comes first because bool is a subclass of int: PyNumber_Index(True) succeeds, so True
  // would otherwise arrive as the Int 1.
  if (PyBool_Check(obj)) return project::RawParameterValue{obj == Py_True};
  // why gathers one line per rejected variant and becomes the TypeError text only when all four
  // fail; PyBool_Check raises nothing, so the Bool line is fixed text.
  std::string why = "failed to extract enum RawParameterValue ('Bool | Int | Float | Str')";
  why += "\n- variant Bool (Bool): TypeError: '" + type_name(obj) + "' object cannot be converted to 'PyBool'";
  // PyNumber_Index accepts int and objects with __index__ but raises TypeError for float and str,
  // which is recorded under Int before Float is tried.
  Object index = Object::steal(PyNumber_Index(obj));
  if (index) {
    int overflow = 0;
    // Out-of-range values set overflow to 1 or -1 and return -1 without raising, so a real error
    // is told apart by PyErr_Occurred; 2**63, for example, gets the fixed OverflowError line and
    // is then taken below as the Float 9223372036854775808.0.
    long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (!(v == -1 && PyErr_Occurred()) && overflow == 0) return project::RawParameterValue{static_cast<int64_t>(v)};
    if (PyErr_Occurred()) {
      MORVANE_RETURN_IF_ERROR(add_variant_error(why, "Int"));
    } else {
      why += "\n- variant Int (Int): OverflowError: Python int too large to convert to C long";
    }
  } else {
    MORVANE_RETURN_IF_ERROR(add_variant_error(why, "Int"));
  }
  // PyFloat_AsDouble returns -1.0 both for a real -1.0 and on failure; only a pending error marks
  // the failure, so -1.0 itself is still accepted.
  double d = PyFloat_AsDouble(obj);
  if (!(d == -1.0 && PyErr_Occurred())) return project::RawParameterValue{d};
  MORVANE_RETURN_IF_ERROR(add_variant_error(why, "Float"));
  // A failing extract_text returns its own error, not the variant summary, which lets
  // extract_parameters recognize an encoding failure.
  if (PyUnicode_Check(obj)) {
    auto text = extract_text(obj);
    if (!text) return std::move(text).error();
    return project::RawParameterValue{std::move(*text)};
  }
  why += "\n- variant Str (Str): TypeError: '" + type_name(obj) + "' object cannot be converted to 'PyString'";
  return Error::type_error(std::move(why));
}

// The `parameters` dict: str keys, values None (a name without a value) or a RawParameterValue.
// The items are taken first, so conversions that run Python code cannot change what is visited. A
// str value that is not valid text fails with its encoding error, which holds the whole value:
// when the core finds that the value may be a secret of the project in `project_dir`, its failure
// names the parameter instead.
Result<project::CallerParameters> extract_parameters(PyObject* obj, const std::filesystem::path& project_dir) {
  if (!PyDict_Check(obj)) return cast_error(obj, "dict");
  // The list owns its pair tuples and they own key and value, so the borrowed pointers taken below
  // stay valid as long as items lives.
  Object items = Object::steal(PyDict_Items(obj));
  if (!items) return Error::fetch();
  project::CallerParameters out;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    // Keys go through extract_text, so a non-str key fails the whole argument with that
    // conversion's error.
    auto name = extract_text(PyTuple_GET_ITEM(pair, 0));
    if (!name) return std::move(name).error();
    PyObject* value = PyTuple_GET_ITEM(pair, 1);
    if (value == Py_None) {
      out.insert_or_assign(std::move(*name), std::nullopt);
      continue;
    }
    auto raw = extract_raw_parameter(value);
    // Only a str value whose conversion failed with UnicodeEncodeError consults
    // hidden_text_failure; when it returns nothing, the encoding error is returned unchanged.
    if (!raw && PyUnicode_Check(value) && raw.error().matches(PyExc_UnicodeEncodeError)) {
      if (auto hidden = client::hidden_text_failure(project_dir, *name)) return to_exception(std::move(*hidden));
    }
    if (!raw) return std::move(raw).error();
    out.insert_or_assign(std::move(*name), std::move(*raw));
  }
  return out;
}

Result<std::string> extract_project_dir(PyObject* obj) { return extract_path_as(obj, "str"); }

// The order of these names fixes the indices a[0] to a[12] that run reads, so both must change
// together; only project_dir is required, and detach carries the default text "False".
constexpr MethodSig kRun("run", {required("project_dir"), keyword("ref"), keyword("namespace"),
                                 keyword("parameters"), keyword("cache"), keyword("transaction"),
                                 keyword("dry_run"), keyword("strict"), keyword("preview"), keyword("args"),
                                 keyword("priority"), keyword("client_timeout"), keyword("detach", "False")});
Result<Object> run(Receiver self, Bound a) {
  client::RunArguments r;
  // project_dir must be converted before parameters, because the parameters lambda reads
  // r.project_dir; after a reorder it would see an empty path.
  MORVANE_ASSIGN_OR_RETURN(project_dir, required_arg(a[0], "project_dir", extract_project_dir));
  r.project_dir = std::move(project_dir);
  MORVANE_ASSIGN_OR_RETURN(ref, optional_arg(a[1], "ref", extract_ref_name));
  r.ref = std::move(ref);
  MORVANE_ASSIGN_OR_RETURN(ns, optional_arg(a[2], "namespace", extract_namespace_name));
  r.namespace_ = std::move(ns);
  MORVANE_ASSIGN_OR_RETURN(parameters, optional_arg(a[3], "parameters", [&r](PyObject* obj) {
                             return extract_parameters(obj, r.project_dir);
                           }));
  // When parameters is not given, r.parameters keeps the value RunArguments starts with; args
  // below works the same way.
  if (parameters) r.parameters = std::move(*parameters);
  MORVANE_ASSIGN_OR_RETURN(cache, optional_arg(a[4], "cache", extract_text));
  r.cache = std::move(cache);
  MORVANE_ASSIGN_OR_RETURN(transaction, optional_arg(a[5], "transaction", extract_text));
  r.transaction = std::move(transaction);
  MORVANE_ASSIGN_OR_RETURN(dry_run, optional_arg(a[6], "dry_run", extract_bool));
  r.dry_run = dry_run;
  MORVANE_ASSIGN_OR_RETURN(strict, optional_arg(a[7], "strict", extract_text));
  r.strict = std::move(strict);
  MORVANE_ASSIGN_OR_RETURN(preview, optional_arg(a[8], "preview", extract_text));
  r.preview = std::move(preview);
  MORVANE_ASSIGN_OR_RETURN(args, optional_arg(a[9], "args", extract_property_map));
  if (args) r.args = std::move(*args);
  MORVANE_ASSIGN_OR_RETURN(priority, optional_arg(a[10], "priority", extract_priority));
  r.priority = priority;
  MORVANE_ASSIGN_OR_RETURN(timeout, optional_arg(a[11], "client_timeout", extract_u64));
  r.client_timeout = timeout;
  MORVANE_ASSIGN_OR_RETURN(detach, option_flag(a[12], "detach"));
  r.detach = detach;
  // Every argument is converted before the client is borrowed, so a bad argument fails before
  // run_project starts anything; the exclusive borrow covers the whole run, and its RunState is
  // wrapped by run_state_to_python.
  return self.exclusive([&](ClientRecord& c) { return client::run_project(c, std::move(r)); },
                        through(run_state_to_python));
}

}  // namespace

const ClientMethodDef kRunMethods[] = {
    client_method<run, kRun>(
        "Run a pipeline project from a local directory as a job.\n\n"
        "```python\nimport morvane\n\nclient = morvane.Client()\n"
        "state = client.run(\"./my_project\", ref=\"dev\", parameters={\"day\": \"2024-01-01\"})\n"
        "if state.job_status != \"SUCCESS\":\n    print(state.error)\n```\n\n"
        "Parameters:\n"
        "    project_dir: The directory that holds morvane_project.yml (or .yaml).\n"
        "    ref: The ref, branch name or tag name to run from.\n"
        "    namespace: The namespace to run in; not set: the default namespace.\n"
        "    parameters: Values for templating into SQL or Python models.\n"
        "    cache: 'on' or 'off': turn caching on or off (default 'on').\n"
        "    transaction: 'on' or 'off': turn transaction mode on or off (default 'on').\n"
        "    dry_run: Turn dry-run mode on or off (models are not materialized).\n"
        "    strict: 'on' or 'off': turn strict schema validation on or off.\n"
        "    preview: The preview mode.\n"
        "    args: Further arguments.\n"
        "    priority: Optional job priority from 1 to 10, 10 the highest.\n"
        "    client_timeout: Seconds after which the call gives up and the remote job is cancelled.\n"
        "    detach: Return right after submission instead of following the job.\n\n"
        "Returns:\n    A `RunState` object."),
};

// Registers the run method under the family name "run" with no classes of its own.
const Family kRunMethodsFamily{"run", {}, kRunMethods};

}  // namespace morvane::py
