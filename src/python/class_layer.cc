// Type creation from class descriptions, instance allocation, type checks, borrows and module adds.
#include "python/class_layer.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <iterator>
#include <string>
#include <vector>

namespace morvane::py {

// Pushes the block onto the front of the class's lock-free list: on a failed exchange `head` is
// reloaded with the current front and the block is relinked before retrying. The release order
// pairs with the acquire loads in build_type and init_class_attrs, so a reader that sees the block
// also sees its contents. The newest block ends up first.
RegisterBlock::RegisterBlock(ClassDef& def, MemberBlock& block) {
  MemberBlock* head = def.blocks.load(std::memory_order_relaxed);
  do {
    block.next = head;
  } while (!def.blocks.compare_exchange_weak(head, &block, std::memory_order_release, std::memory_order_relaxed));
}

namespace {

// Makes `cause` the pending error, normalises it and attaches its traceback to the exception
// value, then raises a RuntimeError carrying `message` with that value as its __cause__. If
// creating the RuntimeError fails, that failure is returned instead and the cause is dropped.
Error wrap_runtime(const std::string& message, Error cause) {
  std::move(cause).restore();
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  if (tb) PyException_SetTraceback(v, tb);
  Object err = Object::steal(PyObject_CallFunction(PyExc_RuntimeError, "s", message.c_str()));
  Py_XDECREF(t);
  Py_XDECREF(tb);
  if (!err) {
    Py_XDECREF(v);
    return Error::fetch();
  }
  PyException_SetCause(err.get(), v);  // steals v
  Py_INCREF(PyExc_RuntimeError);
  PyErr_Restore(PyExc_RuntimeError, err.release(), nullptr);
  return Error::fetch();
}

// Picks the base type: the layer class named by def.base (created on demand through type_object,
// which panics on failure), otherwise Exception for exception roots, otherwise object.
Result<PyTypeObject*> build_type(ClassDef& def) {
  PyObject* base = nullptr;
  if (def.base) {
    base = reinterpret_cast<PyObject*>(type_object(*def.base));
  } else if (def.root == Root::Exception) {
    base = PyExc_Exception;
  } else {
    base = reinterpret_cast<PyObject*>(&PyBaseObject_Type);
  }

  std::vector<PyType_Slot> slots;
  std::vector<PyMethodDef> methods;
  std::vector<PyGetSetDef> getset;
  bool has_new = false;
  // Blocks are pushed in front; walk them in registration order.
  std::vector<MemberBlock*> blocks;
  for (MemberBlock* b = def.blocks.load(std::memory_order_acquire); b; b = b->next) blocks.push_back(b);
  std::reverse(blocks.begin(), blocks.end());
  for (MemberBlock* b : blocks) {
    // Slots are copied from every block in turn. Seeing a tp_new slot decides below whether the
    // type can be instantiated.
    for (const PyType_Slot* s = b->slots; s && s->slot; ++s) {
      if (s->slot == Py_tp_new) has_new = true;
      slots.push_back(*s);
    }
    for (const PyMethodDef* m = b->methods; m && m->ml_name; ++m) methods.push_back(*m);
    for (const PyGetSetDef* g = b->getset; g && g->name; ++g) getset.push_back(*g);
  }
  // An empty or null doc adds no tp_doc slot.
  if (def.doc && def.doc[0]) slots.push_back({Py_tp_doc, const_cast<char*>(def.doc)});
  slots.push_back({Py_tp_base, base});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(def.dealloc)});
  // Both arrays get their sentinel here, so a size above 1 means at least one real entry. A type
  // with no methods or getsets gets no slot for them.
  methods.push_back({nullptr, nullptr, 0, nullptr});
  getset.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
  if (methods.size() > 1) slots.push_back({Py_tp_methods, methods.data()});
  if (getset.size() > 1) slots.push_back({Py_tp_getset, getset.data()});
  slots.push_back({0, nullptr});

