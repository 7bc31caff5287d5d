// Argument binding with Python-style error texts, and argument conversions.
#include "python/args.h"

#include <cstring>
#include <string>
#include <vector>

#include "python/class_layer.h"
#include "python/object.h"
#include "util/try.h"

namespace morvane::py {
namespace {

// Gives the callable's name that prefixes every error text, e.g. "Foo.__new__()".
std::string full_name(const Signature& sig) { return std::string(sig.qualname) + "()"; }

// Joins quoted names in English style: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::string join_names(const std::vector<const char*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        out += " and ";
      } else if (i + 1 == names.size()) {
        out += ", and ";
      } else {
        out += ", ";
      }
    }
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

// Counts the parameters that may be filled by position, i.e. all but the keyword-only ones.
size_t positional_count(const Signature& sig) {
  size_t n = 0;
  for (size_t i = 0; i < sig.count; ++i)
    if (!sig.params[i].keyword_only()) ++n;
  return n;
}

// Example: with x required and y optional, both positional, three arguments give "f() takes from 1
// to 2 positional arguments but 3 were given". When the two bounds are equal, only one number is
// shown.
Error too_many(const Signature& sig, size_t given) {
  size_t max = positional_count(sig);
  size_t required = 0;
  for (size_t i = 0; i < sig.count; ++i)
    if (!sig.params[i].keyword_only() && sig.params[i].required()) ++required;
  std::string msg = full_name(sig) + " takes ";
  if (required != max) {
    msg += "from " + std::to_string(required) + " to " + std::to_string(max);
  } else {
    msg += std::to_string(max);
  }
  msg += " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given";
  return Error::type_error(std::move(msg));
}

// Matches the key by exact byte comparison of its UTF-8 form against each parameter name. npos
// receives the number of positional arguments given, and out holds what is bound so far.
Result<Ok> bind_keyword(const Signature& sig, PyObject* key, PyObject* value, size_t npos, PyObject** out) {
  auto not_text = [&] { return Error::type_error(full_name(sig) + " keywords must be strings"); };
  if (!PyUnicode_Check(key)) return not_text();
  Object keep;
  auto spelled = utf8_view(key, keep);
  if (!spelled) return not_text();
  const char* k = spelled->data();
  const size_t len = spelled->size();
  for (size_t i = 0; i < sig.count; ++i) {
    if (std::strlen(sig.params[i].name) == len && std::memcmp(sig.params[i].name, k, len) == 0) {
      if (sig.params[i].positional_only()) {
        return Error::type_error(full_name(sig) + " got some positional-only arguments passed as keyword arguments: '" +
                                 std::string(k, len) + "'");
      }
      // A parameter that is already filled, or whose index lies within the positional arguments
      // given, counts as a duplicate, e.g. f(1, x=2) when x is the first parameter.
      if (out[i] || (!sig.params[i].keyword_only() && i < npos)) {
        return Error::type_error(full_name(sig) + " got multiple values for argument '" + std::string(k, len) + "'");
      }
      out[i] = value;
      return Ok{};
    }
  }
  return Error::type_error(full_name(sig) + " got an unexpected keyword argument '" + std::string(k, len) + "'");
}

// Missing positional parameters are reported first. Keyword-only ones are reported only when every
// positional one is present, so one error names a single group.
Result<Ok> check_missing(const Signature& sig, PyObject** out) {
  std::vector<const char*> missing;
  for (size_t i = 0; i < sig.count; ++i)
    if (!sig.params[i].keyword_only() && sig.params[i].required() && !out[i]) missing.push_back(sig.params[i].name);
  if (!missing.empty()) {
    return Error::type_error(full_name(sig) + " missing " + std::to_string(missing.size()) + " required positional " +
                             (missing.size() == 1 ? "argument: " : "arguments: ") + join_names(missing));
  }
  for (size_t i = 0; i < sig.count; ++i)
    if (sig.params[i].keyword_only() && sig.params[i].required() && !out[i]) missing.push_back(sig.params[i].name);
  if (!missing.empty()) {
    return Error::type_error(full_name(sig) + " missing " + std::to_string(missing.size()) + " required keyword " +
                             (missing.size() == 1 ? "argument: " : "arguments: ") + join_names(missing));
  }
  return Ok{};
}

// Positional arguments fill the non-keyword-only parameters in order. Arguments past the last such
// parameter, which are allowed when var_positional is set, are left unbound here.
void bind_positionals(const Signature& sig, PyObject* const* args, size_t nargs, PyObject** out) {
  size_t p = 0;
  for (size_t i = 0; i < sig.count && p < nargs; ++i) {
    if (sig.params[i].keyword_only()) continue;
    out[i] = args[p++];
  }
}

}  // namespace

Result<Ok> bind_vector(const Signature& sig, PyObject* const* args, Py_ssize_t nargs_in, PyObject* kwnames, PyObject** out) {
  // PyVectorcall_NARGS strips the offset flag bit that vectorcall may set in nargsf, leaving the
  // plain count.
  size_t nargs = static_cast<size_t>(PyVectorcall_NARGS(nargs_in));
  // Clearing out first makes null mean unbound, which the duplicate and missing checks rely on.
  for (size_t i = 0; i < sig.count; ++i) out[i] = nullptr;
  size_t npos = positional_count(sig);
  if (nargs > npos && !sig.var_positional) return too_many(sig, nargs);
  bind_positionals(sig, args, nargs, out);
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t j = 0; j < nkw; ++j) {
      // In the vectorcall layout, keyword values follow the positional arguments in args, in
      // kwnames order.
      auto r = bind_keyword(sig, PyTuple_GET_ITEM(kwnames, j), args[nargs + j], nargs, out);
      if (!r) return r;
    }
  }
  return check_missing(sig, out);
}

