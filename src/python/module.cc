// Entry point of morvane._internal: the four module definitions and their execution steps.
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "python/classes.h"
#include "python/family.h"
#include "python/logging.h"
#include "python/trampoline.h"
#include "morvane/build_info.h"

namespace morvane::py {
namespace {

// The four exec steps are declared ahead so the slot tables below can point at them before their
// bodies appear.
int exec_internal(PyObject* module);
int exec_exceptions(PyObject* module);
int exec_schema(PyObject* module);
int exec_state(PyObject* module);

// Each table has one Py_mod_exec step and ends with the {0, nullptr} sentinel that the interpreter
// needs to find the table's end.
PyModuleDef_Slot internal_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&exec_internal)}, {0, nullptr}};
PyModuleDef_Slot exceptions_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&exec_exceptions)}, {0, nullptr}};
PyModuleDef_Slot schema_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&exec_schema)}, {0, nullptr}};
PyModuleDef_Slot state_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&exec_state)}, {0, nullptr}};

// An m_size of 0 gives the module no per-module state, so everything shared lives in the
// file-level cells below.
PyModuleDef internal_def = {PyModuleDef_HEAD_INIT, "_internal", "", 0, nullptr, internal_slots, nullptr, nullptr, nullptr};
PyModuleDef exceptions_def = {PyModuleDef_HEAD_INIT, "exceptions", "", 0, nullptr, exceptions_slots, nullptr, nullptr, nullptr};
PyModuleDef schema_def = {PyModuleDef_HEAD_INIT, "schema", "", 0, nullptr, schema_slots, nullptr, nullptr, nullptr};
PyModuleDef state_def = {PyModuleDef_HEAD_INIT, "state", "", 0, nullptr, state_slots, nullptr, nullptr, nullptr};

// Per definition: the interpreter that first used it, and the once-only submodule cache.
struct SubmoduleCell {
  PyModuleDef* def;
  // A value of -1 means no interpreter has claimed the cell yet; check_interpreter swaps in the
  // first caller's ID.
  std::atomic<int64_t> interpreter{-1};
  PyObject* module = nullptr;  // strong reference for the life of the process
};

// The interpreter and cache fields start at their defaults, so these three cells begin unclaimed
// and empty.
SubmoduleCell exceptions_cell{&exceptions_def};
SubmoduleCell schema_cell{&schema_def};
SubmoduleCell state_cell{&state_def};

// The compare-exchange lets the first interpreter claim the cell. A later call from that same
// interpreter leaves `expected` equal to its ID and passes, while any other interpreter gets
// ImportError.
Result<Ok> check_interpreter(std::atomic<int64_t>& cell) {
  int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) return Error::fetch();
  int64_t expected = -1;
  if (!cell.compare_exchange_strong(expected, id) && expected != id) {
    return Error::of(PyExc_ImportError, "morvane._internal does not support sub-interpreters");
  }
  return Ok{};
}

// Each submodule is built at most once per process. It is created from a bare namespace spec whose
// `name` is the definition's m_name, so its `__name__` is "exceptions", "schema" or "state". It is
// then executed and cached.
Result<Object> make_submodule(SubmoduleCell& cell) {
  auto checked = check_interpreter(cell.interpreter);
  if (!checked) return std::move(checked).error();
  if (cell.module) return Object::borrow(cell.module);
  Object types = Object::steal(PyImport_ImportModule("types"));
  if (!types) return Error::fetch();
  Object spec = Object::steal(PyObject_CallMethod(types.get(), "SimpleNamespace", nullptr));
  if (!spec) return Error::fetch();
  if (PyObject_SetAttrString(spec.get(), "name", Object::steal(PyUnicode_FromString(cell.def->m_name)).get()) < 0) {
    return Error::fetch();
  }
  Object module = Object::steal(PyModule_FromDefAndSpec(cell.def, spec.get()));
  if (!module) return Error::fetch();
  if (PyModule_ExecDef(module.get(), cell.def) < 0) return Error::fetch();
  // The cache is checked again here, so the first stored module is the one kept and returned to
  // every caller.
  if (!cell.module) cell.module = Object::borrow(module.get()).release();
  return Object::borrow(cell.module);
}

// The attribute name is the part of `__name__` after the last dot, for example "a.schema" becomes
// "schema". A name with no dot, such as "schema", is used whole.
Result<Ok> add_submodule(PyObject* parent, SubmoduleCell& cell) {
  auto sub = make_submodule(cell);
  if (!sub) return std::move(sub).error();
  Object name = Object::steal(PyObject_GetAttrString(sub->get(), "__name__"));
  if (!name) return Error::fetch();
  const char* full = PyUnicode_AsUTF8(name.get());
  if (!full) return Error::fetch();
  const char* dot = std::strrchr(full, '.');
  return module_add(parent, dot ? dot + 1 : full, std::move(*sub));
}

