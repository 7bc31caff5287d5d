// The exception tree of morvane.exceptions: five constructor classes, fifty classes made by name,
// and the deferred exceptions that name them.
#include "python/exceptions.h"
#include "python/family.h"

#include <array>
#include <optional>
#include <string>

#include "api/http_status_text.h"
#include "python/api_error_kind.h"
#include "python/args.h"
#include "python/convert.h"
#include "python/record_class.h"
#include "python/state_classes.h"

namespace morvane::py {
namespace {

// Native fields of a MorvaneHTTPError instance, read back by its four getters; the constructor
// bounds code to 0..65535 so it fits uint16_t.
struct HttpRecord {
  uint16_t code = 0;
  std::string type;
  std::string message;
  std::optional<api::ApiErrorKind> kind;
};

// Fields of TableCreatePlanStatusError: the message and the plan state returned by its state
// getter.
struct PlanStatusRecord {
  std::string message;
  jobs::TableCreatePlanState state;
};

// Fields of TableCreatePlanApplyStatusError, laid out like PlanStatusRecord but holding the apply
// state.
struct PlanApplyRecord {
  std::string message;
  jobs::TableCreatePlanApplyState state;
};

}  // namespace

// Root of the tree, with an Empty record; its doc is given directly in the "signature\n--\n\n"
// form from which Python takes the text signature MorvaneError(*_args).
constinit ClassDef kMorvaneErrorDef{"MorvaneError", "morvane.exceptions", "MorvaneError(*_args)\n--\n\n", nullptr,
                                    Root::Exception, true, sizeof(ExcInstance<Empty>), &exception_dealloc<Empty>};
// The docs of the four classes below are made at start-up from their constructors' tables.
constinit ClassDef kMorvaneHTTPErrorDef{"MorvaneHTTPError", "morvane.exceptions", nullptr, &kMorvaneErrorDef,
                                        Root::Exception, true, sizeof(ExcInstance<HttpRecord>),
                                        &exception_dealloc<HttpRecord>};
// A MorvaneError subclass with an Empty record and no fields of its own.
constinit ClassDef kTableCreatePlanErrorDef{"TableCreatePlanError", "morvane.exceptions", nullptr, &kMorvaneErrorDef,
                                            Root::Exception, true, sizeof(ExcInstance<Empty>), &exception_dealloc<Empty>};
// Derives from TableCreatePlanError, while the apply variant below derives from MorvaneError
// directly.
constinit ClassDef kTableCreatePlanStatusErrorDef{
    "TableCreatePlanStatusError", "morvane.exceptions", nullptr, &kTableCreatePlanErrorDef, Root::Exception, false,
    sizeof(ExcInstance<PlanStatusRecord>), &exception_dealloc<PlanStatusRecord>};
constinit ClassDef kTableCreatePlanApplyStatusErrorDef{
    "TableCreatePlanApplyStatusError", "morvane.exceptions", nullptr, &kMorvaneErrorDef, Root::Exception, false,
    sizeof(ExcInstance<PlanApplyRecord>), &exception_dealloc<PlanApplyRecord>};

namespace {

// Sentinel bases for kCreated, negative so they never collide with an Exc index, which starts at
// 0.
constexpr int kHttpBase = -1;
constexpr int kErrorBase = -2;

// One class made by name at run time: its class name and where its base comes from.
struct CreatedClass {
  const char* name;
  int base;  // an Exc index, or kHttpBase / kErrorBase
};

// Turns an Exc name into its index, so a base may name a class listed later in the table.
#define E(x) static_cast<int>(Exc::x)
// Indexed by Exc, so entries stay in the order of the Exc enum, and each base chain ends at
// kHttpBase or kErrorBase; e.g. NotAWriteBranchRefError derives from NotABranchRefError, then
// InvalidRefError, then BadRequestError, then MorvaneHTTPError.
const std::array<CreatedClass, static_cast<size_t>(Exc::Count)> kCreated = {{
    {"BadRequestError", kHttpBase},
    {"InvalidDataError", E(BadRequestError)},
    {"InvalidRefError", E(BadRequestError)},
    {"NotABranchRefError", E(InvalidRefError)},
    {"NotATagRefError", E(InvalidRefError)},
    {"NotAWriteBranchRefError", E(NotABranchRefError)},
    {"SameRefError", E(InvalidRefError)},
    {"UnauthorizedError", kHttpBase},
    {"CreateBranchForbiddenError", E(ForbiddenError)},
    {"CreateNamespaceForbiddenError", E(ForbiddenError)},
    {"CreateTagForbiddenError", E(ForbiddenError)},
    {"DeleteBranchForbiddenError", E(ForbiddenError)},
    {"DeleteNamespaceForbiddenError", E(ForbiddenError)},
    {"DeleteTableForbiddenError", E(ForbiddenError)},
    {"DeleteTagForbiddenError", E(ForbiddenError)},
    {"ForbiddenError", kHttpBase},
    {"MergeForbiddenError", E(ForbiddenError)},
    {"RenameBranchForbiddenError", E(ForbiddenError)},
    {"RenameTagForbiddenError", E(ForbiddenError)},
    {"RevertTableForbiddenError", E(ForbiddenError)},
    {"ApiMethodError", E(ResourceNotFoundError)},
    {"BranchNotFoundError", E(ResourceNotFoundError)},
    {"NamespaceNotFoundError", E(ResourceNotFoundError)},
    {"NotFoundError", kHttpBase},
    {"RefNotFoundError", E(ResourceNotFoundError)},
    {"ResourceNotFoundError", E(NotFoundError)},
    {"TableNotFoundError", E(ResourceNotFoundError)},
    {"TagNotFoundError", E(ResourceNotFoundError)},
    {"ApiRouteError", E(MethodNotAllowedError)},
    {"MethodNotAllowedError", kHttpBase},
    {"BranchExistsError", E(UpdateConflictError)},
    {"BranchHeadChangedError", E(UpdateConflictError)},
    {"ConflictError", kHttpBase},
    {"MergeConflictError", E(UpdateConflictError)},
    {"NamespaceExistsError", E(UpdateConflictError)},
    {"NamespaceIsNotEmptyError", E(UpdateConflictError)},
    {"NamespaceUnresolvedError", E(ConflictError)},
    {"RevertDestinationTableExistsError", E(UpdateConflictError)},
    {"RevertIdenticalTableError", E(UpdateConflictError)},
    {"TagExistsError", E(UpdateConflictError)},
    {"UpdateConflictError", E(ConflictError)},
    {"TooManyRequestsError", kHttpBase},
    {"BadGatewayError", kHttpBase},
    {"GatewayTimeoutError", kHttpBase},
    {"InternalError", kHttpBase},
    {"ServiceUnavailableError", kHttpBase},
    {"MorvaneJobError", kErrorBase},
    {"MorvaneQueryError", E(MorvaneJobError)},
    {"InvalidPlanError", kErrorBase},
    {"NoResultsFoundError", kErrorBase},
}};
#undef E

// Cache of created classes by Exc index; each cell holds the reference from
// PyErr_NewExceptionWithDoc for the life of the process.
std::array<PyObject*, static_cast<size_t>(Exc::Count)> g_created{};  // once-cells, never emptied

// Exception class of each kind, by kind index: the variant name followed by "Error".
Exc kind_exception(uint8_t index) {
  // Linear search by name over the created classes; a kind variant named TagExists would select
  // TagExistsError, and a kind with no matching class panics.
  std::string name = std::string(api::kKinds[index].variant) + "Error";
  for (size_t i = 0; i < kCreated.size(); ++i)
    if (name == kCreated[i].name) return static_cast<Exc>(i);
  panic("no exception class for error kind " + name);
}

// Class for a response without an error kind; any status not listed, e.g. 418, gives nullopt and
// the caller falls back to MorvaneHTTPError itself.
std::optional<Exc> status_exception(uint16_t status) {
  switch (status) {
    case 400: return Exc::BadRequestError;
    case 401: return Exc::UnauthorizedError;
    case 403: return Exc::ForbiddenError;
    case 404: return Exc::NotFoundError;
    case 405: return Exc::MethodNotAllowedError;
    case 409: return Exc::ConflictError;
    case 429: return Exc::TooManyRequestsError;
    case 500: return Exc::InternalError;
    case 502: return Exc::BadGatewayError;
    case 503: return Exc::ServiceUnavailableError;
    case 504: return Exc::GatewayTimeoutError;
    default: return std::nullopt;
  }
}

// A class chosen either from the class layer or among the created classes.
struct ClassRef {
  // When set, the class comes from this definition and created is ignored.
  ClassDef* layer = nullptr;
  // Exc::Count means none; it is only read when layer is null.
  Exc created = Exc::Count;

