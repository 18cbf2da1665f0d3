/*
 * Keeps log events in memory and turns them into Python tuples on request. The sink that
 * `_log_capture` installs appends to g_events under g_mutex on the logging thread and touches no
 * Python object; `_log_events` converts a copy of that vector. A test switches capture on, does
 * its work, and reads the events before calling `_log_capture` again, since switching either way
 * empties the record.
 */
#ifdef SORVANE_BINDING_TEST_HOOKS

#include "log_test_hooks.h"

#include <mutex>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "log/log.h"

namespace sorvane::py {
namespace {

struct Recorded {
  std::string target;
  log::Level level;
  std::string message;
  std::vector<log::Field> fields;
};

// Filled by the sink on whatever thread logs; read under the interpreter lock.
Mutex g_mutex;
std::vector<Recorded> g_events GUARDED_BY(g_mutex);

PyObject* log_capture(PyObject*, PyObject* arg) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const int on = PyObject_IsTrue(arg);
    // Truth testing raised: its error goes to the caller, with the sink and the record left as
    // they were.
    if (on < 0) return nullptr;
    {
      MutexLock lock(g_mutex);
      g_events.clear();
    }
    if (on) {
      log::set_sink([](const log::Event& e) {
        MutexLock lock(g_mutex);
        g_events.push_back({std::string(e.target), e.level, e.message, e.fields});
      });
    } else {
      log::set_sink({});
    }
    Py_RETURN_NONE;
  });
}

const char* level_name(log::Level level) {
  switch (level) {
    case log::Level::Info:
      return "INFO";
    case log::Level::Warn:
      return "WARN";
    case log::Level::Error:
      return "ERROR";
  }
  return "?";
}

PyObject* text(const std::string& s) {
  // With "replace", bytes that are not valid UTF-8 become U+FFFD instead of failing the whole
  // listing.
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

PyObject* log_events(PyObject*, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    std::vector<Recorded> events;
    {
      MutexLock lock(g_mutex);
      // Copied so that no Python object is made under g_mutex: an allocation can run finalizers,
      // and one that logged would lock the mutex again through the sink.
      events = g_events;
    }
    PyObject* list = PyList_New(0);
    if (!list) return nullptr;
    for (const Recorded& e : events) {
      PyObject* fields = PyList_New(0);
      bool ok = fields != nullptr;
      for (const log::Field& f : e.fields) {
        if (!ok) break;
        // "N" hands over both new strings; if either is null, Py_BuildValue fails with the error
        // already set.
        PyObject* pair = Py_BuildValue("(NN)", text(f.name), text(f.value));
        ok = pair && PyList_Append(fields, pair) == 0;
        Py_XDECREF(pair);
      }
      PyObject* item = ok ? Py_BuildValue("(NsNN)", text(e.target), level_name(e.level),
                                          text(e.message), fields)
                          : nullptr;
      // Py_BuildValue takes over `fields` even when it fails, so it is released here only when it
      // was never passed on.
      if (!ok) Py_XDECREF(fields);
      if (!item || PyList_Append(list, item) < 0) {
        Py_XDECREF(item);
        Py_DECREF(list);
        return nullptr;
      }
      Py_DECREF(item);
    }
    return list;
  });
}

PyMethodDef kHooks[] = {
    {"_log_capture", log_capture, METH_O, "_log_capture(on)\n--\n\n"},
    {"_log_events", log_events, METH_NOARGS, "_log_events()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_log_test_hooks(PyObject* module) { return PyModule_AddFunctions(module, kHooks) == 0; }

}  // namespace sorvane::py

#endif  // SORVANE_BINDING_TEST_HOOKS
