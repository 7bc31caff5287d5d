// What every Client method wrapper shares: its signature and entry, results of REST operations.
#pragma once

#include <Python.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "api/catalog.h"
#include "api/lists.h"
#include "python/args.h"
#include "python/client.h"
#include "python/failures.h"
#include "python/convert.h"
#include "python/family.h"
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

// A Client method's signature, written once: its name and parameter table. The binder reads it
// for every call and start-up derives the method's text signature from it.
template <size_t N>
struct MethodSig {
  const char* name;
  std::array<Param, N> params;
  constexpr MethodSig(const char* n, const Param (&p)[N]) : name(n), params(std::to_array(p)) {}
};

// The arguments bound to a method's parameter table, in its order; nullptr when not given.
using Bound = PyObject* const*;

// The C entry of a method: binds the call to `Sig`, then runs `Body` under the panic guard.
template <Result<Object> (*Body)(PyObject*, Bound), const auto& Sig>
PyObject* client_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> Result<Object> {
    static const std::string qualname = std::string("Client.") + Sig.name;
    const Signature sig{qualname.c_str(), Sig.params.data(), Sig.params.size()};
    PyObject* bound[Sig.params.size() ? Sig.params.size() : 1];
    MORVANE_RETURN_IF_ERROR(bind_vector(sig, args, nargs, kwnames, bound));
    return Body(self, bound);
  });
}

template <Result<Object> (*Body)(PyObject*, Bound), const auto& Sig>
constexpr ClientMethodDef client_method(const char* doc) {
  return ClientMethodDef{Sig.name, &client_entry<Body, Sig>, Sig.params, doc};
}

// An option flag: absent is false; only a bool (or numpy's) is accepted.
inline Result<bool> option_flag(PyObject* obj, const char* name) {
  if (!obj) return false;
  return required_arg(obj, name, extract_bool);
}

// The optional commit body and property map of a writing operation.
Result<api::CommitFields> commit_fields(PyObject* body, PyObject* properties);

}  // namespace morvane::py