  // Either path may create the class on first use.
  Object get() const {
    if (layer) return Object::borrow(reinterpret_cast<PyObject*>(type_object(*layer)));
    return exception_type_object(created);
  }
};

// Deferred arguments for a class raised with a message only.
class MessageArgs final : public DeferredArgs {
 public:
  MessageArgs(ClassRef cls, std::string message) : cls_(cls), message_(std::move(message)) {}
  Object exception_class() override { return cls_.get(); }
  // A single str, so the exception is raised with the message as its one argument; on failure the
  // str error is set and null returned, as DeferredArgs requires.
  Object to_python() override {
    auto s = to_py(message_);
    if (!s) {
      std::move(s).error().restore();
      return Object();
    }
    return std::move(*s);
  }

 private:
  ClassRef cls_;
  std::string message_;
};

// Deferred arguments of MorvaneHTTPError and its created subclasses.
class HttpErrorArguments final : public DeferredArgs {
 public:
  HttpErrorArguments(ClassRef cls, HttpRecord record) : cls_(cls), record_(std::move(record)) {}
  Object exception_class() override { return cls_.get(); }
  // The values follow the constructor's parameter order code, type, message, kind; each failing
  // step sets its error and returns null.
  Object to_python() override {
    auto code = to_py_uint(record_.code);
    if (!code) return restored(std::move(code).error());
    auto type = to_py(record_.type);
    if (!type) return restored(std::move(type).error());
    auto message = to_py(record_.message);
    if (!message) return restored(std::move(message).error());
    // The kind is moved out of the record; to_python runs once, since restore releases the
    // arguments right after it.
    Result<Object> kind = record_.kind ? kind_to_python(std::move(*record_.kind)) : none();
    if (!kind) return restored(std::move(kind).error());
    // If packing fails, the null returned comes with the error already set.
    return Object::steal(PyTuple_Pack(4, code->get(), type->get(), message->get(), kind->get()));
  }

