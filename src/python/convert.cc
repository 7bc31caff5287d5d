// Native values to Python objects; the quoting rule of the text forms.
#include "python/convert.h"

#include <datetime.h>

#include "common/datetime_text.h"
#include "util/quoting.h"

namespace morvane::py {
namespace {

// The datetime C API capsule is imported on first use only; when the import fails the pointer
// stays null, the import error stays pending for the caller to fetch, and the next call tries
// again.
PyDateTime_CAPI* datetime_api() {
  static PyDateTime_CAPI* api = nullptr;  // kept for the process
  if (!api) api = static_cast<PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
  return api;
}

}  // namespace

Result<Object> none() { return Object::borrow(Py_None); }

// Bytes that are not valid UTF-8 do not fail the conversion: under "surrogateescape" each bad byte
// becomes a lone surrogate from U+DC80 to U+DCFF, so the str keeps every byte.
Result<Object> to_py(std::string_view s) {
  Object o = Object::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape"));
  if (!o) return Error::fetch();
  return o;
}

Result<Object> path_text(std::string_view path) {
  Object text = Object::steal(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
  if (!text) return Error::fetch();
  return text;
}

Result<Object> to_py(bool b) { return Object::borrow(b ? Py_True : Py_False); }

Result<Object> to_py_int(int64_t v) {
  Object o = Object::steal(PyLong_FromLongLong(v));
  if (!o) return Error::fetch();
  return o;
}

Result<Object> to_py_uint(uint64_t v) {
  Object o = Object::steal(PyLong_FromUnsignedLongLong(v));
  if (!o) return Error::fetch();
  return o;
}

Result<Object> to_py(double v) {
  Object o = Object::steal(PyFloat_FromDouble(v));
  if (!o) return Error::fetch();
  return o;
}

Result<Object> to_py(const api::DateTime& t) {
  PyDateTime_CAPI* api = datetime_api();
  if (!api) return Error::fetch();
  // Floor division, so times before the epoch land on the day before: seconds = -1 gives days =
  // -((1 + 86399) / 86400) = -1 and secs = -1 + 86400 = 86399, which is 23:59:59.
  int64_t days = t.seconds >= 0 ? t.seconds / 86400 : -((-t.seconds + 86399) / 86400);
  int64_t secs = t.seconds - days * 86400;
  auto [y, m, d] = common::civil_from_days(days);
  uint32_t nanos = t.nanos;
  // A nanosecond count of one second or more marks a leap second; only the excess is kept as the
  // fraction, and the extra second is dropped with the warning below.
  bool leap = nanos >= 1000000000u;
  if (leap) nanos -= 1000000000u;
  // Python's datetime only holds years 1 to 9999, so any other year fails here with a ValueError
  // that names it.
  if (y < 1 || y > 9999) {
    return Error::value_error("year " + std::to_string(y) + " is out of range");
  }
  // Nanoseconds are truncated to microseconds, e.g. 123456789 ns becomes 123456 µs; the result is
  // an aware datetime in UTC.
  PyObject* dt = api->DateTime_FromDateAndTime(static_cast<int>(y), static_cast<int>(m), static_cast<int>(d),
                                               static_cast<int>(secs / 3600), static_cast<int>((secs / 60) % 60),
                                               static_cast<int>(secs % 60), static_cast<int>(nanos / 1000),
                                               api->TimeZone_UTC, api->DateTimeType);
  if (!dt) return Error::fetch();
  Object out = Object::steal(dt);
  if (leap) {
    // When warnings are turned into errors the warning raises; an ordinary exception is then
    // reported through the unraisable hook and the datetime is still returned, while anything
    // else, such as KeyboardInterrupt, fails the conversion.
    if (PyErr_WarnEx(PyExc_UserWarning, "ignored leap-second, `datetime` does not support leap-seconds", 1) < 0) {
      if (!error_may_be_cleared()) return Error::fetch();
      PyErr_WriteUnraisable(nullptr);
    }
  }
  return out;
}

Result<Object> to_py(const api::Uuid& u) {
  // The uuid.UUID class is looked up once; after a failed import or lookup the cell stays null and
  // a later call retries.
  static PyObject* uuid_class = nullptr;  // uuid.UUID, kept for the process
  if (!uuid_class) {
    Object mod = Object::steal(PyImport_ImportModule("uuid"));
    if (!mod) return Error::fetch();
    uuid_class = PyObject_GetAttrString(mod.get(), "UUID");
    if (!uuid_class) return Error::fetch();
  }
  // The 16 bytes are read as one big-endian unsigned integer (little_endian = 0, is_signed = 0).
  Object value = Object::steal(_PyLong_FromByteArray(u.bytes.data(), u.bytes.size(), 0, 0));
  if (!value) return Error::fetch();
  // The integer is the fifth positional argument, after hex, bytes, bytes_le and fields given as
  // None, so it is taken as UUID(int=...).
  Object o = Object::steal(PyObject_CallFunction(uuid_class, "OOOOO", Py_None, Py_None, Py_None, Py_None, value.get()));
  if (!o) return Error::fetch();
  return o;
}

Result<Object> to_py(const std::vector<std::string>& items) {
  return to_py_list(items, [](const std::string& s) { return to_py(s); });
}

namespace {
template <class Map>
Result<Object> map_to_dict(const Map& m) {
  Object dict = Object::steal(PyDict_New());
  if (!dict) return Error::fetch();
  // A key or value that fails to convert stops the loop and returns its error; the partly filled
  // dict is released with its Object.
  for (const auto& [k, v] : m) {
    auto key = to_py(k);
    if (!key) return std::move(key).error();
    auto value = to_py(v);
    if (!value) return std::move(value).error();
    // PyDict_SetItem takes its own references, so key and value are dropped at the end of each
    // turn.
    if (PyDict_SetItem(dict.get(), key->get(), value->get()) < 0) return Error::fetch();
  }
  return dict;
}
}  // namespace

Result<Object> to_py(const std::map<std::string, std::string>& m) { return map_to_dict(m); }
Result<Object> to_py(const std::map<std::string, std::string, std::less<>>& m) { return map_to_dict(m); }
Result<Object> to_py(const std::map<std::string, api::DateTime, std::less<>>& m) { return map_to_dict(m); }

std::string quote(std::string_view s) { return quote_text(s); }

// nullopt gives "None", and a value "abc" gives "Some(" followed by quote("abc") and ")".
std::string quote_optional(const std::optional<std::string>& s) {
  if (!s) return "None";
  return "Some(" + quote(*s) + ")";
}

}  // namespace morvane::py
