// Helpers for read-only record classes: property getters and text forms under a shared borrow.
#pragma once

#include <Python.h>

#include <string>

#include "python/class_layer.h"
#include "python/convert.h"
#include "python/trampoline.h"

namespace morvane::py {

// Runs `f(record)` under a shared borrow of `self`.
template <class R, class F>
Result<Object> with_record(PyObject* self, F&& f) {
  auto borrow = SharedBorrow::take(self);
  if (!borrow) return std::move(borrow).error();
  return f(record_of<R>(self));
}

// Getter of a plain field: a new Python value from a copy of record.*M.
template <class R, auto M>
Result<Object> field_value(PyObject* self) {
  return with_record<R>(self, [](const R& r) { return to_py_value(r.*M); });
}

// Getter that computes its value from the record.
template <class R, Result<Object> (*F)(const R&)>
Result<Object> computed(PyObject* self) {
  return with_record<R>(self, F);
}

// A text form built from the record.
template <class R, std::string (*F)(const R&)>
Result<Object> text_form(PyObject* self) {
  return with_record<R>(self, [](const R& r) { return to_py(F(r)); });
}

template <class R, auto M>
constexpr PyGetSetDef field(const char* name, const char* doc = nullptr) {
  return {name, &getter_entry<field_value<R, M>>, nullptr, doc, nullptr};
}

template <class R, Result<Object> (*F)(const R&)>
constexpr PyGetSetDef computed_field(const char* name, const char* doc = nullptr) {
  return {name, &getter_entry<computed<R, F>>, nullptr, doc, nullptr};
}

constexpr PyGetSetDef kGetSetEnd{nullptr, nullptr, nullptr, nullptr, nullptr};

template <class R, std::string (*F)(const R&)>
PyType_Slot repr_slot() {
  return {Py_tp_repr, reinterpret_cast<void*>(&unary_slot<text_form<R, F>>)};
}

}  // namespace morvane::py
