// Argument binding by signature and the conversions of argument values.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "python/error.h"

namespace morvane::py {

struct Param {
  const char* name;
  bool required = false;
  bool keyword_only = false;
  bool positional_only = false;  // refused when passed by keyword
};

struct Signature {
  const char* qualname;  // e.g. "Client.get_tag"; messages say "Client.get_tag()"
  const Param* params;
  size_t count;
  bool var_positional = false;  // extra positionals are accepted and ignored
};

template <size_t N>
constexpr Signature make_signature(const char* qualname, const Param (&params)[N], bool var_positional = false) {
  return Signature{qualname, params, N, var_positional};
}

// Binds a fast call (vector of positionals, then keyword values named by kwnames) to the
// signature; out[i] receives the borrowed argument or nullptr when not given.
Result<Ok> bind_vector(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);
// The same for a tuple and a dict of keywords (tp_new).
Result<Ok> bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// Conversions. Failures are TypeError/OverflowError/UnicodeEncodeError as Python reports them;
// callers prefix a TypeError with the argument name through Error::with_argument.
Result<std::string> extract_text(PyObject* obj);
Result<uint64_t> extract_u64(PyObject* obj);
// An int within a C long, then checked against [lo, hi]: OverflowError
// "out of range integral type conversion attempted" outside.
Result<long> extract_long_in(PyObject* obj, long lo, long hi);
Result<bool> extract_bool(PyObject* obj);

// Converts a bound argument (None or missing is nullopt) and names the argument in a TypeError.
template <class F>
auto optional_arg(PyObject* obj, const char* name, F convert) -> Result<std::optional<std::decay_t<decltype(*convert(obj))>>> {
  using T = std::decay_t<decltype(*convert(obj))>;
  if (!obj || obj == Py_None) return std::optional<T>();
  auto r = convert(obj);
  if (!r) return std::move(r).error().with_argument(name);
  return std::optional<T>(std::move(*r));
}

template <class F>
auto required_arg(PyObject* obj, const char* name, F convert) -> decltype(convert(obj)) {
  auto r = convert(obj);
  if (!r) return std::move(r).error().with_argument(name);
  return r;
}

}  // namespace morvane::py
