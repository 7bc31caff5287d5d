// Argument binding by signature and the conversions of argument values.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python/error.h"
#include "python/object.h"

namespace morvane::py {

// How a parameter is passed: positional-or-keyword, positional-only (required; refused by keyword)
// or keyword-only, required or with a default.
enum class ParamKind { kRequired, kOptional, kKeywordRequired, kKeywordOptional, kPositionalOnly };

struct Param {
  const char* name;
  ParamKind kind = ParamKind::kOptional;
  const char* default_text = "None";  // as the text signature shows it

  constexpr bool keyword_only() const {
    return kind == ParamKind::kKeywordRequired || kind == ParamKind::kKeywordOptional;
  }
  constexpr bool required() const {
    return kind == ParamKind::kRequired || kind == ParamKind::kKeywordRequired || kind == ParamKind::kPositionalOnly;
  }
  constexpr bool positional_only() const { return kind == ParamKind::kPositionalOnly; }
};

constexpr Param required(const char* name) { return Param{name, ParamKind::kRequired}; }
constexpr Param optional(const char* name, const char* default_text = "None") {
  return Param{name, ParamKind::kOptional, default_text};
}
constexpr Param keyword(const char* name, const char* default_text = "None") {
  return Param{name, ParamKind::kKeywordOptional, default_text};
}
constexpr Param keyword_required(const char* name) { return Param{name, ParamKind::kKeywordRequired}; }
// Positional-only parameters come first; the text signature shows "/" after the last of them.
constexpr Param positional_only(const char* name) { return Param{name, ParamKind::kPositionalOnly}; }

struct Signature {
  const char* qualname;  // e.g. "Client.get_tag"; messages say "Client.get_tag()"
  const Param* params;
  size_t count;
  bool var_positional = false;  // extra positionals are accepted and ignored
};

template <size_t N>
constexpr Signature make_signature(const char* qualname, const Param (&params)[N]) {
  return Signature{qualname, params, N};
}

// The parenthesised text signature, e.g. "($self, tag, *, if_exists=False)"; `$self` first when
// `with_self`.
std::string text_signature(const Param* params, size_t count, bool with_self);

// CPython's doc form of a callable with a text signature: name, signature, "\n--\n\n", doc.
std::string signature_doc(const char* name, const Param* params, size_t count, bool with_self, const char* doc);

// Binds a fast call (vector of positionals, then keyword values named by kwnames) to the
// signature; out[i] receives the borrowed argument or nullptr when not given.
Result<Ok> bind_vector(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);
// The same for a tuple and a dict of keywords (tp_new).
Result<Ok> bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// The UTF-8 form of a str, read without leaving a copy of it inside the str (as
// PyUnicode_AsUTF8AndSize would, for as long as the str lives): an ASCII text is its own UTF-8
// and is read where it lies; any other is encoded into a new bytes object that `keep` holds, and
// the view is valid while both live. A text that cannot be encoded (a lone surrogate) fails with
// the UnicodeEncodeError that names the caller's str.
Result<std::string_view> utf8_view(PyObject* text, Object& keep);

// Conversions. Failures are TypeError/OverflowError/UnicodeEncodeError as Python reports them;
// callers prefix a TypeError with the argument name through Error::with_argument.
Result<std::string> extract_text(PyObject* obj);
Result<uint64_t> extract_u64(PyObject* obj);
// An int within a C long, then checked against [lo, hi]: OverflowError
// "out of range integral type conversion attempted" outside.
Result<long> extract_long_in(PyObject* obj, long lo, long hi);
Result<bool> extract_bool(PyObject* obj);
// The texts of a sequence of str, in order (a list, a tuple or any other sequence). A str is
// refused like any other non-sequence: TypeError "expected a sequence of str, not <type>".
Result<std::vector<std::string>> extract_text_sequence(PyObject* obj);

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
