// C entry points that run a wrapper under the panic guard and hand its result or failure to CPython.
#pragma once

#include <Python.h>

#include <new>
#include <exception>

#include "python/error.h"
#include "python/logging.h"
#include "python/object.h"

namespace morvane::py {

// Runs `body` (returning Result<Object>); a panic becomes the panic exception. Returns a new
// reference, or null with an exception set. An empty Object without failure returns null with no
// exception (the iterator protocol's end).
template <class F>
PyObject* guard(F&& body) {
  PyObject* out = nullptr;
  try {
    Result<Object> r = body();
    if (r) {
      out = r->release();
    } else {
      std::move(r).error().restore();
    }
  } catch (const Panic& p) {
    raise_panic(p.message);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_panic(e.what());
  }
  flush_log_events();
  return out;
}

// Integer-returning variant for slots that report -1 on failure (module exec).
template <class F>
int guard_int(F&& body) {
  int out = -1;
  try {
    Result<Ok> r = body();
    if (r) {
      out = 0;
    } else {
      std::move(r).error().restore();
    }
  } catch (const Panic& p) {
    raise_panic(p.message);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_panic(e.what());
  }
  flush_log_events();
  return out;
}

using FastBody = Result<Object> (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
using UnaryBody = Result<Object> (*)(PyObject* self);
using NewBody = Result<Object> (*)(PyTypeObject* type, PyObject* args, PyObject* kwargs);
using CompareBody = Result<Object> (*)(PyObject* self, PyObject* other, int op);

template <FastBody F>
PyObject* fast_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] { return F(self, args, nargs, kwnames); });
}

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
