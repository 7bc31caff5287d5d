// Failure values of the binding layer and the panic exception.
#include "python/error.h"

#include <string>

namespace morvane::py {

void panic(std::string message) { throw Panic{std::move(message)}; }

// Takes ownership of the three parts; value and traceback may be null when the exception was never
// normalised.
Error Error::fetch() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) {
    return of(PyExc_SystemError, "attempted to fetch exception but none was set");
  }
  return Error(Fetched{Object::steal(type), Object::steal(value), Object::steal(tb)});
}

Error Error::of(PyObject* exc_type, std::string message) { return Error(Simple{exc_type, std::move(message)}); }

Error Error::deferred(DeferredException d) { return Error(std::move(d)); }

// Consumes the failure: each branch hands its exception to the interpreter once, so the Error is
// not restored again.
void Error::restore() && {
  if (auto* f = std::get_if<Fetched>(&v_)) {
    PyErr_Restore(f->type.release(), f->value.release(), f->traceback.release());
    return;
  }
  if (auto* s = std::get_if<Simple>(&v_)) {
    // The message becomes a str only now; if that fails, the str error is left pending instead of
    // the intended one.
    Object msg = Object::steal(PyUnicode_FromStringAndSize(s->message.data(), static_cast<Py_ssize_t>(s->message.size())));
    if (!msg) return;
    PyErr_SetObject(s->type, msg.get());
    return;
  }
  auto& d = std::get<DeferredException>(v_);
  Object cls = d.args->exception_class();
  // A class that cannot be made leaves its own error pending, and that error is what the call
  // raises.
  if (!cls) return;
  Object value = d.args->to_python();
  // The native arguments are released as soon as conversion has run, whether or not it succeeded.
  d.args.reset();
  if (!value) {
    // Converting native arguments cannot fail short of an internal fault, or of a signal handler
    // that raised meanwhile: its exception is what the call raises.
    if (!error_may_be_cleared()) return;
    // The ordinary conversion error is set again only so that sys.unraisablehook reports and
    // clears it, before the panic exception takes its place.
    Error inner = Error::fetch();
    std::move(inner).restore();
    PyErr_WriteUnraisable(nullptr);
    raise_panic("failed to build exception arguments");
    return;
  }
  PyErr_SetObject(cls.get(), value.get());
}

// A deferred failure never matches, since its class is not made until it is raised; with_argument
// therefore leaves it unchanged.
bool Error::matches(PyObject* cls) const {
  if (auto* f = std::get_if<Fetched>(&v_)) return PyErr_GivenExceptionMatches(f->type.get(), cls);
  if (auto* s = std::get_if<Simple>(&v_)) return PyErr_GivenExceptionMatches(s->type, cls);
  return false;
}

Error Error::with_argument(const char* name) && {
  if (!is_type_error()) return std::move(*this);
  // E.g. a Simple TypeError "expected str" for name "path" becomes "argument 'path': expected
  // str".
  std::string prefix = std::string("argument '") + name + "': ";
  if (auto* s = std::get_if<Simple>(&v_)) {
    s->message.insert(0, prefix);
    return std::move(*this);
  }
  auto& f = std::get<Fetched>(v_);
  PyObject *type = f.type.release(), *value = f.value.release(), *tb = f.traceback.release();
  // Normalising makes value an exception instance, so its str is the message as Python would print
  // it.
  PyErr_NormalizeException(&type, &value, &tb);
  f.type = Object::steal(type);
  f.value = Object::steal(value);
  f.traceback = Object::steal(tb);
  Object text = Object::steal(f.value ? PyObject_Str(f.value.get()) : nullptr);
  // If the message cannot be read, an ordinary error is dropped and the failure is returned
  // without the prefix.
  if (!text) {
    if (!clear_ordinary_error()) return Error::fetch();
    return std::move(*this);
  }
  Object message = Object::steal(PyUnicode_FromFormat("%s%U", prefix.c_str(), text.get()));
  if (!message) return Error::fetch();
  // The replacement is a plain TypeError even when the original was a subclass, and it carries no
  // traceback; only the cause is kept.
  Object replacement = Object::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
  if (!replacement) return Error::fetch();
  if (f.value) {
    if (PyObject* cause = PyException_GetCause(f.value.get())) PyException_SetCause(replacement.get(), cause);  // steals
  }
  return Error(Fetched{Object::borrow(PyExc_TypeError), std::move(replacement), Object()});
}

bool error_may_be_cleared() { return !PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_Exception); }

bool clear_ordinary_error() {
  if (!error_may_be_cleared()) return false;
  PyErr_Clear();
  return true;
}

PyObject* panic_exception_type() {
  // Created once; when creation fails the cell stays null with the error pending, and the next
  // call tries again.
  static PyObject* type = nullptr;  // kept for the life of the process
  if (!type) {
    type = PyErr_NewExceptionWithDoc(
        "morvane.PanicException",
        "Raised when the native code of morvane fails an internal invariant.\n\n"
        "Like SystemExit, it derives from BaseException, not Exception, so that it normally\n"
        "propagates to the top and ends the interpreter instead of being caught by a\n"
        "broad `except Exception`.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

void raise_panic(const std::string& message) {
  PyObject* type = panic_exception_type();
  if (!type) return;  // the failure to create it is pending
  // An empty message is replaced by a fixed text, and invalid UTF-8 bytes decode to U+FFFD rather
  // than failing.
  const std::string& text = message.empty() ? std::string("panic from native code") : message;
  Object msg = Object::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!msg) return;
  PyErr_SetObject(type, msg.get());
}

}  // namespace morvane::py
