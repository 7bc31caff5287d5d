// Catalog argument conversions: a str is tried first, then the object forms.
#include "python/catalog_args.h"

#include "python/args.h"
#include "python/catalog_classes.h"

namespace morvane::py {
namespace {

// The text of a str argument, or nullopt when it is no str or cannot be encoded.
std::optional<std::string> text_of(PyObject* obj) {
  if (!PyUnicode_Check(obj)) return std::nullopt;
  Object keep;
  auto text = utf8_view(obj, keep);
  if (!text) return std::nullopt;  // its exception is dropped with it
  return std::string(*text);
}

// The record of a ref object of class `def` under a shared borrow, or nullopt.
std::optional<RefRecord> ref_of(PyObject* obj, ClassDef& def) {
  if (!is_instance(obj, def)) return std::nullopt;
  auto b = SharedBorrow::take(obj);
  if (!b) return std::nullopt;
  return record_of<RefRecord>(obj);
}

}  // namespace

Result<std::string> extract_ref_name(PyObject* obj) {
  if (auto t = text_of(obj)) return std::move(*t);
  if (auto r = ref_of(obj, kRefDef)) return r->name + "@" + r->hash;
  return Error::type_error("expected str or Ref");
}

Result<std::string> extract_tag_name(PyObject* obj) {
  if (auto t = text_of(obj)) return std::move(*t);
  if (auto r = ref_of(obj, kTagDef)) return std::move(r->name);
  return Error::type_error("expected str or Tag");
}

Result<std::string> extract_branch_name(PyObject* obj) {
  if (auto t = text_of(obj)) return std::move(*t);
  if (auto r = ref_of(obj, kBranchDef)) return std::move(r->name);
  return Error::type_error("expected str or Branch");
}

Result<TableArg> extract_table_arg(PyObject* obj) {
  if (auto t = text_of(obj)) return TableArg{std::move(*t), std::nullopt};
  if (auto table = extract_table(obj)) {
    TableArg arg{std::move(table->name), std::nullopt};
    if (!table->namespace_.empty()) arg.namespace_name = std::move(table->namespace_);
    return arg;
  }
  return Error::type_error("expected str or Table");
}

Result<std::string> extract_date_filter(PyObject* obj) {
  if (auto t = text_of(obj)) return std::move(*t);
  Object iso = Object::steal(PyObject_CallMethod(obj, "isoformat", nullptr));
  if (iso) {
    if (auto t = text_of(iso.get())) return std::move(*t);
  }
  if (!clear_ordinary_error()) return Error::fetch();
  return Error::type_error("expected str or datetime");
}

Result<std::map<std::string, std::string>> extract_property_map(PyObject* obj) {
  if (!PyDict_Check(obj)) return cast_error(obj, "dict");
  std::map<std::string, std::string> out;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(obj, &pos, &key, &value)) {
    auto k = extract_text(key);
    if (!k) return std::move(k).error();
    auto v = extract_text(value);
    if (!v) return std::move(v).error();
    out[std::move(*k)] = std::move(*v);
  }
  return out;
}

}  // namespace morvane::py