 private:
  // Sets the error indicator from e and returns the null that signals it.
  static Object restored(Error e) {
    std::move(e).restore();
    return Object();
  }
  ClassRef cls_;
  HttpRecord record_;
};

// Deferred arguments shared by both plan status errors: Record gives the fields, Def the class and
// MakeState the conversion of the state.
template <class Record, ClassDef& Def, Result<Object> (*MakeState)(decltype(Record::state))>
class PlanArgs final : public DeferredArgs {
 public:
  explicit PlanArgs(Record record) : record_(std::move(record)) {}
  Object exception_class() override { return Object::borrow(reinterpret_cast<PyObject*>(type_object(Def))); }
  Object to_python() override {
    auto message = to_py(record_.message);
    if (!message) {
      std::move(message).error().restore();
      return Object();
    }
    auto state = MakeState(std::move(record_.state));
    if (!state) {
      std::move(state).error().restore();
      return Object();
    }
    // Matches the parameter order message, state of the plan status constructors.
    return Object::steal(PyTuple_Pack(2, message->get(), state->get()));
  }

 private:
  Record record_;
};

// --- Constructors ----------------------------------------------------------------------------

// Parameter tables: the binding of each constructor and its class's text signature.
constexpr Param kHttpErrorParams[] = {required("code"), required("type"), required("message"), optional("kind")};
// Shared by both plan status classes, so both take message first and state second.
constexpr Param kPlanStatusParams[] = {required("message"), required("state")};
const Constructor kHttpErrorConstructor{kHttpErrorParams, "An HTTP error from the API."};
// TableCreatePlanError binds no parameters and has an empty doc.
const Constructor kPlanErrorConstructor{{}, ""};
const Constructor kPlanStatusConstructor{kPlanStatusParams, ""};

// Arguments go through bind_tuple only to be checked; the instance's record is Empty whatever was
// passed.
Result<Object> morvane_error_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"MorvaneError.__new__", nullptr, 0, true};
  auto b = bind_tuple(sig, args, kwargs, nullptr);
  if (!b) return std::move(b).error();
  return create_object_in(kMorvaneErrorDef, Empty{}, type);
}

