// The binding layer shared by the module's files: the entry trampoline that turns C++ defects into
// the panic exception, the interpreter-lock bookkeeping, the two exception types, pending native
// errors, argument parsing, the library's values as Python objects, and functions bound to a C++
// object. Everything here uses the stable C API only; unless a declaration says otherwise, it is
// called with the interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/defect.h"
#include "base/mutex.h"

namespace sorvane {
class Client;
class SharedStream;
}  // namespace sorvane

namespace sorvane::py {

// ---- interpreter lock bookkeeping ----

// How many binding entries this thread is inside while it holds the interpreter lock; zero while a
// blocking method has released the lock.
int& gil_count();

// Drops a reference to a Python object: at once when this thread holds the interpreter lock (by the
// count above), else queued until binding code next holds it. For runtime threads that release
// Python objects (futures, loops, contexts) without the lock.
void release_later(PyObject* obj);

// Applies the queued reference drops. Call only with the interpreter lock held.
void apply_pending_releases();

// One entry from Python: counts the entry on and off and applies queued releases on the way in.
class GilEntry {
 public:
  GilEntry();
  ~GilEntry();
  GilEntry(const GilEntry&) = delete;
  GilEntry& operator=(const GilEntry&) = delete;
};

// A process-wide cell for a Python object made once, safe against concurrent first use: a thread
// that must wait for another thread's creation waits with the interpreter lock released, and takes
// it back for the creation itself.
class PyObjectCell {
 public:
  template <class Make>
  PyObject* get_or_init(Make&& make) {
    if (PyObject* v = value_.load(std::memory_order_acquire)) return v;
    PyThreadState* state = PyEval_SaveThread();
    MutexLock lock(mutex_);
    PyEval_RestoreThread(state);
    PyObject* v = value_.load(std::memory_order_acquire);
    if (!v) {
      v = make();
      if (v) value_.store(v, std::memory_order_release);
    }
    return v;
  }

 private:
  std::atomic<PyObject*> value_{nullptr};
  Mutex mutex_;
};

// ---- exceptions ----

// `_sorvane.SorvaneNativeError` (base Exception), created once on first need. Borrowed reference,
// alive for the process. A failure to create it is a defect.
PyObject* native_error_type();

// The panic exception for defects (base BaseException, so `except Exception` does not catch it),
// created once on first need. Borrowed reference, or null with a Python error set.
PyObject* panic_type();

// An error of the library's own work, as its OpenAI-shaped record text. It needs no interpreter lock
// until it is raised; only then are the exception type and the str made.
struct PendingNativeError {
  std::string text;
};

// The exception type (a new reference) and a new str of the text, for raising or for a future's
// set_exception. Returns false with a Python error set when the str cannot be made.
bool native_error_arguments(PendingNativeError error, PyObject** type, PyObject** value);

// Raises `error` as SorvaneNativeError. Always leaves a Python error set.
void raise_native_error(PendingNativeError error);

// Raises the panic exception with `message` (decoded as UTF-8, bad bytes replaced).
void raise_panic(std::string_view message) noexcept;

// Runs the body of an entry from Python. A C++ exception escaping the body (a Defect, or anything
// else) becomes the panic exception and the entry returns `on_error`.
template <class R, class F>
R guarded(R on_error, F&& body) noexcept {
  GilEntry entry;
  try {
    return body();
  } catch (const Defect& d) {
    raise_panic(d.what());
  } catch (const std::exception& e) {
    raise_panic(e.what());
  } catch (...) {
    raise_panic("unknown error");
  }
  return on_error;
}

// For deallocation, where no caller can receive an exception: a defect is reported through the
// interpreter's unraisable-exception hook with `obj` as the context.
template <class F>
void guarded_unraisable(PyObject* obj, F&& body) noexcept {
  GilEntry entry;
  bool failed = true;
  try {
    body();
    failed = false;
  } catch (const Defect& d) {
    raise_panic(d.what());
  } catch (const std::exception& e) {
    raise_panic(e.what());
  } catch (...) {
    raise_panic("unknown error");
  }
  if (failed) PyErr_WriteUnraisable(obj);
}

// ---- arguments ----

// Parses a call that takes exactly one argument, `param`, by position or by keyword, in the
// fast-call form (positional values, then the keyword values named by `kwnames`). `call` is the
// name used in the errors, e.g. "Client.chat_completions()". Returns the argument (borrowed), or
// null with a TypeError set.
PyObject* one_argument_fast(const char* call, const char* param, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames);

// The same for the tuple-and-dict form of a constructor.
PyObject* one_argument_tuple(const char* call, const char* param, PyObject* args, PyObject* kwargs);

// The UTF-8 form of a str argument (a str subclass is accepted), borrowed from the object. Anything
// else, or a str without a UTF-8 form, sets a TypeError naming `param` and returns false.
bool str_argument(const char* param, PyObject* value, std::string_view* out);

// ---- classes ----

// The type objects, built once per process on first need (borrowed references, alive for the
// process), or null with a Python error set.
PyObject* client_type();
PyObject* chat_stream_type();

// A new ChatStream object holding `stream`; on failure the reference is released and null returned
// with a Python error set.
PyObject* chat_stream_into_py(std::shared_ptr<SharedStream> stream);

// Appends `name` to the module's `__all__` (creating the list on first use) and sets the attribute.
// Returns false with a Python error set.
bool add_to_module(PyObject* module, const char* name, PyObject* value);

// ---- the values of the library's work as Python objects (interpreter lock held) ----

// Each returns a new reference, or null with a Python error set: a str; a str or None; a new
// ChatStream (chat_stream_into_py).
PyObject* text_to_py(std::string text);
PyObject* optional_text_to_py(std::optional<std::string> text);
PyObject* stream_to_py(std::shared_ptr<SharedStream> stream);

// ---- functions bound to a C++ object ----

// A built-in function made from `def`, whose `self` is a capsule named `name` holding a shared
// reference to `held`: the object lives at least as long as the function. A new reference, or null
// with a Python error set.
template <class T>
PyObject* function_holding(PyMethodDef* def, const char* name, std::shared_ptr<T> held) {
  auto* box = new std::shared_ptr<T>(std::move(held));
  PyObject* capsule = PyCapsule_New(box, name, [](PyObject* c) {
    delete static_cast<std::shared_ptr<T>*>(PyCapsule_GetPointer(c, PyCapsule_GetName(c)));
  });
  if (!capsule) {
    delete box;
    return nullptr;
  }
  PyObject* fn = PyCFunction_NewEx(def, capsule, nullptr);
  Py_DECREF(capsule);
  return fn;
}

// In the body of such a function: the object its capsule `self` holds. `what` says who holds it,
// for the defect raised when the capsule holds nothing under `name`.
template <class T>
const std::shared_ptr<T>& held_by(PyObject* self, const char* name, const char* what) {
  auto* box = static_cast<std::shared_ptr<T>*>(PyCapsule_GetPointer(self, name));
  SORVANE_ASSERT(box != nullptr, what);
  return *box;
}

}  // namespace sorvane::py
