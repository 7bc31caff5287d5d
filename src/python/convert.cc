// Native values to Python objects; the quoting rule of the text forms.
#include "python/convert.h"
#include "util/utf8.h"

#include <datetime.h>

#include <algorithm>
#include <cstdio>

namespace morvane::py {
namespace {

PyDateTime_CAPI* datetime_api() {
  static PyDateTime_CAPI* api = nullptr;  // kept for the process
  if (!api) api = static_cast<PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
  return api;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += (m <= 2);
}

// Grapheme-extending characters: nonspacing and enclosing marks plus the few other code points
// with that property.
bool is_grapheme_extend(Py_UCS4 c) {
  // Other_Grapheme_Extend of the Unicode version that unicodedata carries (tag characters below).
  static const Py_UCS4 kExtra[] = {0x09BE,  0x09D7,  0x0B3E,  0x0B57,  0x0BBE,  0x0BD7,  0x0CC2,  0x0CD5,  0x0CD6,
                                   0x0D3E,  0x0D57,  0x0DCF,  0x0DDF,  0x1B35,  0x200C,  0x302E,  0x302F,  0xFF9E,
                                   0xFF9F,  0x1133E, 0x11357, 0x114B0, 0x114BD, 0x115AF, 0x11930, 0x1D165, 0x1D16E,
                                   0x1D16F, 0x1D170, 0x1D171, 0x1D172};
  if (std::find(std::begin(kExtra), std::end(kExtra), c) != std::end(kExtra)) return true;
  if (c >= 0xE0020 && c <= 0xE007F) return true;
  static PyObject* category = nullptr;  // unicodedata.category, kept for the process
  if (!category) {
    Object mod = Object::steal(PyImport_ImportModule("unicodedata"));
    if (!mod) {
      PyErr_Clear();
      return false;
    }
    category = PyObject_GetAttrString(mod.get(), "category");
    if (!category) {
      PyErr_Clear();
      return false;
    }
  }
  Object ch = Object::steal(PyUnicode_FromOrdinal(static_cast<int>(c)));
  Object cat = Object::steal(ch ? PyObject_CallOneArg(category, ch.get()) : nullptr);
  const char* s = cat ? PyUnicode_AsUTF8(cat.get()) : nullptr;
  if (!s) {
    PyErr_Clear();
    return false;
  }
  return s[0] == 'M' && (s[1] == 'n' || s[1] == 'e');
}

}  // namespace

Result<Object> none() { return Object::borrow(Py_None); }

Result<Object> to_py(std::string_view s) {
  Object o = Object::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape"));
  if (!o) return Error::fetch();
  return o;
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
  int64_t days = t.seconds >= 0 ? t.seconds / 86400 : -((-t.seconds + 86399) / 86400);
  int64_t secs = t.seconds - days * 86400;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  uint32_t nanos = t.nanos;
  bool leap = nanos >= 1000000000u;
  if (leap) nanos -= 1000000000u;
  if (y < 1 || y > 9999) {
    return Error::value_error("year " + std::to_string(y) + " is out of range");
  }
  PyObject* dt = api->DateTime_FromDateAndTime(static_cast<int>(y), static_cast<int>(m), static_cast<int>(d),
                                               static_cast<int>(secs / 3600), static_cast<int>((secs / 60) % 60),
                                               static_cast<int>(secs % 60), static_cast<int>(nanos / 1000),
                                               api->TimeZone_UTC, api->DateTimeType);
  if (!dt) return Error::fetch();
  Object out = Object::steal(dt);
  if (leap) {
    if (PyErr_WarnEx(PyExc_UserWarning, "ignored leap-second, `datetime` does not support leap-seconds", 1) < 0) {
      PyErr_WriteUnraisable(nullptr);
    }
  }
  return out;
}

Result<Object> to_py(const api::Uuid& u) {
  static PyObject* uuid_class = nullptr;  // uuid.UUID, kept for the process
  if (!uuid_class) {
    Object mod = Object::steal(PyImport_ImportModule("uuid"));
    if (!mod) return Error::fetch();
    uuid_class = PyObject_GetAttrString(mod.get(), "UUID");
    if (!uuid_class) return Error::fetch();
  }
  Object value = Object::steal(_PyLong_FromByteArray(u.bytes.data(), u.bytes.size(), 0, 0));
  if (!value) return Error::fetch();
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
  for (const auto& [k, v] : m) {
    auto key = to_py(k);
    if (!key) return std::move(key).error();
    auto value = to_py(v);
    if (!value) return std::move(value).error();
    if (PyDict_SetItem(dict.get(), key->get(), value->get()) < 0) return Error::fetch();
  }
  return dict;
}
}  // namespace

Result<Object> to_py(const std::map<std::string, std::string>& m) { return map_to_dict(m); }
Result<Object> to_py(const std::unordered_map<std::string, std::string>& m) { return map_to_dict(m); }
Result<Object> to_py(const std::unordered_map<std::string, api::DateTime>& m) { return map_to_dict(m); }

std::string quote(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7F) {
      if (b == '"' || b == '\\') out += '\\';
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    size_t len;
    Py_UCS4 c = decode_utf8_lossy(s, i, len);
    i += len;
    switch (c) {
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (!Py_UNICODE_ISPRINTABLE(c) || (c >= 0x80 && is_grapheme_extend(c))) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      append_utf8(out, c);
    }
  }
  out += '"';
  return out;
}

std::string quote_optional(const std::optional<std::string>& s) {
  if (!s) return "None";
  return "Some(" + quote(*s) + ")";
}

}  // namespace morvane::py