// Binds against an empty parameter list and builds an instance with an Empty record.
Result<Object> plan_error_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"TableCreatePlanError.__new__", nullptr, 0};
  auto b = bind_tuple(sig, args, kwargs, nullptr);
  if (!b) return std::move(b).error();
  return create_object_in(kTableCreatePlanErrorDef, Empty{}, type);
}

// bind_tuple fills one slot of a per parameter, in the order of kHttpErrorParams.
Result<Object> http_error_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig = make_signature("MorvaneHTTPError.__new__", kHttpErrorParams);
  PyObject* a[4];
  auto b = bind_tuple(sig, args, kwargs, a);
  if (!b) return std::move(b).error();
  HttpRecord record;
  // Codes outside 0..65535 fail before narrowing to uint16_t; only a TypeError from this
  // extraction gets the "argument 'code': " prefix, since with_argument passes other failures
  // unchanged.
  auto code = extract_long_in(a[0], 0, 65535);
  if (!code) return std::move(code).error().with_argument("code");
  record.code = static_cast<uint16_t>(*code);
  auto t = required_arg(a[1], "type", extract_text);
  if (!t) return std::move(t).error();
  record.type = std::move(*t);
  auto m = required_arg(a[2], "message", extract_text);
  if (!m) return std::move(m).error();
  record.message = std::move(*m);
  // When the extracted kind is empty the record keeps none, and the kind getter then returns None.
  auto kind = optional_arg(a[3], "kind", extract_kind);
  if (!kind) return std::move(kind).error();
  record.kind = std::move(*kind);
  return create_object_in(kMorvaneHTTPErrorDef, std::move(record), type);
}

// One constructor for both plan status classes; Extract converts the state argument to the
// record's state type.
template <class Record, ClassDef& Def, auto Extract>
Result<Object> plan_status_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Static so the text outlives the static Signature that keeps its c_str pointer.
  static const std::string qualname = std::string(Def.name) + ".__new__";
  static const Signature sig = make_signature(qualname.c_str(), kPlanStatusParams);
  PyObject* a[2];
  auto b = bind_tuple(sig, args, kwargs, a);
  if (!b) return std::move(b).error();
  auto m = required_arg(a[0], "message", extract_text);
  if (!m) return std::move(m).error();
  auto s = required_arg(a[1], "state", Extract);
  if (!s) return std::move(s).error();
  return create_object_in(Def, Record{std::move(*m), std::move(*s)}, type);
}

// --- Properties ------------------------------------------------------------------------------

