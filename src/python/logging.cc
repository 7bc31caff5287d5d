// Delivery of the core's log events to Python's logging module.
#include "python/logging.h"

#include <Python.h>

#include <csignal>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"
#include "python/error.h"
#include "python/object.h"
#include "python/signals.h"

namespace morvane::py {
namespace {

thread_local int t_call_depth = 0;  // library calls running on this thread

std::mutex g_queue_mutex;
std::vector<log::Event>* g_queue = new std::vector<log::Event>();  // never freed: used until exit

int python_level(log::Level level) {
  switch (level) {
    case log::Level::Error: return 40;
    case log::Level::Warn: return 30;
    case log::Level::Info: return 20;
    case log::Level::Debug: return 10;
    case log::Level::Trace: return 5;
  }
  return 0;
}

// Attribute names of logging.LogRecord that `extra` may not overwrite.
bool reserved_record_key(const std::string& key) {
  static const char* const kReserved[] = {"name", "msg", "args", "levelname", "levelno", "pathname", "filename",
                                          "module", "exc_info", "exc_text", "stack_info", "lineno", "funcName",
                                          "created", "msecs", "relativeCreated", "thread", "threadName",
                                          "processName", "process", "message", "asctime", "taskName"};
  for (const char* r : kReserved)
    if (key == r) return true;
  return false;
}

std::string logger_name(const std::string& target) {
  if (target.empty()) return "morvane";
  std::string out;
  for (size_t i = 0; i < target.size(); ++i) {
    if (target.compare(i, 2, "::") == 0) {
      out += '.';
      ++i;
    } else {
      out += target[i];
    }
  }
  return out;
}

PyObject* get_logger_function() {
  static PyObject* fn = nullptr;  // logging.getLogger, kept for the process
  if (!fn) {
    Object logging = Object::steal(PyImport_ImportModule("logging"));
    if (!logging) return nullptr;
    fn = PyObject_GetAttrString(logging.get(), "getLogger");
  }
  return fn;
}

// Hands one event to logging. A failing logging handler must not turn into the operation's
// failure, so its exception is dropped; but a signal handler's exception is never dropped. A
// signal that arrives while logging's code runs raises from inside it: anything that is not an
// Exception (KeyboardInterrupt, SystemExit) is taken to be the signal handler's and kept.
// `handle_signals`: first run the handlers of signals that are pending and keep what they raise.
void deliver(const log::Event& event, bool handle_signals) {
  PyObject *et, *ev, *etb;
  PyErr_Fetch(&et, &ev, &etb);
  if (handle_signals && PyErr_CheckSignals() != 0) keep_signal_exception();
  [&] {
    PyObject* get_logger = get_logger_function();
    if (!get_logger) return;
    std::string name = logger_name(event.target);
    Object logger = Object::steal(PyObject_CallFunction(get_logger, "s#", name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!logger) return;
    int level = python_level(event.level);
    Object enabled = Object::steal(PyObject_CallMethod(logger.get(), "isEnabledFor", "i", level));
    if (!enabled || !PyObject_IsTrue(enabled.get())) return;
    std::string text = event.message;
    Object extra = Object::steal(PyDict_New());
    if (!extra) return;
    for (const auto& f : event.fields) {
      // A "message" field that repeats the text is the event's message itself.
      if (f.key == "message" && f.value == event.message) continue;
      text += " " + f.key + "=" + f.value;
      if (reserved_record_key(f.key)) continue;
      Object v = Object::steal(PyUnicode_DecodeUTF8(f.value.data(), static_cast<Py_ssize_t>(f.value.size()), "replace"));
      if (!v || PyDict_SetItemString(extra.get(), f.key.c_str(), v.get()) < 0) return;
    }
    Object msg = Object::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (!msg) return;
    Object log_method = Object::steal(PyObject_GetAttrString(logger.get(), "log"));
    if (!log_method) return;
    Object args = Object::steal(Py_BuildValue("(iO)", level, msg.get()));
    Object kwargs = Object::steal(Py_BuildValue("{s:O}", "extra", extra.get()));
    if (!args || !kwargs) return;
    Object r = Object::steal(PyObject_Call(log_method.get(), args.get(), kwargs.get()));
  }();
  if (!clear_ordinary_error()) keep_signal_exception();
  PyErr_Restore(et, ev, etb);
}

void sink(log::Event&& event) {
  if (!event.deferred && t_call_depth == 0 && Py_IsInitialized() && PyGILState_Check()) {
    deliver(event, false);
    // No call of the library runs on this thread to raise what a signal handler raised meanwhile;
    // an interrupt is handed back to the interpreter, which raises it again at its next check.
    PyObject *et, *ev, *etb;
    PyErr_Fetch(&et, &ev, &etb);
    if (raise_kept_signal_exception()) {
      if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
        PyErr_Clear();
        PyErr_SetInterruptEx(SIGINT);
      } else {
        PyErr_WriteUnraisable(nullptr);
      }
    }
    PyErr_Restore(et, ev, etb);
    return;
  }
  std::lock_guard<std::mutex> lock(g_queue_mutex);
  g_queue->push_back(std::move(event));
}

}  // namespace

void install_log_sink() { log::set_sink(&sink); }

CallScope::CallScope() : outermost_(t_call_depth++ == 0) {}
CallScope::~CallScope() { --t_call_depth; }

void flush_log_events() {
  std::vector<log::Event> pending;
  {
    std::lock_guard<std::mutex> lock(g_queue_mutex);
    if (g_queue->empty()) return;
    pending.swap(*g_queue);
  }
  for (const auto& e : pending) deliver(e, true);
}

}  // namespace morvane::py
