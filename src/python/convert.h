// Conversions of native field values into new Python objects, and the quoting rule of text forms.
#pragma once

#include <Python.h>

#include <cstdint>
#include <map>
#include <type_traits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "python/error.h"
#include "python/object.h"

namespace morvane::py {

Result<Object> to_py(std::string_view s);
inline Result<Object> to_py(const std::string& s) { return to_py(std::string_view(s)); }
// The str of a path's bytes, decoded with the file-system encoding and its error handler as
// os.fsdecode decodes it, whatever the bytes: the str that extract_path_as took, naming the same file.
Result<Object> path_text(std::string_view path);
Result<Object> to_py(bool b);
Result<Object> to_py_int(int64_t v);
Result<Object> to_py_uint(uint64_t v);
Result<Object> to_py(double v);
Result<Object> to_py(const api::DateTime& t);
Result<Object> to_py(const api::Uuid& u);
Result<Object> none();

template <class T>
Result<Object> to_py(const std::optional<T>& v) {
  if (!v) return none();
  return to_py(*v);
}

// A new list made by converting each element with `f`.
template <class T, class F>
Result<Object> to_py_list(const std::vector<T>& items, F f) {
  Object list = Object::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return Error::fetch();
  for (size_t i = 0; i < items.size(); ++i) {
    auto item = f(items[i]);
    if (!item) return std::move(item).error();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item->release());
  }
  return list;
}

Result<Object> to_py(const std::vector<std::string>& items);
// Sorted map: entries inserted in ascending byte order of the keys.
Result<Object> to_py(const std::map<std::string, std::string>& m);
Result<Object> to_py(const std::map<std::string, std::string, std::less<>>& m);
Result<Object> to_py(const std::map<std::string, api::DateTime, std::less<>>& m);

// Text forms: a quoted text with escapes; "None" / "Some(...)"; "true" / "false".
std::string quote(std::string_view s);
std::string quote_optional(const std::optional<std::string>& s);
inline const char* bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace morvane::py

namespace morvane::py {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Converts any plain field value (texts, numbers, booleans, optionals, lists of texts, maps).
template <class T>
Result<Object> to_py_value(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return to_py(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return to_py_int(v);
  } else if constexpr (std::is_integral_v<T>) {
    return to_py_uint(v);
  } else if constexpr (is_optional<T>::value) {
    if (!v) return none();
    return to_py_value(*v);
  } else {
    return to_py(v);
  }
}

}  // namespace morvane::py
