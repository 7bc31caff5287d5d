// Client: the constructor's argument conversion, the receiver borrows, the shared argument checks.
#include "python/client.h"

#include <string>

#include "python/args.h"
#include "python/catalog_args.h"
#include "python/catalog_classes.h"
#include "python/family.h"
#include "python/method_frame.h"
#include "python/failures.h"
#include "python/trampoline.h"
#include "util/try.h"

namespace morvane::py {

namespace {

// Constructor parameters; the class's text signature is made from them at start-up.
constexpr Param kClientParams[] = {optional("profile"), optional("api_key"), optional("client_timeout"),
                                   optional("config_file_path")};

// Class docstring, paired with kClientParams through kClientConstructor.
constexpr const char kClientDoc[] =
    "A client for the Morvane API.\n"
    "\n"
    "#### Using the client\n"
    "\n"
    "```python\n"
    "import morvane\n"
    "\n"
    "client = morvane.Client()\n"
    "table = client.query(\"SELECT * FROM sales.orders LIMIT 10\", ref='main')\n"
    "df = table.to_pandas()\n"
    "```\n"
    "\n"
    "#### Notes on authentication\n"
    "\n"
    "The API key is looked up in this order:\n"
    "\n"
    "1. the environment variable `MORVANE_API_KEY`;\n"
    "2. the profile named by `MORVANE_PROFILE` (else the profile `default`) in the\n"
    "   configuration file `~/.morvane/config.yml`.\n"
    "\n"
    "The `api_key` and `profile` arguments override the environment:\n"
    "\n"
    "```python\n"
    "client = morvane.Client(api_key=\"my-key\")\n"
    "client = morvane.Client(profile=\"staging\")\n"
    "```\n"
    "\n"
    "#### Handling Exceptions\n"
    "\n"
    "Catalog operations raise subclasses of `morvane.exceptions.MorvaneError` that mirror\n"
    "HTTP status codes:\n"
    "\n"
    "- 400: `InvalidDataError`\n"
    "- 401: `UnauthorizedError`\n"
    "- 403: `ForbiddenError`\n"
    "- 404: `ResourceNotFoundError`, `ApiRouteError`\n"
    "- 405: `ApiMethodError`\n"
    "- 409: `UpdateConflictError`\n"
    "- 429: `TooManyRequestsError`\n"
    "\n"
    "Run, query, scan and import operations raise `MorvaneJobError`; run and import\n"
    "operations also return a state object whose `job_status` tells the outcome.\n"
    "\n"
    "## Examples\n"
    "\n"
    "```python\n"
    "state = client.run(\"./my_project\", ref=\"main\")\n"
    "if state.job_status != \"SUCCESS\":\n"
    "    print(state.error)\n"
    "```\n"
    "\n"
    "Parameters:\n"
    "    profile: the profile of the configuration file to use.\n"
    "    api_key: the API key; overrides the environment and the configuration file.\n"
    "    client_timeout: the timeout in seconds for all requests.\n"
    "    config_file_path: the configuration file to read; when given, environment-based\n"
    "        configuration is not used.\n";

// Converts the arguments, builds the client core, wraps it in a new instance of `type`.
Result<Object> client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Built once on the first call. `a` receives one object per parameter, in the order of
  // kClientParams.
  static const Signature sig = make_signature("Client.__new__", kClientParams);
  PyObject* a[4];
  MORVANE_RETURN_IF_ERROR(bind_tuple(sig, args, kwargs, a));
  client::ClientOptions options;
  MORVANE_ASSIGN_OR_RETURN(profile, optional_arg(a[0], "profile", extract_text));
  options.profile = std::move(profile);
  MORVANE_ASSIGN_OR_RETURN(api_key, optional_arg(a[1], "api_key", extract_text));
  options.api_key = std::move(api_key);
  MORVANE_ASSIGN_OR_RETURN(timeout, optional_arg(a[2], "client_timeout", extract_u64));
  // The timeout is 30 when the argument is omitted.
  options.client_timeout = timeout.value_or(30);
  MORVANE_ASSIGN_OR_RETURN(config_path, optional_arg(a[3], "config_file_path", extract_text));
  options.config_file_path = std::move(config_path);
  auto built = client::build_client(options);
  // Failures from building the client core become Python exceptions through to_exception.
  if (!built) return to_exception(built.error());
  // Uses the `type` that __new__ was called with, not type_object, so the instance gets the type
  // that the call names.
  return create_object_in(kClientDef, std::move(*built), type);
}

// This tp_new slot is what lets Python instantiate Client; build_type disallows instantiation for
// a class without one.
PyType_Slot client_slots[] = {{Py_tp_new, reinterpret_cast<void*>(&new_slot<client_new>)}, {0, nullptr}};
MemberBlock client_block{nullptr, nullptr, client_slots};

}  // namespace

