/*
 * Reaches asyncio through the C API: finds the running loop, asks a future a yes-or-no question
 * and turns the set Python error into an object. The interned method names and the
 * `get_running_loop` function are made on first use and then kept, so later calls skip the import
 * and lookups. `future_is` takes its question as one of those names.
 */
#include "asyncio_calls.h"

#include "base/no_destructor.h"

namespace sorvane::py {
namespace {

PyObjectCell g_get_running_loop;  // `asyncio.get_running_loop`, looked up once and kept for the process

}  // namespace

const MethodNames& method_names() {
  // Never destroyed: runtime threads may still look them up while the process exits.
  static const NoDestructor<MethodNames> n([] {
    // Filled by position, so the order here must match the field order of `MethodNames`.
    MethodNames made{
        PyUnicode_InternFromString("cancelled"),         PyUnicode_InternFromString("done"),
        PyUnicode_InternFromString("cancel"),            PyUnicode_InternFromString("create_future"),
        PyUnicode_InternFromString("add_done_callback"), PyUnicode_InternFromString("remove_done_callback"),
        PyUnicode_InternFromString("set_result"),        PyUnicode_InternFromString("set_exception"),
        PyUnicode_InternFromString("add_reader"),        PyUnicode_InternFromString("remove_reader"),
        PyUnicode_InternFromString("add_writer"),        PyUnicode_InternFromString("remove_writer"),
        PyUnicode_InternFromString("is_closed"),         PyUnicode_InternFromString("call_soon_threadsafe"),
    };
    SORVANE_ASSERT(made.cancelled && made.done && made.cancel && made.create_future && made.add_done_callback &&
                       made.remove_done_callback && made.set_result && made.set_exception && made.add_reader &&
                       made.remove_reader && made.add_writer && made.remove_writer && made.is_closed &&
                       made.call_soon_threadsafe,
                   "the bridge's method names can be made");
    return made;
  }());
  return *n;
}

PyObject* running_loop() {
  // A failed import or lookup returns null, which the cell doesn't store, so the next call tries
  // again.
  PyObject* get_running_loop = g_get_running_loop.get_or_init([]() -> PyObject* {
    PyObject* asyncio = PyImport_ImportModule("asyncio");
    if (!asyncio) return nullptr;
    PyObject* fn = PyObject_GetAttrString(asyncio, "get_running_loop");
    Py_DECREF(asyncio);
    return fn;
  });
  if (!get_running_loop) return nullptr;
  PyObject* loop = PyObject_CallNoArgs(get_running_loop);  // RuntimeError outside a running loop
  if (!loop) return nullptr;
  Py_DECREF(loop);  // the running loop outlives this call
  return loop;
}

bool future_is(PyObject* future, PyObject* question) {
  PyObject* answer = call_method(future, question);
  if (!answer) {
    // Printing also clears the error, so the caller carries on with none set.
    PyErr_PrintEx(1);
    return false;
  }
  int truth = PyObject_IsTrue(answer);
  Py_DECREF(answer);
  if (truth < 0) {
    PyErr_PrintEx(1);
    return false;
  }
  return truth == 1;
}

PyObject* take_error_object() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (!type) return nullptr;
  // The fetched value may be null or a bare argument such as a str; normalizing makes it an
  // instance of `type`.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value && traceback) PyException_SetTraceback(value, traceback);
  // Only `type` and `traceback` are released; the reference to `value` passes to the caller.
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return value;
}

}  // namespace sorvane::py
