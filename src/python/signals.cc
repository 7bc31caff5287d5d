// The interpreter's signal handlers as the core's interrupt check; see signals.h.
#include "python/signals.h"

#include <Python.h>

namespace morvane::py {
namespace {

// Plain pointers: a thread-local with a destructor could run at thread exit without the
// interpreter lock. Whatever is kept is taken by the call that kept it before it returns.
struct Kept {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
};

thread_local Kept t_kept;

bool kept() { return t_kept.type != nullptr; }

// Runs the handlers of signals that arrived meanwhile. Only with the interpreter lock: a wait
// that runs without it (none does today) would simply not be interrupted.
bool run_signal_handlers() {
  if (kept()) return true;
  if (!PyGILState_Check()) return false;
  // A handler runs as Python code, which must not find an exception set.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  bool raised = PyErr_CheckSignals() != 0;
  if (raised) keep_signal_exception();
  PyErr_Restore(type, value, traceback);
  return raised;
}

}  // namespace

SignalScope::SignalScope() : scope_(&run_signal_handlers) {}

void keep_signal_exception() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  if (kept()) {
    // The earlier exception becomes the new one's context (the reference is stolen).
    if (value != nullptr && t_kept.value != nullptr) {
      PyException_SetContext(value, t_kept.value);
      t_kept.value = nullptr;
    }
    Py_XDECREF(t_kept.type);
    Py_XDECREF(t_kept.value);
    Py_XDECREF(t_kept.traceback);
  }
  t_kept = Kept{type, value, traceback};
}

bool raise_kept_signal_exception() {
  if (!kept()) return false;
  Kept k = t_kept;
  t_kept = Kept{};
  PyErr_Restore(k.type, k.value, k.traceback);
  return true;
}

Error signal_exception() {
  if (!raise_kept_signal_exception()) PyErr_SetNone(PyExc_KeyboardInterrupt);
  return Error::fetch();
}

}  // namespace morvane::py