  // With no module the name is qualified as builtins, e.g. "builtins.Client" for a def named
  // "Client" with a null module.
  std::string full_name = std::string(def.module ? def.module : "builtins") + "." + def.name;
  // A NUL inside the name or module would cut the C string short, so the two lengths differ and
  // the build is refused.
  if (std::strlen(full_name.c_str()) != full_name.size()) {
    return Error::value_error("nul byte found in provided data");
  }
  unsigned int flags = Py_TPFLAGS_DEFAULT;
  if (def.subclassable) flags |= Py_TPFLAGS_BASETYPE;
  // Without a tp_new slot, calling the class from Python is rejected.
  if (!has_new) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;

  // PyType_FromSpec copies the name, doc, methods and getset arrays into the type.
  static std::deque<std::string>* kept_names = new std::deque<std::string>();  // tp_name points here
  kept_names->push_back(full_name);
  static std::vector<std::vector<PyMethodDef>>* kept_methods = new std::vector<std::vector<PyMethodDef>>();
  static std::vector<std::vector<PyGetSetDef>>* kept_getset = new std::vector<std::vector<PyGetSetDef>>();
  kept_methods->push_back(std::move(methods));
  kept_getset->push_back(std::move(getset));
  // Points the methods and getset slots at the stored copies, which are never freed and live for
  // the rest of the process.
  for (auto& s : slots) {
    if (s.slot == Py_tp_methods) s.pfunc = kept_methods->back().data();
    if (s.slot == Py_tp_getset) s.pfunc = kept_getset->back().data();
  }

  // Item size 0: instances have the fixed size def.basicsize.
  PyType_Spec spec{kept_names->back().c_str(), static_cast<int>(def.basicsize), 0, flags, slots.data()};
  PyObject* type = PyType_FromSpec(&spec);
  if (!type) return Error::fetch();
  return reinterpret_cast<PyTypeObject*>(type);
}

// Runs every attribute factory, then stores the results in the type's dict in one pass, so a
// failing factory leaves the dict untouched. attr_threads makes a re-entrant call from the same
// thread (for example, a factory that needs this type) return at once. attrs_done is checked again
// before storing because another thread may have finished while the factories ran.
Result<Ok> init_class_attrs(ClassDef& def) {
  if (def.attrs_done) return Ok{};
  std::thread::id me = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> lock(def.attr_mutex);
    if (std::find(def.attr_threads.begin(), def.attr_threads.end(), me) != def.attr_threads.end()) return Ok{};
    def.attr_threads.push_back(me);
  }
  auto leave = [&] {
    std::lock_guard<std::mutex> lock(def.attr_mutex);
    def.attr_threads.erase(std::remove(def.attr_threads.begin(), def.attr_threads.end(), me), def.attr_threads.end());
  };
  std::vector<MemberBlock*> blocks;
  for (MemberBlock* b = def.blocks.load(std::memory_order_acquire); b; b = b->next) blocks.push_back(b);
  std::reverse(blocks.begin(), blocks.end());
  std::vector<std::pair<const char*, Object>> values;
  for (MemberBlock* b : blocks) {
    for (const ClassAttr* a = b->attrs; a && a->name; ++a) {
      auto v = a->factory();
      if (!v) {
        leave();
        return wrap_runtime(std::string("An error occurred while initializing `") + def.name + "." + a->name + "`",
                            std::move(v).error());
      }
      values.emplace_back(a->name, std::move(*v));
    }
  }
  if (!def.attrs_done) {
    PyObject* dict = def.type->tp_dict;
    for (auto& [name, value] : values) {
      if (PyDict_SetItemString(dict, name, value.get()) < 0) {
        leave();
        return wrap_runtime(std::string("An error occurred while initializing `") + def.name + ".__dict__`",
                            Error::fetch());
      }
    }
    PyType_Modified(def.type);
    def.attrs_done = true;
  }
  {
    std::lock_guard<std::mutex> lock(def.attr_mutex);
    def.attr_threads.clear();
  }
  return Ok{};
}

}  // namespace

