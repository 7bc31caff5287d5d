// What every Client method wrapper shares: binding, results of REST operations.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>
#include <string>

#include "api/catalog.h"
#include "api/lists.h"
#include "python/args.h"
#include "python/client.h"
#include "python/failures.h"
#include "python/convert.h"
#include "python/paginate.h"
#include "python/trampoline.h"
#include "util/try.h"

namespace morvane::py {

// Hands a REST result to Python: the value through `convert`, a failure as its exception.
template <class T, class F>
Result<Object> rest_result(api::ApiResult<T> result, F convert) {
  if (!result) return to_exception(std::move(result).error());
  return convert(std::move(*result));
}

inline Result<Object> bool_result(bool b) { return to_py(b); }

// Binds the call to the method's signature, then takes the receiver: exclusively, unless `shared`
// (the list methods).
template <size_t N>
Result<ClientRef> enter(PyObject* self, const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, PyObject* (&out)[N], bool shared = false) {
  MORVANE_RETURN_IF_ERROR(bind_vector(sig, args, nargs, kwnames, out));
  return shared ? ClientRef::shared(self) : ClientRef::exclusive(self);
}

// An option flag: absent is false; only a bool (or numpy's) is accepted.
inline Result<bool> option_flag(PyObject* obj, const char* name) {
  if (!obj) return false;
  return required_arg(obj, name, extract_bool);
}

// The optional commit body and property map of a writing operation.
Result<api::CommitFields> commit_fields(PyObject* body, PyObject* properties);

// Registers a block of Client methods when the library loads.
struct ClientMethods {
  explicit ClientMethods(PyMethodDef* methods);
  MemberBlock block;
};

template <FastBody F>
PyMethodDef client_method(const char* name, const char* doc) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_method<F>)),
          METH_FASTCALL | METH_KEYWORDS, doc};
}

}  // namespace morvane::py
