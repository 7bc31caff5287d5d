// Client methods of the query family: query, scan, query_to_generator and the three file writers.
// Each converts its arguments, loads the Arrow library after `import pyarrow`, runs the core query
// flow and hands the result to pyarrow through the Arrow C stream and data interfaces.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/arrow_library.h"
#include "client/query.h"
#include "python/catalog_args.h"
#include "python/method_frame.h"
#include "python/row_iterator.h"
#include "python/signals.h"
#include "util/interrupt.h"

namespace morvane::py {
namespace {

// ---- pyarrow and the Arrow library ----

// `import pyarrow` (its ImportError when missing), then _arrow.so from the wheel's library folder.
// pyarrow's lookup runs pkg-config: its failure only leaves the folder unknown, but an interrupt
// meanwhile stops the call.
Result<const MorvaneArrowApi*> arrow_api() {
  Object pyarrow = Object::steal(PyImport_ImportModule("pyarrow"));
  if (!pyarrow) return Error::fetch();
  static const MorvaneArrowApi* loaded = nullptr;
  if (loaded != nullptr) return loaded;
  std::string dir;
  Object dirs = Object::steal(PyObject_CallMethod(pyarrow.get(), "get_library_dirs", nullptr));
  if (dirs && PyList_Check(dirs.get()) && PyList_GET_SIZE(dirs.get()) > 0) {
    if (auto text = extract_text(PyList_GET_ITEM(dirs.get(), 0))) dir = std::move(*text);
  }
  if (!clear_ordinary_error()) return Error::fetch();
  auto api = client::load_arrow_library(dir);
  if (!api) return Error::of(PyExc_ImportError, std::move(api).error());
  loaded = *api;
  return loaded;
}

Result<Object> python_attr(const char* module, const char* name) {
  Object mod = Object::steal(PyImport_ImportModule(module));
  if (!mod) return Error::fetch();
  Object attr = Object::steal(PyObject_GetAttrString(mod.get(), name));
  if (!attr) return Error::fetch();
  return attr;
}

// ---- Arrow C interface capsules ----

// The capsule name the Arrow PyCapsule interface gives each structure.
template <class T>
constexpr const char* kCapsuleName = nullptr;
template <>
constexpr const char* kCapsuleName<ArrowArrayStream> = "arrow_array_stream";
template <>
constexpr const char* kCapsuleName<ArrowSchema> = "arrow_schema";
template <>
constexpr const char* kCapsuleName<ArrowArray> = "arrow_array";

template <class T>
void release_capsule(PyObject* capsule) {
  auto* owned = static_cast<T*>(PyCapsule_GetPointer(capsule, kCapsuleName<T>));
  if (owned == nullptr) return PyErr_Clear();
  if (owned->release != nullptr) owned->release(owned);
  delete owned;
}

// A capsule owning a heap copy of `value` (taken over); empty, with the structure released, when
// it cannot be made.
template <class T>
Object arrow_capsule(const T& value) {
  auto* owned = new T(value);
  Object capsule = Object::steal(PyCapsule_New(owned, kCapsuleName<T>, &release_capsule<T>));
  if (!capsule) {
    owned->release(owned);
    delete owned;
  }
  return capsule;
}

// A method that answers its bound object whatever it is given (the requested schema is ignored:
// the result keeps its own).
PyObject* give_bound(PyObject* self, PyObject* const*, Py_ssize_t, PyObject*) { return Py_NewRef(self); }
PyMethodDef kStreamExport{"__arrow_c_stream__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&give_bound)),
                          METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef kArrayExport{"__arrow_c_array__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&give_bound)),
                         METH_FASTCALL | METH_KEYWORDS, nullptr};

// A transient object whose one attribute, `method`, hands out `bound`.
Result<Object> exporter(PyMethodDef* method, Object bound) {
  Object fn = Object::steal(PyCFunction_New(method, bound.get()));
  if (!fn) return Error::fetch();
  MORVANE_ASSIGN_OR_RETURN(namespace_class, python_attr("types", "SimpleNamespace"));
  Object kwargs = Object::steal(PyDict_New());
  if (!kwargs || PyDict_SetItemString(kwargs.get(), method->ml_name, fn.get()) != 0) return Error::fetch();
  Object empty = Object::steal(PyTuple_New(0));
  if (!empty) return Error::fetch();
  Object out = Object::steal(PyObject_Call(namespace_class.get(), empty.get(), kwargs.get()));
  if (!out) return Error::fetch();
  return out;
}

// pyarrow.table over the stream, sharing its buffers.
Result<Object> stream_to_table(client::ResultStream stream) {
  Object capsule = arrow_capsule(*stream.get());
  stream.get()->release = nullptr;  // moved into the capsule
  if (!capsule) return Error::fetch();
  MORVANE_ASSIGN_OR_RETURN(table, python_attr("pyarrow", "table"));
  MORVANE_ASSIGN_OR_RETURN(source, exporter(&kStreamExport, std::move(capsule)));
  Object result = Object::steal(PyObject_CallOneArg(table.get(), source.get()));
  if (!result) return Error::fetch();
  return result;
}

// pyarrow.record_batch over one batch and its schema (both taken over).
Result<Object> record_batch(ArrowSchema schema, ArrowArray array) {
  Object schema_capsule = arrow_capsule(schema);
  Object array_capsule = arrow_capsule(array);
  if (!schema_capsule || !array_capsule) return Error::fetch();
  Object pair = Object::steal(PyTuple_Pack(2, schema_capsule.get(), array_capsule.get()));
  if (!pair) return Error::fetch();
  MORVANE_ASSIGN_OR_RETURN(record_batch, python_attr("pyarrow", "record_batch"));
  MORVANE_ASSIGN_OR_RETURN(source, exporter(&kArrayExport, std::move(pair)));
  Object batch = Object::steal(PyObject_CallOneArg(record_batch.get(), source.get()));
  if (!batch) return Error::fetch();
  return batch;
}

// The rows `offset` to `offset + count` of a pyarrow.RecordBatch as its to_pylist().
Result<Object> batch_rows(const Object& batch, int64_t offset, int64_t count) {
  Object slice = Object::steal(PyObject_CallMethod(batch.get(), "slice", "LL", static_cast<long long>(offset),
                                                   static_cast<long long>(count)));
  if (!slice) return Error::fetch();
  Object rows = Object::steal(PyObject_CallMethod(slice.get(), "to_pylist", nullptr));
  if (!rows) return Error::fetch();
  if (!PyList_Check(rows.get())) return cast_error(rows.get(), "PyList");
  return rows;
}

// ---- the row iterator's source ----

// The most values (rows times columns) turned into Python objects at once: a batch may declare
// any number of rows at no cost (a null column, no columns at all), and pyarrow converts a slice
// without running the signal handlers or letting go of what it made.
constexpr int64_t kRowValuesAtOnce = 1 << 16;

class BatchRows final : public RowSource {
 public:
  explicit BatchRows(client::ResultStream stream) : stream_(std::move(stream)) {}

  Result<Object> next_row() override {
    if (rows_ && next_ < static_cast<size_t>(PyList_GET_SIZE(rows_.get()))) {
      return Object::borrow(PyList_GET_ITEM(rows_.get(), next_++));
    }
    rows_ = Object();
    // Every pass converts one slice of a batch; a batch whose rows are all gone is passed over.
    for (;;) {
      if (!batch_ || converted_ == batch_rows_) {
        batch_ = Object();
        auto batch = client::next_result_batch(stream_);
        if (!batch) return to_exception(std::move(batch).error());
        if (!*batch) return Object();  // the end
        batch_rows_ = (*batch)->array.length;
        per_slice_ = std::max<int64_t>(1, kRowValuesAtOnce / std::max<int64_t>(1, (*batch)->schema.n_children));
        converted_ = 0;
        MORVANE_ASSIGN_OR_RETURN(converted, record_batch((*batch)->schema, (*batch)->array));
        batch_ = std::move(converted);
      } else if (interrupt::requested()) {  // a long batch: a caller looping in C (list()) can still stop
        return signal_exception();
      }
      int64_t count = std::min(per_slice_, batch_rows_ - converted_);
      MORVANE_ASSIGN_OR_RETURN(rows, batch_rows(batch_, converted_, count));
      converted_ += count;
      if (PyList_GET_SIZE(rows.get()) == 0) continue;
      rows_ = std::move(rows);
      next_ = 1;
      return Object::borrow(PyList_GET_ITEM(rows_.get(), 0));
    }
  }

 private:
  client::ResultStream stream_;
  Object batch_;            // the pyarrow.RecordBatch being converted
  int64_t batch_rows_ = 0;  // its rows
  int64_t converted_ = 0;   // and those turned into dicts so far
  int64_t per_slice_ = 1;
  Object rows_;  // the rows of the current slice
  size_t next_ = 0;
};

// ---- arguments ----

Result<std::optional<std::string>> opt_ref(PyObject* obj) { return optional_arg(obj, "ref", extract_ref_name); }
Result<std::optional<std::string>> opt_namespace(PyObject* obj) {
  return optional_arg(obj, "namespace", extract_namespace_name);
}

Result<std::string> extract_path(PyObject* obj) { return extract_path_as(obj, "PathBuf"); }

// The options every query method shares, in signature order; a null `ref` or `max_rows` slot is
// one the method does not have (or converted itself).
struct OptionSlots {
  PyObject* ref;
  PyObject* max_rows;
  PyObject* cache;
  PyObject* namespace_name;
  PyObject* args;
  PyObject* priority;
  PyObject* client_timeout;
};

// `a` from `first` on: ref, max_rows, cache, namespace, args, priority, client_timeout.
OptionSlots query_options(Bound a, size_t first) {
  return {a[first], a[first + 1], a[first + 2], a[first + 3], a[first + 4], a[first + 5], a[first + 6]};
}

Result<Ok> convert_options(const OptionSlots& o, client::QueryRequest& out) {
  if (o.ref) {
    MORVANE_ASSIGN_OR_RETURN(ref, opt_ref(o.ref));
    out.ref = std::move(ref);
  }
  MORVANE_ASSIGN_OR_RETURN(max_rows, optional_arg(o.max_rows, "max_rows", extract_u64));
  out.max_rows = max_rows;
  MORVANE_ASSIGN_OR_RETURN(cache, optional_arg(o.cache, "cache", extract_text));
  out.cache = std::move(cache);
  MORVANE_ASSIGN_OR_RETURN(ns, opt_namespace(o.namespace_name));
  out.namespace_name = std::move(ns);
  MORVANE_ASSIGN_OR_RETURN(args, optional_arg(o.args, "args", extract_property_map));
  if (args) out.args = std::move(*args);
  MORVANE_ASSIGN_OR_RETURN(priority, optional_arg(o.priority, "priority", extract_priority));
  out.priority = priority;
  MORVANE_ASSIGN_OR_RETURN(timeout, optional_arg(o.client_timeout, "client_timeout", extract_u64));
  out.client_timeout = timeout;
  return Ok{};
}

// Runs the query under the Client's borrow, then hands its result stream to `present`.
template <class Present>
Result<Object> run_query(Receiver& self, const MorvaneArrowApi& arrow, const client::QueryRequest& request,
                         Present present) {
  return self.exclusive(
      [&](ClientRecord& c) { return client::execute_query(c, arrow, request); },
      through(present));
}

Result<Object> collect_table(const MorvaneArrowApi& arrow, client::ResultStream source) {
  auto collected = client::collect_result(arrow, std::move(source));
  if (!collected) return to_exception(std::move(collected).error());
  return stream_to_table(std::move(*collected));
}

// A query whose result becomes one pyarrow.Table.
Result<Object> run_table_query(Receiver& self, const MorvaneArrowApi& arrow, client::QueryRequest& request) {
  request.reading = client::Reading::Whole;
  return run_query(self, arrow, request,
                   [&arrow](client::ResultStream stream) { return collect_table(arrow, std::move(stream)); });
}

Result<Object> write_file(const MorvaneArrowApi& arrow, client::ResultStream source, int format,
                          const std::string& path) {
  auto written = client::write_result_file(arrow, std::move(source), format, path);
  if (!written) return to_exception(std::move(written).error());
  MORVANE_ASSIGN_OR_RETURN(path_class, python_attr("pathlib", "Path"));
  MORVANE_ASSIGN_OR_RETURN(text, path_text(path));
  Object out = Object::steal(PyObject_CallOneArg(path_class.get(), text.get()));
  if (!out) return Error::fetch();
  return out;
}

// ---- the methods ----

#define MORVANE_QUERY_OPTIONS                                                                            \
  keyword("ref"), keyword("max_rows"), keyword("cache"), keyword("namespace"), keyword("args"), \
      keyword("priority"), keyword("client_timeout")

constexpr MethodSig kQuery("query", {required("query"), MORVANE_QUERY_OPTIONS});
Result<Object> query(Receiver self, Bound a) {
  client::QueryRequest request;
  MORVANE_ASSIGN_OR_RETURN(sql, required_arg(a[0], "query", extract_text));
  request.sql = std::move(sql);
  MORVANE_RETURN_IF_ERROR(convert_options(query_options(a, 1), request));
  MORVANE_ASSIGN_OR_RETURN(arrow, arrow_api());
  return run_table_query(self, *arrow, request);
}

constexpr MethodSig kQueryToGenerator("query_to_generator", {required("query"), MORVANE_QUERY_OPTIONS});
Result<Object> query_to_generator(Receiver self, Bound a) {
  client::QueryRequest request;
  MORVANE_ASSIGN_OR_RETURN(sql, required_arg(a[0], "query", extract_text));
  request.sql = std::move(sql);
  MORVANE_RETURN_IF_ERROR(convert_options(query_options(a, 1), request));
  MORVANE_ASSIGN_OR_RETURN(arrow, arrow_api());
  return run_query(self, *arrow, request, [](client::ResultStream stream) {
    return create_row_iterator_object(std::make_unique<BatchRows>(std::move(stream)));
  });
}

Result<Object> file_method(Receiver self, Bound a, int format) {
  client::QueryRequest request;
  MORVANE_ASSIGN_OR_RETURN(path, required_arg(a[0], "path", extract_path));
  MORVANE_ASSIGN_OR_RETURN(sql, required_arg(a[1], "query", extract_text));
  request.sql = std::move(sql);
  MORVANE_RETURN_IF_ERROR(convert_options(query_options(a, 2), request));
  MORVANE_ASSIGN_OR_RETURN(arrow, arrow_api());
  return run_query(self, *arrow, request, [&](client::ResultStream stream) {
    return write_file(*arrow, std::move(stream), format, path);
  });
}

constexpr MethodSig kQueryToParquetFile("query_to_parquet_file",
                                        {required("path"), required("query"), MORVANE_QUERY_OPTIONS});
Result<Object> query_to_parquet_file(Receiver self, Bound a) { return file_method(self, a, MORVANE_FORMAT_PARQUET); }

constexpr MethodSig kQueryToCsvFile("query_to_csv_file", {required("path"), required("query"), MORVANE_QUERY_OPTIONS});
Result<Object> query_to_csv_file(Receiver self, Bound a) { return file_method(self, a, MORVANE_FORMAT_CSV); }

constexpr MethodSig kQueryToJsonFile("query_to_json_file", {required("path"), required("query"),
                                                            keyword("file_format", "\"json\""),
                                                            MORVANE_QUERY_OPTIONS});
Result<Object> query_to_json_file(Receiver self, Bound a) {
  client::QueryRequest request;
  MORVANE_ASSIGN_OR_RETURN(path, required_arg(a[0], "path", extract_path));
  MORVANE_ASSIGN_OR_RETURN(sql, required_arg(a[1], "query", extract_text));
  request.sql = std::move(sql);
  std::string file_format = "json";
  if (a[2] != nullptr) {
    MORVANE_ASSIGN_OR_RETURN(given, required_arg(a[2], "file_format", extract_text));
    file_format = std::move(given);
  }
  MORVANE_RETURN_IF_ERROR(convert_options(query_options(a, 3), request));
  int format;
  if (file_format == "jsonl") {
    format = MORVANE_FORMAT_JSON_LINES;
  } else if (file_format == "json") {
    format = MORVANE_FORMAT_JSON;
  } else {
    return Error::value_error("file_format must be 'json' or 'jsonl', got '" + file_format + "'");
  }
  MORVANE_ASSIGN_OR_RETURN(arrow, arrow_api());
  return run_query(self, *arrow, request, [&](client::ResultStream stream) {
    return write_file(*arrow, std::move(stream), format, path);
  });
}

constexpr MethodSig kScan("scan", {required("table"), keyword("ref"), keyword("columns"), keyword("filters"),
                                   keyword("limit"), keyword("cache"), keyword("namespace"), keyword("args"),
                                   keyword("priority"), keyword("client_timeout")});
Result<Object> scan(Receiver self, Bound a) {
  client::ScanRequest request;
  MORVANE_ASSIGN_OR_RETURN(table, required_arg(a[0], "table", extract_text));
  request.table = std::move(table);
  MORVANE_ASSIGN_OR_RETURN(ref, opt_ref(a[1]));
  request.query.ref = std::move(ref);
  MORVANE_ASSIGN_OR_RETURN(columns, optional_arg(a[2], "columns", extract_text_sequence));
  request.columns = std::move(columns);
  MORVANE_ASSIGN_OR_RETURN(filters, optional_arg(a[3], "filters", extract_text));
  request.filters = std::move(filters);
  MORVANE_ASSIGN_OR_RETURN(limit, optional_arg(a[4], "limit", extract_u64));
  request.limit = limit;
  // cache, namespace, args, priority, client_timeout: as every query method has them.
  MORVANE_RETURN_IF_ERROR(convert_options({nullptr, nullptr, a[5], a[6], a[7], a[8], a[9]}, request.query));
  auto query = client::scan_query(std::move(request));
  if (!query) return to_exception(std::move(query).error());
  MORVANE_ASSIGN_OR_RETURN(arrow, arrow_api());
  return run_table_query(self, *arrow, *query);
}

// The parameter lines of the docs, in signature order; `scan` has no max_rows.
#define MORVANE_REF_DOC "    ref: Optional[Union[str, Ref]]: The ref, branch name or tag name to read from.\n"
#define MORVANE_MAX_ROWS_DOC "    max_rows: Optional[int]: The largest number of rows to return (None: no limit).\n"
#define MORVANE_JOB_OPTIONS_DOC                                                                               \
  "    cache: Optional[str]: Turn caching of the query 'on' or 'off'.\n"                                       \
  "    namespace: Optional[Union[str, Namespace]]: The namespace to run in (not set: the account's default "  \
  "namespace).\n"                                                                                             \
  "    args: Optional[dict[str, str]]: Further arguments passed to the backend.\n"                             \
  "    priority: Optional[int]: An optional job priority from 1 to 10, 10 the highest.\n"                      \
  "    client_timeout: Optional[int]: A number of seconds after which the call gives up and the remote job "   \
  "is cancelled.\n"
#define MORVANE_OPTIONS_DOC MORVANE_REF_DOC MORVANE_MAX_ROWS_DOC MORVANE_JOB_OPTIONS_DOC
#define MORVANE_FILE_DOC                                                  \
  "    path: Union[str, pathlib.Path]: The output file.\n" \
  "    query: str: The SQL query to run.\n"

}  // namespace

const ClientMethodDef kQueryMethods[] = {
    client_method<query, kQuery>("Execute a SQL query and return the result as a pyarrow.Table.\n\n"
                                 "Parameters:\n    query: str: The SQL query to run.\n"
                                 MORVANE_OPTIONS_DOC "\n"
                                 "Returns:\n    pyarrow.Table"),
    client_method<query_to_generator, kQueryToGenerator>(
        "Execute a SQL query and return an iterator of rows, each a dict of column name to value.\n\n"
        "Parameters:\n    query: str: The SQL query to run.\n" MORVANE_OPTIONS_DOC "\n"
        "Returns:\n    typing.Iterator[dict[str, typing.Any]]"),
    client_method<query_to_parquet_file, kQueryToParquetFile>(
        "Execute a SQL query and write the result to a Parquet file.\n\n"
        "Parameters:\n" MORVANE_FILE_DOC MORVANE_OPTIONS_DOC "\n"
        "Returns:\n    pathlib.Path"),
    client_method<query_to_csv_file, kQueryToCsvFile>(
        "Execute a SQL query and write the result to a CSV file.\n\n"
        "Parameters:\n" MORVANE_FILE_DOC MORVANE_OPTIONS_DOC "\n"
        "Returns:\n    pathlib.Path"),
    client_method<query_to_json_file, kQueryToJsonFile>(
        "Execute a SQL query and write the result to a JSON file.\n\n"
        "Parameters:\n" MORVANE_FILE_DOC
        "    file_format: Literal['json', 'jsonl']: one JSON array (default) or one object per line.\n"
        MORVANE_OPTIONS_DOC "\n"
        "Returns:\n    pathlib.Path"),
    client_method<scan, kScan>(
        "Read a table, optionally only some columns, rows matching a filter, and a row limit.\n\n"
        "Parameters:\n    table: str: The table to read.\n" MORVANE_REF_DOC
        "    columns: Optional[list[str]]: The columns to read.\n"
        "    filters: Optional[str]: One SQL expression rows must match.\n"
        "    limit: Optional[int]: The largest number of rows to return.\n" MORVANE_JOB_OPTIONS_DOC "\n"
        "Returns:\n    pyarrow.Table"),
};

const Family kQueryMethodsFamily{"query", {}, kQueryMethods};

}  // namespace morvane::py