template <class R>
Result<Object> exc_field(PyObject* self, Result<Object> (*f)(const R&)) {
  // The shared borrow stays held while the field is read and converted.
  auto borrow = SharedBorrow::take(self, Root::Exception);
  if (!borrow) return std::move(borrow).error();
  return f(record_of<R>(self, Root::Exception));
}

// Adapts a field function to the getter shape, one instantiation per field.
template <class R, Result<Object> (*F)(const R&)>
Result<Object> exc_getter(PyObject* self) {
  return exc_field<R>(self, F);
}

Result<Object> http_code(const HttpRecord& r) { return to_py_uint(r.code); }
Result<Object> http_type(const HttpRecord& r) { return to_py(r.type); }
Result<Object> http_message(const HttpRecord& r) { return to_py(r.message); }
// An absent kind reads as None.
Result<Object> http_kind(const HttpRecord& r) { return r.kind ? kind_to_python(*r.kind) : none(); }

// No setter is given, so these attributes are read-only.
PyGetSetDef http_getset[] = {{"code", &getter_entry<exc_getter<HttpRecord, http_code>>, nullptr, nullptr, nullptr},
                             {"type", &getter_entry<exc_getter<HttpRecord, http_type>>, nullptr, nullptr, nullptr},
                             {"message", &getter_entry<exc_getter<HttpRecord, http_message>>, nullptr, nullptr, nullptr},
                             {"kind", &getter_entry<exc_getter<HttpRecord, http_kind>>, nullptr, nullptr, nullptr},
                             kGetSetEnd};

template <class R>
Result<Object> plan_message(const R& r) {
  return to_py(r.message);
}
Result<Object> plan_state(const PlanStatusRecord& r) { return table_create_plan_state_to_python(r.state); }
Result<Object> apply_state(const PlanApplyRecord& r) { return table_create_plan_apply_state_to_python(r.state); }

PyGetSetDef plan_status_getset[] = {
    {"message", &getter_entry<exc_getter<PlanStatusRecord, plan_message<PlanStatusRecord>>>, nullptr, nullptr, nullptr},
    {"state", &getter_entry<exc_getter<PlanStatusRecord, plan_state>>, nullptr, nullptr, nullptr},
    kGetSetEnd};
PyGetSetDef plan_apply_getset[] = {
    {"message", &getter_entry<exc_getter<PlanApplyRecord, plan_message<PlanApplyRecord>>>, nullptr, nullptr, nullptr},
    {"state", &getter_entry<exc_getter<PlanApplyRecord, apply_state>>, nullptr, nullptr, nullptr},
    kGetSetEnd};

// Each class in this file overrides only __new__ through its slot list.
PyType_Slot morvane_error_slots[] = {{Py_tp_new, reinterpret_cast<void*>(&new_slot<morvane_error_new>)}, {0, nullptr}};
MemberBlock morvane_error_block{nullptr, nullptr, morvane_error_slots};

PyType_Slot http_slots[] = {{Py_tp_new, reinterpret_cast<void*>(&new_slot<http_error_new>)}, {0, nullptr}};
MemberBlock http_block{nullptr, http_getset, http_slots};

PyType_Slot plan_error_slots[] = {{Py_tp_new, reinterpret_cast<void*>(&new_slot<plan_error_new>)}, {0, nullptr}};
MemberBlock plan_error_block{nullptr, nullptr, plan_error_slots};

PyType_Slot plan_status_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_slot<plan_status_new<PlanStatusRecord, kTableCreatePlanStatusErrorDef,
                                                                   extract_table_create_plan_state>>)},
    {0, nullptr}};
MemberBlock plan_status_block{nullptr, plan_status_getset, plan_status_slots};

PyType_Slot plan_apply_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_slot<plan_status_new<PlanApplyRecord, kTableCreatePlanApplyStatusErrorDef,
                                                                  extract_table_create_plan_apply_state>>)},
    {0, nullptr}};
MemberBlock plan_apply_block{nullptr, plan_apply_getset, plan_apply_slots};

