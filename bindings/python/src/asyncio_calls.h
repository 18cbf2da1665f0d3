// The calls the asyncio side of the bridge makes on Python objects (the running loop, its
// futures), through the stable C API. Every function here needs the interpreter lock.
#pragma once

#include "binding.h"

namespace sorvane::py {

// The method names the bridge calls, interned once for the process (never released).
struct MethodNames {
  PyObject* cancelled;
  PyObject* done;
  PyObject* cancel;
  PyObject* create_future;
  PyObject* add_done_callback;
  PyObject* remove_done_callback;
  PyObject* set_result;
  PyObject* set_exception;
  PyObject* add_reader;
  PyObject* remove_reader;
  PyObject* add_writer;
  PyObject* remove_writer;
  PyObject* is_closed;
  PyObject* call_soon_threadsafe;
};
const MethodNames& method_names();

// `obj.name()` and `obj.name(arg)`: a new reference, or null with a Python error set.
inline PyObject* call_method(PyObject* obj, PyObject* name) { return PyObject_CallMethodObjArgs(obj, name, nullptr); }
inline PyObject* call_method(PyObject* obj, PyObject* name, PyObject* arg) {
  return PyObject_CallMethodObjArgs(obj, name, arg, nullptr);
}

// `callable(arg)`: a new reference, or null with a Python error set.
inline PyObject* call_one(PyObject* callable, PyObject* arg) {
  return PyObject_CallFunctionObjArgs(callable, arg, nullptr);
}

// The running loop (`asyncio.get_running_loop()`), or null with RuntimeError set when none runs on
// this thread. Borrowed reference: the running loop outlives the call that asks.
PyObject* running_loop();

// Asks `future.<question>()` (`cancelled` or `done`). An error in asking is printed and the answer
// taken as false.
bool future_is(PyObject* future, PyObject* question);

// Takes the set Python error as an exception object (new reference) with its traceback attached.
// Null when no error is set.
PyObject* take_error_object();

}  // namespace sorvane::py