// The type is built only once per def. If def.type was set while this build ran, the new type is
// released so that all callers share the first one. Attribute setup is retried on each call until
// it succeeds.
Result<PyTypeObject*> try_type_object(ClassDef& def) {
  if (!def.type) {
    auto t = build_type(def);
    if (!t) return wrap_runtime(std::string("An error occurred while initializing class ") + def.name, std::move(t).error());
    if (!def.type) {
      def.type = *t;
    } else {
      Py_DECREF(*t);
    }
  }
  auto attrs = init_class_attrs(def);
  if (!attrs) return wrap_runtime(std::string("An error occurred while initializing class ") + def.name, std::move(attrs).error());
  return def.type;
}

// Fast path once both the type and its attributes are ready. Any failure is printed as unraisable
// and then ends in panic.
PyTypeObject* type_object(ClassDef& def) {
  if (def.type && def.attrs_done) return def.type;
  auto t = try_type_object(def);
  if (!t) {
    std::move(t).error().restore();
    PyErr_WriteUnraisable(nullptr);
    panic(std::string("failed to create type object for `") + def.name + "`");
  }
  return *t;
}

// The flag sits right after the root's header and before the record, so reading it through an
// Empty record gives the same offset for every record type.
BorrowFlag& borrow_flag(PyObject* obj, Root root) {
  if (root == Root::Exception) return reinterpret_cast<ExcInstance<Empty>*>(obj)->borrow;
  return reinterpret_cast<Instance<Empty>*>(obj)->borrow;
}

// Calls the root's tp_new (object or Exception) with an empty tuple, not the class's own tp_new,
// so a class's __new__ can allocate without recursing into itself. The record and flag are left
// unconstructed for create_object_in.
Result<Object> allocate(PyTypeObject* type, Root root) {
  PyTypeObject* native_root = root == Root::Exception ? reinterpret_cast<PyTypeObject*>(PyExc_Exception) : &PyBaseObject_Type;
  if (!native_root->tp_new) return Error::type_error("base type without tp_new");
  Object empty = Object::steal(PyTuple_New(0));
  if (!empty) return Error::fetch();
  PyObject* obj = native_root->tp_new(type, empty.get(), nullptr);
  if (!obj) return Error::fetch();
  return Object::steal(obj);
}

// The exact-type comparison avoids the subtype walk in the common case.
bool is_instance(PyObject* obj, ClassDef& def) {
  PyTypeObject* type = type_object(def);
  return Py_TYPE(obj) == type || PyType_IsSubtype(Py_TYPE(obj), type);
}

// None gets its own message. A failure to read the type's qualified name is cleared, and a
// placeholder text is used instead.
Error cast_error(PyObject* obj, const char* class_name) {
  if (obj == Py_None) return Error::type_error(std::string("'None' is not an instance of '") + class_name + "'");
  std::string type_name = "<failed to extract type name>";
  if (Object qual = Object::steal(PyType_GetQualName(Py_TYPE(obj)))) {
    if (const char* s = PyUnicode_AsUTF8(qual.get())) type_name = s;
  }
  PyErr_Clear();
  return Error::type_error("'" + type_name + "' object is not an instance of '" + class_name + "'");
}

Result<PyObject*> cast(PyObject* obj, ClassDef& def) {
  if (!is_instance(obj, def)) return cast_error(obj, def.name);
  return obj;
}