// Wraps a class reference and message in a deferred exception; nothing is created in Python until
// it is raised.
Error message_error(ClassRef cls, std::string message) {
  return Error::deferred_of<MessageArgs>(cls, std::move(message));
}

}  // namespace

// Creates a class on first request, its base chain first, and returns it from the cache
// afterwards.
Object exception_type_object(Exc which) {
  size_t i = static_cast<size_t>(which);
  if (g_created[i]) return Object::borrow(g_created[i]);
  Object base;
  // A created base is resolved by recursion, so a first request for SameRefError creates
  // BadRequestError, then InvalidRefError, then SameRefError.
  int b = kCreated[i].base;
  if (b == kHttpBase) {
    base = Object::borrow(reinterpret_cast<PyObject*>(type_object(kMorvaneHTTPErrorDef)));
  } else if (b == kErrorBase) {
    base = Object::borrow(reinterpret_cast<PyObject*>(type_object(kMorvaneErrorDef)));
  } else {
    base = exception_type_object(static_cast<Exc>(b));
  }
  std::string name = std::string("morvane.exceptions.") + kCreated[i].name;
  // The dotted name sets __module__ to morvane.exceptions and __name__ to the last part; no doc is
  // given.
  PyObject* cls = PyErr_NewExceptionWithDoc(name.c_str(), nullptr, base.get(), nullptr);
  // Without this class the exception tree cannot be built: the pending error is read for its text,
  // cleared and turned into a panic.
  if (!cls) {
    std::string description = "unknown error";
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    if (v) {
      if (Object s = Object::steal(PyObject_Str(v))) {
        if (const char* c = PyUnicode_AsUTF8(s.get())) description = c;
      }
    }
    PyErr_Clear();
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
    panic("Failed to initialize new exception type.: " + description);
  }
  // If the cell was filled while this class was being created, the new class is released and the
  // cached one returned, so each Exc keeps one class object.
  if (!g_created[i]) {
    g_created[i] = cls;
  } else {
    Py_DECREF(cls);
  }
  return Object::borrow(g_created[i]);
}

// Adds the names in a fixed order and stops at the first failure, leaving names added before it in
// the module.
Result<Ok> add_exception_classes(PyObject* module) {
  auto r = add_class(module, kApiErrorKindDef);
  if (!r) return r;
  for (ClassDef* def : {&kMorvaneErrorDef, &kMorvaneHTTPErrorDef}) {
    r = add_class(module, *def);
    if (!r) return r;
  }
  for (size_t i = 0; i < kCreated.size(); ++i) {
    // Creating each class here also creates its bases, so every created class exists once the
    // module is filled.
    Object cls = exception_type_object(static_cast<Exc>(i));
    // The module attribute is the class's __name__, the part after the last dot of its dotted
    // name.
    Object name = Object::steal(PyObject_GetAttrString(cls.get(), "__name__"));
    if (!name) return Error::fetch();
    const char* text = PyUnicode_AsUTF8(name.get());
    if (!text) return Error::fetch();
    r = module_add(module, text, std::move(cls));
    if (!r) return r;
  }
  for (ClassDef* def :
       {&kTableCreatePlanApplyStatusErrorDef, &kTableCreatePlanErrorDef, &kTableCreatePlanStatusErrorDef}) {
    r = add_class(module, *def);
    if (!r) return r;
  }
  return Ok{};
}

// Raised as MorvaneError with the message as its only argument.
Error morvane_error_from_string(std::string message) { return message_error({&kMorvaneErrorDef}, std::move(message)); }
Error morvane_error_from_str(std::string_view message) { return morvane_error_from_string(std::string(message)); }
// Names a created class, so its class comes from exception_type_object only when raised.
Error job_error_from_string(std::string message) {
  return message_error({nullptr, Exc::MorvaneJobError}, std::move(message));
}
Error query_error_from_string(std::string message) {
  return message_error({nullptr, Exc::MorvaneQueryError}, std::move(message));
}

