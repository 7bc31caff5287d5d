// The class layer: heap types built from constant class descriptions, instances holding one native
// record and a borrow counter, type checks and borrows.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "python/error.h"
#include "python/object.h"

namespace morvane::py {

// What the native part of an instance derives from.
enum class Root { Object, Exception };

// A class attribute computed once when the type's attributes are initialised.
struct ClassAttr {
  const char* name;
  Result<Object> (*factory)();
};

// One block of members, registered for a class at load time (before any type is created).
struct MemberBlock {
  const PyMethodDef* methods = nullptr;  // terminated by a null name
  const PyGetSetDef* getset = nullptr;   // terminated by a null name
  const PyType_Slot* slots = nullptr;    // terminated by {0, nullptr}
  const ClassAttr* attrs = nullptr;      // terminated by a null name
  MemberBlock* next = nullptr;
};

// Constant description of one class plus its process-wide type holder.
struct ClassDef {
  const char* name;    // __name__ and __qualname__
  const char* module;  // nullptr: "builtins"
  const char* doc;     // "" for none; "Name(sig)\n--\n\n..." for a text signature
  ClassDef* base;      // a class of this layer, or nullptr for the root
  Root root;
  bool subclassable;
  Py_ssize_t basicsize;
  destructor dealloc;
  bool has_borrow = true;

  // Filled at load time and on first use.
  std::atomic<MemberBlock*> blocks{nullptr};
  PyTypeObject* type = nullptr;
  bool attrs_done = false;
  std::mutex attr_mutex;
  std::vector<std::thread::id> attr_threads;
};

// Registers a member block for a class; used by static initialisers.
struct RegisterBlock {
  RegisterBlock(ClassDef& def, MemberBlock& block);
};

// Instance layouts. The borrow counter sits right after the root's header, shared by a class and
// its subclasses.
using BorrowFlag = std::atomic<Py_ssize_t>;

template <class R>
struct Instance {
  PyObject ob_base;
  BorrowFlag borrow;
  R record;
};

template <class R>
struct ExcInstance {
  PyBaseExceptionObject ob_base;
  BorrowFlag borrow;
  R record;
};

struct Empty {};

template <class R>
void object_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  reinterpret_cast<Instance<R>*>(self)->record.~R();
  tp->tp_free(self);
  Py_DECREF(tp);
}

template <class R>
void exception_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  reinterpret_cast<ExcInstance<R>*>(self)->record.~R();
  reinterpret_cast<PyTypeObject*>(PyExc_Exception)->tp_dealloc(self);
  Py_DECREF(tp);
}

// Type object of a class: created on first use (the fallible flavour is for add_class).
Result<PyTypeObject*> try_type_object(ClassDef& def);
// Fatal flavour: a failure is reported as unraisable, then panics. Borrowed reference.
PyTypeObject* type_object(ClassDef& def);

BorrowFlag& borrow_flag(PyObject* obj, Root root);

template <class R>
R& record_of(PyObject* obj, Root root = Root::Object) {
  if (root == Root::Exception) return reinterpret_cast<ExcInstance<R>*>(obj)->record;
  return reinterpret_cast<Instance<R>*>(obj)->record;
}

// Allocates an instance of `type` through the root's tp_new (record not yet set).
Result<Object> allocate(PyTypeObject* type, Root root);

// Moves the record into a new instance of the class (or of `subtype`, which must derive from it).
template <class R>
Result<Object> create_object_in(ClassDef& def, R record, PyTypeObject* subtype) {
  auto obj = allocate(subtype, def.root);
  if (!obj) return std::move(obj).error();
  PyObject* p = obj->get();
  if (def.root == Root::Exception) {
    auto* inst = reinterpret_cast<ExcInstance<R>*>(p);
    new (&inst->record) R(std::move(record));
    new (&inst->borrow) BorrowFlag(0);
  } else {
    auto* inst = reinterpret_cast<Instance<R>*>(p);
    new (&inst->record) R(std::move(record));
    new (&inst->borrow) BorrowFlag(0);
  }
  return std::move(*obj);
}

template <class R>
Result<Object> create_object(ClassDef& def, R record) {
  return create_object_in(def, std::move(record), type_object(def));
}

// Type check: the object is an instance of the class or of a subclass.
bool is_instance(PyObject* obj, ClassDef& def);
// The TypeError of a failed check: "'{T}' object is not an instance of '{C}'".
Error cast_error(PyObject* obj, const char* class_name);
Result<PyObject*> cast(PyObject* obj, ClassDef& def);

// Gives back a borrow taken by the guards below (and wakes threads waiting for it).
void release_shared(BorrowFlag* flag);
void release_exclusive(BorrowFlag* flag);

// Borrow guards; released when destroyed. A borrow that another thread holds is waited for, with
// the interpreter lock released; one that this thread holds already is refused ("Already borrowed"
// / "Already mutably borrowed"), as that is a call made from inside the borrowing call.
class SharedBorrow {
 public:
  static Result<SharedBorrow> take(PyObject* obj, Root root = Root::Object);
  SharedBorrow(SharedBorrow&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
  SharedBorrow& operator=(SharedBorrow&&) = delete;
  ~SharedBorrow() {
    if (flag_) release_shared(flag_);
  }

 private:
  explicit SharedBorrow(BorrowFlag* f) : flag_(f) {}
  BorrowFlag* flag_;
};

class ExclusiveBorrow {
 public:
  static Result<ExclusiveBorrow> take(PyObject* obj, Root root = Root::Object);
  ExclusiveBorrow(ExclusiveBorrow&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
  ExclusiveBorrow& operator=(ExclusiveBorrow&&) = delete;
  ~ExclusiveBorrow() {
    if (flag_) release_exclusive(flag_);
  }

 private:
  explicit ExclusiveBorrow(BorrowFlag* f) : flag_(f) {}
  BorrowFlag* flag_;
};

// Type check, shared borrow, copy of the record.
template <class R>
Result<R> extract_copy(PyObject* obj, ClassDef& def) {
  if (!is_instance(obj, def)) return cast_error(obj, def.name);
  auto borrow = SharedBorrow::take(obj, def.root);
  if (!borrow) return std::move(borrow).error();
  return R(record_of<R>(obj, def.root));
}

// Appends the name to the module's __all__ (creating it), then sets the attribute.
Result<Ok> module_add(PyObject* module, const char* name, Object value);
Result<Ok> add_class(PyObject* module, ClassDef& def);

}  // namespace morvane::py
