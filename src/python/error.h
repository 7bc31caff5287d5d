// The failure value of every Python-facing operation, deferred exceptions and the panic path.
#pragma once

#include <Python.h>

#include <memory>
#include <string>
#include <variant>

#include "python/object.h"
#include "util/expected.h"

namespace morvane::py {

// Thrown for a broken internal invariant; the trampolines raise it as the panic exception.
struct Panic {
  std::string message;
};
[[noreturn]] void panic(std::string message);

// Arguments of a deferred exception, held as native values until the exception reaches Python.
class DeferredArgs {
 public:
  virtual ~DeferredArgs() = default;
  // The exception class (new reference); creating it on first use.
  virtual Object exception_class() = 0;
  // The value the class is raised with: a tuple (its items become the constructor's positional
  // arguments) or a single object. New reference, or null with a Python error set.
  virtual Object to_python() = 0;
};

// An exception described without touching Python; built off the interpreter lock, materialised
// once by the binding layer, or dropped without creating anything.
struct DeferredException {
  std::unique_ptr<DeferredArgs> args;
};

class Error {
 public:
  // Takes over the pending Python exception (SystemError when none is set).
  static Error fetch();
  // An exception of a built-in class with one message, made when raised.
  static Error of(PyObject* exc_type, std::string message);
  static Error type_error(std::string message) { return of(PyExc_TypeError, std::move(message)); }
  static Error value_error(std::string message) { return of(PyExc_ValueError, std::move(message)); }
  static Error runtime_error(std::string message) { return of(PyExc_RuntimeError, std::move(message)); }
  static Error deferred(DeferredException d);
  template <class A, class... Ts>
  static Error deferred_of(Ts&&... xs) {
    return deferred(DeferredException{std::make_unique<A>(std::forward<Ts>(xs)...)});
  }

  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;
  ~Error() = default;

  // Sets the Python error indicator from this failure (needs the interpreter lock).
  void restore() &&;

  // True when the failure is of class `cls` (or a subclass).
  bool matches(PyObject* cls) const;
  bool is_type_error() const { return matches(PyExc_TypeError); }

  // A TypeError becomes TypeError("argument '{name}': {message}") keeping the original's cause;
  // any other failure passes unchanged.
  Error with_argument(const char* name) &&;

 private:
  struct Fetched {
    Object type;
    Object value;
    Object traceback;
  };
  struct Simple {
    PyObject* type;  // a built-in exception class, borrowed for the life of the process
    std::string message;
  };
  using Storage = std::variant<Fetched, Simple, DeferredException>;
  explicit Error(Storage s) : v_(std::move(s)) {}
  Storage v_;
};

template <class T>
using Result = Expected<T, Error>;

// Whether the pending exception may be cleared by code that puts its own failure, or none, in
// its place: only an ordinary failure, an Exception, may. Anything else (KeyboardInterrupt or what
// another signal handler raised, SystemExit, the panic exception) must reach the caller. True when
// none is set.
bool error_may_be_cleared();

// Clears the pending exception when it may be cleared and returns true (also when none is set);
// otherwise leaves it set and returns false, so that the caller fails with it.
bool clear_ordinary_error();

// Raises the panic exception with this message (sets the error indicator).
void raise_panic(const std::string& message);

// The panic exception class (derives from BaseException), created on first use. Borrowed.
PyObject* panic_exception_type();

}  // namespace morvane::py