// Only ErrorResponse, StatusOnly and Undecodable may reach here, since any other alternative makes
// std::get below throw.
Error exception_for_api_failure(api::ApiRequestError error) {
  using E = api::ApiRequestError;
  if (auto* e = std::get_if<E::ErrorResponse>(&error.v)) {
    // Read before the kind is moved into the record, since it still chooses the class below.
    uint8_t index = e->error.kind.index;
    // The type field is the kind's wire tag; a missing message becomes empty text.
    HttpRecord record{e->status, api::kKinds[index].wire_tag, e->error.message.value_or(std::string()),
                      std::move(e->error.kind)};
    return Error::deferred_of<HttpErrorArguments>(ClassRef{nullptr, kind_exception(index)}, std::move(record));
  }
  uint16_t status = 0;
  std::string message;
  // Without an error body the message is the standard text of the status; an undecodable body
  // wraps that text in "Invalid response (...)".
  if (auto* s = std::get_if<E::StatusOnly>(&error.v)) {
    status = s->status;
    message = api::http_status_text(status);
  } else {
    status = std::get<E::Undecodable>(error.v).status;
    message = "Invalid response (" + api::http_status_text(status) + ")";
  }
  auto which = status_exception(status);
  // E.g. an undecodable 503 raises ServiceUnavailableError with empty type, no kind and message
  // "Invalid response (" plus the status text plus ")"; a 418 raises MorvaneHTTPError itself.
  ClassRef cls = which ? ClassRef{nullptr, *which} : ClassRef{&kMorvaneHTTPErrorDef};
  return Error::deferred_of<HttpErrorArguments>(cls, HttpRecord{status, std::string(), std::move(message), std::nullopt});
}

// Failures before any response, building or transport, become plain MorvaneError with a text; all
// others go through the HTTP path.
Error api_error_to_exception(api::ApiRequestError error) {
  using E = api::ApiRequestError;
  if (std::holds_alternative<E::BuildFailed>(error.v)) return morvane_error_from_str("error building request");
  if (auto* t = std::get_if<E::Transport>(&error.v)) return morvane_error_from_string("transport error: " + t->text);
  return exception_for_api_failure(std::move(error));
}

// The state stays native until the exception is raised, then table_create_plan_state_to_python
// converts it.
Error table_create_plan_status_error(std::string message, jobs::TableCreatePlanState state) {
  using Args = PlanArgs<PlanStatusRecord, kTableCreatePlanStatusErrorDef, table_create_plan_state_to_python>;
  return Error::deferred_of<Args>(PlanStatusRecord{std::move(message), std::move(state)});
}

Error table_create_plan_apply_status_error(std::string message, jobs::TableCreatePlanApplyState state) {
  using Args = PlanArgs<PlanApplyRecord, kTableCreatePlanApplyStatusErrorDef, table_create_plan_apply_state_to_python>;
  return Error::deferred_of<Args>(PlanApplyRecord{std::move(message), std::move(state)});
}

// All entries but MorvaneError have a constructor table, from which their docs are made; the two
// plan status classes share one.
const ClassEntry kExceptionClasses[] = {
    {&kMorvaneErrorDef, &morvane_error_block},
    {&kMorvaneHTTPErrorDef, &http_block, &kHttpErrorConstructor},
    {&kTableCreatePlanErrorDef, &plan_error_block, &kPlanErrorConstructor},
    {&kTableCreatePlanStatusErrorDef, &plan_status_block, &kPlanStatusConstructor},
    {&kTableCreatePlanApplyStatusErrorDef, &plan_apply_block, &kPlanStatusConstructor},
};

// Groups the five class-layer exception classes under the name "exceptions".
const Family kExceptionFamily{"exceptions", kExceptionClasses, {}};

}  // namespace morvane::py