namespace {

// The borrows this thread holds, one entry per borrow taken.
thread_local std::vector<const BorrowFlag*> t_held;

// A flag appears once for each borrow this thread took on it, so one shared borrow is enough to
// count as held.
bool held_here(const BorrowFlag& flag) { return std::find(t_held.begin(), t_held.end(), &flag) != t_held.end(); }

// Removes only the most recent entry for the flag, one for each release. std::next(it).base()
// turns the reverse iterator into a forward iterator on the same element.
void forget(const BorrowFlag* flag) {
  auto it = std::find(t_held.rbegin(), t_held.rend(), flag);
  if (it != t_held.rend()) t_held.erase(std::next(it).base());
}

// Waits until the flag no longer reads `seen`, with the interpreter lock released so that the
// holder can finish its call.
void wait_for_change(BorrowFlag& flag, Py_ssize_t seen) {
  // The interpreter lock must be dropped while waiting; otherwise a holder that needs the lock to
  // finish its call could never release the borrow.
  PyThreadState* state = PyEval_SaveThread();
  flag.wait(seen, std::memory_order_acquire);
  PyEval_RestoreThread(state);
}

}  // namespace

// The flag holds -1 while exclusively borrowed and otherwise the number of shared borrows. A
// failed weak exchange reloads `cur` and retries, e.g. 2 becomes 3. Waiting on -1 when this thread
// is the writer would never end, so that case is an error instead.
Result<SharedBorrow> SharedBorrow::take(PyObject* obj, Root root) {
  BorrowFlag& flag = borrow_flag(obj, root);
  Py_ssize_t cur = flag.load(std::memory_order_relaxed);
  for (;;) {
    if (cur == -1) {
      if (held_here(flag)) return Error::runtime_error("Already mutably borrowed");
      wait_for_change(flag, -1);
      cur = flag.load(std::memory_order_relaxed);
      continue;
    }
    if (flag.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) break;
  }
  t_held.push_back(&flag);
  return SharedBorrow(&flag);
}

// Succeeds only on the change 0 → -1. After a failed exchange, `expected` holds the value seen: if
// this thread holds any borrow on the flag, the call fails; otherwise it waits until that value
// changes and tries again from 0.
Result<ExclusiveBorrow> ExclusiveBorrow::take(PyObject* obj, Root root) {
  BorrowFlag& flag = borrow_flag(obj, root);
  Py_ssize_t expected = 0;
  while (!flag.compare_exchange_strong(expected, -1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
    if (held_here(flag)) return Error::runtime_error("Already borrowed");
    wait_for_change(flag, expected);
    expected = 0;
  }
  t_held.push_back(&flag);
  return ExclusiveBorrow(&flag);
}

void release_shared(BorrowFlag* flag) {
  forget(flag);
  // Waiters are woken only when the last shared borrow goes, taking the count from 1 to 0.
  if (flag->fetch_sub(1, std::memory_order_release) == 1) flag->notify_all();
}

void release_exclusive(BorrowFlag* flag) {
  forget(flag);
  flag->store(0, std::memory_order_release);
  flag->notify_all();
}

// A missing __all__ is created as an empty list and set on the module. Any error other than
// AttributeError is passed on, and a non-list __all__ is reported as a TypeError. The name goes
// into __all__ before the attribute is set.
Result<Ok> module_add(PyObject* module, const char* name, Object value) {
  Object all = Object::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Error::fetch();
    PyErr_Clear();
    all = Object::steal(PyList_New(0));
    if (!all) return Error::fetch();
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return Error::fetch();
  } else if (!PyList_Check(all.get())) {
    return cast_error(all.get(), "list");
  }
  Object key = Object::steal(PyUnicode_FromString(name));
  if (!key || PyList_Append(all.get(), key.get()) < 0) {
    PyErr_Clear();
    panic("could not append __name__ to __all__");
  }
  if (PyObject_SetAttrString(module, name, value.get()) < 0) return Error::fetch();
  return Ok{};
}

// Fails with the wrapped RuntimeError if the type or its attributes cannot be created, and adds
// nothing to the module in that case.
Result<Ok> add_class(PyObject* module, ClassDef& def) {
  auto t = try_type_object(def);
  if (!t) return std::move(t).error();
  return module_add(module, def.name, Object::borrow(reinterpret_cast<PyObject*>(*t)));
}

}  // namespace morvane::py
