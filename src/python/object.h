// Owning reference to a Python object. A raw PyObject* is always borrowed.
#pragma once

#include <Python.h>

#include <utility>

namespace morvane::py {

class Object {
 public:
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  Object(Object&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Object& operator=(Object&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  ~Object() { Py_XDECREF(p_); }

  // Takes over a new reference (may be null).
  static Object steal(PyObject* p) { return Object(p); }
  // Takes a new reference to a borrowed object.
  static Object borrow(PyObject* p) {
    Py_XINCREF(p);
    return Object(p);
  }

  PyObject* get() const { return p_; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Object(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

}  // namespace morvane::py
