// C entry points that run a wrapper under the panic guard and hand its result or failure to CPython.
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <optional>
#include <type_traits>

#include "python/error.h"
#include "python/logging.h"
#include "python/object.h"
#include "python/signals.h"

namespace morvane::py {

// Runs `body` (returning a Result); hands a success to `on_ok`, sets the Python error for a
// failure, and turns a panic into the panic exception. Returns whether it succeeded.
template <class F, class OnOk>
bool run_body(F&& body, OnOk&& on_ok) {
  try {
    auto r = body();
    if (r) {
      on_ok(std::move(*r));
      return true;
    }
    std::move(r).error().restore();
  } catch (const Panic& p) {
    raise_panic(p.message);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_panic(e.what());
  }
  return false;
}

// run_body as a call of the library: log events raised meanwhile wait until the body has returned
// (and given back its borrows); the thread's outermost call then hands them to logging. The core's
// waits run the interpreter's signal handlers meanwhile; an exception that one of them raised,
// during the call or while its log events were delivered, is what the call raises, whatever the
// body's own outcome.
template <class F, class OnOk>
bool run_guarded(F&& body, OnOk&& on_ok) {
  using Value = std::decay_t<decltype(*body())>;
  std::optional<Value> value;
  bool outermost = false;
  bool ok = false;
  {
    CallScope scope;
    SignalScope signals;
    outermost = scope.outermost();
    ok = run_body(body, [&](Value v) { value.emplace(std::move(v)); });
  }
  if (outermost) flush_log_events();
  if (raise_kept_signal_exception()) return false;
  if (ok) on_ok(std::move(*value));
  return ok;
}

// A new reference, or null with an exception set. An empty Object without failure returns null
// with no exception (the iterator protocol's end).
template <class F>
PyObject* guard(F&& body) {
  PyObject* out = nullptr;
  run_guarded(body, [&](Object o) { out = o.release(); });
  return out;
}

// 0, or -1 with an exception set (module execution slots).
template <class F>
int guard_int(F&& body) {
  return run_guarded(body, [](Ok) {}) ? 0 : -1;
}

using UnaryBody = Result<Object> (*)(PyObject* self);
using NewBody = Result<Object> (*)(PyTypeObject* type, PyObject* args, PyObject* kwargs);
using CompareBody = Result<Object> (*)(PyObject* self, PyObject* other, int op);

template <UnaryBody F>
PyObject* unary_slot(PyObject* self) {
  return guard([&] { return F(self); });
}

template <UnaryBody F>
PyObject* getter_entry(PyObject* self, void*) {
  return guard([&] { return F(self); });
}

template <UnaryBody F>
PyObject* noargs_method(PyObject* self, PyObject*) {
  return guard([&] { return F(self); });
}

template <NewBody F>
PyObject* new_slot(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] { return F(type, args, kwargs); });
}

template <CompareBody F>
PyObject* compare_slot(PyObject* self, PyObject* other, int op) {
  return guard([&] { return F(self, other, op); });
}

// Returns NotImplemented as a result.
inline Result<Object> not_implemented() { return Object::borrow(Py_NotImplemented); }

}  // namespace morvane::py
