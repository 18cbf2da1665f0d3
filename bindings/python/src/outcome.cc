/*
 * Turns the outcome of native work into a result or an exception on an asyncio future. `deliver`
 * drops outcomes nobody can receive, collects a stream step's item from its claim, has the Python
 * value made and calls the matching setter. When that fails with a Python error,
 * `settle_undelivered` tries weaker endings in turn, so that an awaiting caller is not left
 * hanging. All of it calls into Python and needs the interpreter lock.
 */
#include "outcome.h"

#include <optional>

#include "asyncio_calls.h"
#include "json_stream.h"

namespace sorvane::py {
namespace {

PyObjectCell g_async_panic;

constexpr const char* kPanicPrefix = "native task panicked: ";

constexpr const char* kAsyncPanicDoc =
    "A defect in the native work behind an awaitable (an internal invariant failed), set on its "
    "future. It derives from Exception, like every error an awaited future can carry.";

// The value to set on a future: a new reference, never null. `*is_exception` tells which setter
// takes it. A failure to make the value makes its error the value.
PyObject* delivered_value(Outcome& outcome, bool* is_exception) {
  PyObject* value = nullptr;
  *is_exception = outcome.kind != Outcome::Kind::kValue;
  try {
    switch (outcome.kind) {
      case Outcome::Kind::kValue:
        value = outcome.make_value();
        break;
      case Outcome::Kind::kError: {
        PyObject* type = nullptr;
        PyObject* text = nullptr;
        // On success both references are ours to release; on failure `value` stays null and the
        // pending error is picked up below.
        if (native_error_arguments({std::move(outcome.text)}, &type, &text)) {
          value = call_one(type, text);
          Py_DECREF(type);
          Py_DECREF(text);
        }
        break;
      }
      case Outcome::Kind::kPanic:
      case Outcome::Kind::kAbandoned:
      case Outcome::Kind::kClaimed: {  // collected before a value is made
        PyObject* type = async_panic_type();
        // A text of "bad state" gives "native task panicked: bad state"; an empty one gives
        // "native task panicked: unknown error".
        std::string message = kPanicPrefix + (outcome.text.empty() ? std::string("unknown error") : outcome.text);
        PyObject* text = type ? PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                                     "replace")
                              : nullptr;
        if (text) {
          value = call_one(type, text);
          Py_DECREF(text);
        }
        break;
      }
    }
  } catch (const std::exception& e) {
    // A defect while making the value (the ChatStream type cannot be built, say).
    Py_CLEAR(value);
    // The second attempt takes the panic branch, which does not call make_value again. An
    // exception not derived from std::exception passes through to the caller; deliver_now catches
    // it.
    Outcome panic = panic_outcome(e.what());
    return delivered_value(panic, is_exception);
  }
  if (value) return value;
  *is_exception = true;
  value = take_error_object();
  if (!value) {
    // A null value with no error pending would leave nothing to set on the future, so an error is
    // made up here.
    PyErr_SetString(PyExc_SystemError, "making the result of a native task failed without an error");
    value = take_error_object();
  }
  return value;
}

// The outcome of a stream step's item, collected from its claim.
Outcome claimed_outcome(StepClaim& claim) {
  std::optional<StepItem> item = claim.collect();
  // An empty claim becomes a panic, so the caller gets an exception rather than a wait without
  // end.
  if (!item) return panic_outcome("a finished stream step left no item for its caller");
  return outcome_of(std::move(*item), optional_text_to_py);
}

}  // namespace

Outcome panic_outcome(std::string text) {
  Outcome outcome;
  outcome.kind = Outcome::Kind::kPanic;
  outcome.text = std::move(text);
  return outcome;
}

std::string defect_text(std::exception_ptr failure) {
  try {
    // Rethrowing is the only way to look inside an exception_ptr; `failure` must not be null.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "";
  }
}

void deliver(PyObject* future, Outcome& outcome, PyObject* on_done) {
  const MethodNames& names = method_names();
  // The future is left exactly as it is, neither set nor cancelled.
  if (outcome.kind == Outcome::Kind::kAbandoned) return;
  // Checked before the claim is collected: a cancelled caller cannot take the item, so it goes
  // back to its stream instead of being lost.
  if (future_is(future, names.cancelled)) {
    if (outcome.claim) outcome.claim->give_back();
    return;
  }
  if (outcome.kind == Outcome::Kind::kClaimed) outcome = claimed_outcome(*outcome.claim);
  if (on_done) {
    // Removed before the future is set, so that this completion does not trigger the callback. A
    // failure to remove it is printed, which also clears the error, and delivery goes on.
    PyObject* removed = call_method(future, names.remove_done_callback, on_done);
    if (!removed) {
      PyErr_PrintEx(1);
    } else {
      Py_DECREF(removed);
    }
  }
  bool is_exception = false;
  PyObject* value = delivered_value(outcome, &is_exception);
  if (value) {
    // The setter can still raise, for instance when the future is already done.
    PyObject* done = call_method(future, is_exception ? names.set_exception : names.set_result, value);
    Py_DECREF(value);
    if (done) {
      Py_DECREF(done);
      return;
    }
  }
  settle_undelivered(future);
}

void settle_undelivered(PyObject* future) {
  const MethodNames& names = method_names();
  // Taken out first, because the calls below must not run with an error pending.
  PyObject* reason = take_error_object();  // new reference, or null
  const bool done = future_is(future, names.done);
  if (!done) {
    std::string message = std::string(kPanicPrefix) + "its outcome could not be set on the future";
    PyObject* type = async_panic_type();
    PyObject* text = type ? PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace")
                          : nullptr;
    PyObject* fallback = text ? call_one(type, text) : nullptr;
    Py_XDECREF(text);
    if (fallback) {
      // PyException_SetCause steals a reference; the extra one keeps `reason` usable if setting
      // the fallback fails.
      if (reason) PyException_SetCause(fallback, Py_NewRef(reason));
      PyObject* set = call_method(future, names.set_exception, fallback);
      Py_DECREF(fallback);
      if (set) {
        Py_DECREF(set);
        Py_XDECREF(reason);
        return;
      }
    }
    PyErr_PrintEx(1);  // why the fallback could not be made or set
  }
  // Reached when the future was already done or the fallback failed: the original error can no
  // longer travel on the future, so it is printed.
  if (reason) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(reason)), reason);
    Py_DECREF(reason);
    PyErr_PrintEx(1);
  }
  if (!done) {
    // The last resort: cancelling needs no exception object to be built here, and still wakes
    // whoever awaits the future.
    PyObject* cancelled = call_method(future, names.cancel);
    if (!cancelled) {
      PyErr_PrintEx(1);
    } else {
      Py_DECREF(cancelled);
    }
  }
}

PyObject* done_future(PyObject* loop, Outcome outcome) {
  PyObject* future = call_method(loop, method_names().create_future);
  if (!future) return nullptr;
  // Failures are settled on the future itself, so it is returned whatever happened to the outcome.
  deliver(future, outcome);
  return future;
}

// Made on first use and kept by the cell, so callers do not release it; they do check for null,
// which means the type could not be made.
PyObject* async_panic_type() {
  return g_async_panic.get_or_init([] {
    return PyErr_NewExceptionWithDoc("_sorvane.TaskPanicError", kAsyncPanicDoc, PyExc_Exception, nullptr);
  });
}

}  // namespace sorvane::py