// Same steps as bind_vector, for a tuple and an optional dict. The first keyword error ends
// binding.
Result<Ok> bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  for (size_t i = 0; i < sig.count; ++i) out[i] = nullptr;
  size_t nargs = static_cast<size_t>(PyTuple_GET_SIZE(args));
  size_t npos = positional_count(sig);
  if (nargs > npos && !sig.var_positional) return too_many(sig, nargs);
  bind_positionals(sig, &PyTuple_GET_ITEM(args, 0), nargs, out);
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      auto r = bind_keyword(sig, key, value, nargs, out);
      if (!r) return r;
    }
  }
  return check_missing(sig, out);
}

// Example: with_self, a positional-only a, a plain b and a keyword-only c with default text "1"
// give "($self, a, /, b, *, c=1)". The "/" goes where the positional-only parameters end, and the
// "*" before the first keyword-only one.
std::string text_signature(const Param* params, size_t count, bool with_self) {
  std::string out = "(";
  bool first = true;
  auto sep = [&] {
    if (!first) out += ", ";
    first = false;
  };
  if (with_self) {
    sep();
    out += "$self";
  }
  bool star = false;
  for (size_t i = 0; i < count; ++i) {
    const Param& p = params[i];
    if (i > 0 && params[i - 1].positional_only() && !p.positional_only()) {
      sep();
      out += "/";
    }
    if (p.keyword_only() && !star) {
      sep();
      out += "*";
      star = true;
    }
    sep();
    out += p.name;
    if (!p.required()) {
      out += "=";
      out += p.default_text;
    }
  }
  // A closing "/" is needed when the list ends with positional-only parameters, e.g. "(a, /)".
  if (count > 0 && params[count - 1].positional_only()) {
    sep();
    out += "/";
  }
  return out + ")";
}

std::string signature_doc(const char* name, const Param* params, size_t count, bool with_self, const char* doc) {
  // The "name(...)\n--\n\n" head is the form CPython reads from a docstring as a text signature,
  // leaving doc as the visible text.
  return std::string(name) + text_signature(params, count, with_self) + "\n--\n\n" + doc;
}

// The returned view is valid only while text and keep live. ASCII text is viewed in place; any
// other text is encoded into a new bytes object held in keep.
Result<std::string_view> utf8_view(PyObject* text, Object& keep) {
  if (PyUnicode_READY(text) < 0) return Error::fetch();
  if (PyUnicode_IS_ASCII(text)) {
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(text, &len);  // the str's own bytes: nothing is cached
    if (!s) return Error::fetch();
    return std::string_view(s, static_cast<size_t>(len));
  }
  keep = Object::steal(PyUnicode_AsUTF8String(text));
  if (!keep) return Error::fetch();
  return std::string_view(PyBytes_AS_STRING(keep.get()), static_cast<size_t>(PyBytes_GET_SIZE(keep.get())));
}

Result<std::string> extract_text(PyObject* obj) {
  if (!PyUnicode_Check(obj)) return cast_error(obj, "str");
  Object keep;
  MORVANE_ASSIGN_OR_RETURN(text, utf8_view(obj, keep));
  return std::string(text);
}

Result<uint64_t> extract_u64(PyObject* obj) {
  // PyNumber_Index accepts ints and objects with __index__, so a float is refused.
  Object index = Object::steal(PyNumber_Index(obj));
  if (!index) return Error::fetch();
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The all-ones value is also a valid result, so it means failure only when an error is set, e.g.
  // for a negative number or one above 2^64 - 1.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return Error::fetch();
  return static_cast<uint64_t>(v);
}

Result<long> extract_long_in(PyObject* obj, long lo, long hi) {
  long v = PyLong_AsLong(obj);
  if (v == -1 && PyErr_Occurred()) return Error::fetch();
  // Example: with lo 0 and hi 255, a value of 300 gives this OverflowError.
  if (v < lo || v > hi) return Error::of(PyExc_OverflowError, "out of range integral type conversion attempted");
  return v;
}

Result<bool> extract_bool(PyObject* obj) {
  // Only a real bool passes this check, so an int such as 1 is refused.
  if (PyBool_Check(obj)) return obj == Py_True;
  // numpy's boolean scalar is no bool subclass but stands for one.
  const char* name = Py_TYPE(obj)->tp_name;
  if (std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0) {
    int truth = PyObject_IsTrue(obj);
    if (truth < 0) return Error::fetch();
    return truth == 1;
  }
  return cast_error(obj, "bool");
}

Result<std::vector<std::string>> extract_text_sequence(PyObject* obj) {
  // A str is itself a sequence of str, so it is refused rather than being taken as its characters.
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    return Error::type_error(std::string("expected a sequence of str, not ") + Py_TYPE(obj)->tp_name);
  }
  // PySequence_Fast gives a list or tuple whose items are read by index. The first item that is
  // not a str fails the whole call.
  Object items = Object::steal(PySequence_Fast(obj, "expected a sequence of str"));
  if (!items) return Error::fetch();
  Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    MORVANE_ASSIGN_OR_RETURN(text, extract_text(PySequence_Fast_GET_ITEM(items.get(), i)));
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace morvane::py