// The null module gives the name "builtins.Client", and the null doc adds no tp_doc slot. The
// class cannot be subclassed, and its instances hold a ClientRecord.
constinit ClassDef kClientDef{"Client", nullptr, nullptr, nullptr, Root::Object, false,
                              sizeof(Instance<ClientRecord>), &object_dealloc<ClientRecord>};

namespace {

// The bytes of a path text as open() and os.fsencode give them: the file-system encoding with its
// error handler (surrogateescape on Linux, which gives back the bytes os.fsdecode took in).
Result<std::string> file_system_bytes(PyObject* text) {
  // Encodes with the file-system encoding and its error handler, then copies the bytes out,
  // including any embedded NUL.
  Object bytes = Object::steal(PyUnicode_EncodeFSDefault(text));
  if (!bytes) return Error::fetch();
  return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
}

}  // namespace

// A str is encoded directly. Other objects go through the os.fspath protocol. A result that is not
// a str, such as bytes, is reported as a TypeError naming `target`. If the fspath call fails and
// clear_ordinary_error returns false, the pending error is passed on; otherwise it is replaced by
// that TypeError.
Result<std::string> extract_path_as(PyObject* obj, const char* target) {
  if (PyUnicode_Check(obj)) return file_system_bytes(obj);
  Object path = Object::steal(PyOS_FSPath(obj));
  if (!path) {
    if (!clear_ordinary_error()) return Error::fetch();
    return cast_error(obj, target);
  }
  if (!PyUnicode_Check(path.get())) return cast_error(path.get(), target);
  return file_system_bytes(path.get());
}

// commit_properties stays unset when the argument is absent; commit_body takes whatever
// optional_arg gives.
Result<api::CommitFields> commit_fields(PyObject* body, PyObject* properties) {
  api::CommitFields commit;
  MORVANE_ASSIGN_OR_RETURN(text, optional_arg(body, "commit_body", extract_text));
  commit.commit_body = std::move(text);
  MORVANE_ASSIGN_OR_RETURN(map, optional_arg(properties, "commit_properties", extract_property_map));
  if (map) commit.commit_properties = std::move(*map);
  return commit;
}

// Checks the type first, then takes a shared borrow. The guard moves into the ClientRef, so the
// borrow lasts as long as the ClientRef does.
Result<ClientRef> ClientRef::shared(PyObject* self) {
  auto c = cast(self, kClientDef);
  if (!c) return std::move(c).error();
  auto b = SharedBorrow::take(self);
  if (!b) return std::move(b).error();
  return ClientRef(&record_of<ClientRecord>(self), std::move(*b), std::nullopt);
}

// Same as `shared`, but the ClientRef holds an exclusive borrow.
Result<ClientRef> ClientRef::exclusive(PyObject* self) {
  auto c = cast(self, kClientDef);
  if (!c) return std::move(c).error();
  auto b = ExclusiveBorrow::take(self);
  if (!b) return std::move(b).error();
  return ClientRef(&record_of<ClientRecord>(self), std::nullopt, std::move(*b));
}

// A str that fails to convert has its error cleared and gets the same TypeError as an unsupported
// type. For a Namespace, the name is copied while a shared borrow is held. If that borrow fails,
// its error is dropped and the TypeError is returned instead.
Result<std::string> extract_namespace_name(PyObject* obj) {
  if (PyUnicode_Check(obj)) {
    auto text = extract_text(obj);
    if (text) return text;
    PyErr_Clear();
    return Error::type_error("expected str or Namespace");
  }
  if (is_instance(obj, kNamespaceDef)) {
    auto b = SharedBorrow::take(obj);
    if (b) return record_of<api::Namespace>(obj).name;
  }
  return Error::type_error("expected str or Namespace");
}

namespace {
const Constructor kClientConstructor{kClientParams, kClientDoc};
}  // namespace

// Links the class's def to its member block and constructor description.
const ClassEntry kClientClasses[] = {{&kClientDef, &client_block, &kClientConstructor}};

const Family kClientFamily{"client", kClientClasses, {}};

}  // namespace morvane::py