// This step needs the submodule attributes to exist already. It maps "<parent __name__>.<sub>" to
// each one in sys.modules, so with a parent named "morvane._internal" it adds
// "morvane._internal.schema" and the two others.
Result<Ok> register_submodule_aliases(PyObject* module) {
  auto added = module_add(module, "__version__", Object::steal(PyUnicode_FromString(kPackageVersion)));
  if (!added) return added;
  Object sys = Object::steal(PyImport_ImportModule("sys"));
  if (!sys) return Error::fetch();
  Object modules = Object::steal(PyObject_GetAttrString(sys.get(), "modules"));
  if (!modules) return Error::fetch();
  Object name = Object::steal(PyObject_GetAttrString(module, "__name__"));
  if (!name) return Error::fetch();
  for (const char* sub : {"exceptions", "schema", "state"}) {
    Object value = Object::steal(PyObject_GetAttrString(module, sub));
    if (!value) return Error::fetch();
    Object key = Object::steal(PyUnicode_FromFormat("%U.%s", name.get(), sub));
    if (!key) return Error::fetch();
    if (PyObject_SetItem(modules.get(), key.get(), value.get()) < 0) return Error::fetch();
  }
  return Ok{};
}

// This stops at the first class that fails, and any classes added before it stay on the module.
Result<Ok> add_all(PyObject* module, std::initializer_list<ClassDef*> defs) {
  for (ClassDef* def : defs) {
    auto r = add_class(module, *def);
    if (!r) return r;
  }
  return Ok{};
}

// The panic exception names itself morvane.PanicException; it is made here rather than on the first
// panic so that the package can re-export it under that name from import on. Pickle finds a class
// by its name, so only then does a panic cross a process boundary (a pool worker's) as itself.
// It stays out of `__all__`: the package, not this module, is where callers reach it.
Result<Ok> add_panic_exception(PyObject* module) {
  PyObject* type = panic_exception_type();
  if (!type) return Error::fetch();
  if (PyObject_SetAttrString(module, "PanicException", type) < 0) return Error::fetch();
  return Ok{};
}

// guard_int turns the Result into the exec slot's int. The submodules are attached before
// register_submodule_aliases runs because it reads them back as attributes.
int exec_internal(PyObject* module) {
  return guard_int([&]() -> Result<Ok> {
    install_log_sink();
    install_families();
    auto r = add_panic_exception(module);
    if (!r) return r;
    r = add_class(module, kClientDef);
    if (!r) return r;
    for (SubmoduleCell* cell : {&exceptions_cell, &schema_cell, &state_cell}) {
      r = add_submodule(module, *cell);
      if (!r) return r;
    }
    r = add_all(module, {&kInfoStateDef, &kOrganizationInfoDef, &kRunnerNodeInfoDef, &kUserInfoDef});
    if (!r) return r;
    return register_submodule_aliases(module);
  });
}

// The same module object is also placed in sys.modules under "morvane.exceptions", replacing any
// earlier entry with that key.
int exec_exceptions(PyObject* module) {
  return guard_int([&]() -> Result<Ok> {
    auto r = add_exception_classes(module);
    if (!r) return r;
    Object sys = Object::steal(PyImport_ImportModule("sys"));
    if (!sys) return Error::fetch();
    Object modules = Object::steal(PyObject_GetAttrString(sys.get(), "modules"));
    if (!modules) return Error::fetch();
    if (PyObject_SetItem(modules.get(), Object::steal(PyUnicode_FromString("morvane.exceptions")).get(), module) < 0) {
      return Error::fetch();
    }
    return Ok{};
  });
}

// An import fails if any class fails, and the classes added before the failing one remain on the
// module.
int exec_schema(PyObject* module) {
  return guard_int([&]() -> Result<Ok> {
    return add_all(module, {&kBranchDef, &kDetachedRefDef, &kRefDef, &kRefTypeDef, &kTagDef, &kActorDef, &kCommitDef,
                            &kNamespaceDef, &kPartitionFieldDef, &kTableDef, &kTableFieldDef, &kTableKindDef, &kJobDef,
                            &kJobKindDef, &kJobStateDef, &kDAGEdgeDef, &kDAGNodeDef, &kJobContextDef,
                            &kJobLogEventDef, &kJobLogLevelDef, &kJobLogStreamDef});
  });
}

int exec_state(PyObject* module) {
  return guard_int([&]() -> Result<Ok> {
    return add_all(module, {&kExternalTableCreateContextDef, &kExternalTableCreateStateDef, &kRunExecutionContextDef,
                            &kRunStateDef, &kTableCreatePlanApplyStateDef, &kTableCreatePlanContextDef,
                            &kTableCreatePlanStateDef, &kTableDataImportContextDef, &kTableDataImportStateDef});
  });
}

}  // namespace
}  // namespace morvane::py

// With multi-phase init the interpreter receives only the definition here and runs exec_internal
// afterwards.
PyMODINIT_FUNC PyInit__internal() { return PyModuleDef_Init(&morvane::py::internal_def); }
