// What finished work hands to the future of its awaitable call, and setting it on that future
// (on the future's loop thread, with the interpreter lock held).
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "base/result.h"
#include "binding.h"
#include "runtime/function.h"

namespace sorvane {
class StepClaim;
}  // namespace sorvane

namespace sorvane::py {

// What finished work hands to its future. Made on whatever thread the work ends (no interpreter
// lock needed), moved to the future's loop and consumed there.
struct Outcome {
  enum class Kind {
    kValue,      // `make_value` makes the Python value
    kError,      // `text` is the error record: SorvaneNativeError
    kPanic,      // `text` is the defect's message: the bridge's panic exception
    kAbandoned,  // the future was cancelled and the work dropped: nothing is delivered
    kClaimed,    // a stream step's item, in `claim`: collected for the future, or given back to the
                 // stream when the future cannot take it (cancelled, or its loop closed)
  };
  Kind kind = Kind::kAbandoned;
  runtime::UniqueFunction<PyObject*()> make_value;  // called with the interpreter lock held
  std::string text;
  std::shared_ptr<StepClaim> claim;
};

// The outcome of finished work's result: the value, made into a Python object by `to_py` when it
// is delivered, or the error record.
template <class T, class ToPy>
Outcome outcome_of(Result<T, std::string> result, ToPy to_py) {
  Outcome outcome;
  if (!result.ok()) {
    outcome.kind = Outcome::Kind::kError;
    outcome.text = std::move(result).error();
    return outcome;
  }
  outcome.kind = Outcome::Kind::kValue;
  outcome.make_value = [value = std::move(result).value(), to_py = std::move(to_py)]() mutable {
    return to_py(std::move(value));
  };
  return outcome;
}

// The outcome of a defect with the message `text`.
Outcome panic_outcome(std::string text);

// The message of the exception `failure` ("" for one that is no std::exception).
std::string defect_text(std::exception_ptr failure);

// Sets `outcome` on `future`. A cancelled future takes nothing: the value is never made (an open
// stream so dropped is closed unread; a stream step's item goes back to its stream). A future
// that refuses its outcome is settled all the same (settle_undelivered). `on_done`, when given, is
// the future's done callback, taken off first: once the result is delivered there is nothing left
// to cancel, and the loop is spared a callback per result.
void deliver(PyObject* future, Outcome& outcome, PyObject* on_done = nullptr);

// `future` refused what was meant for it; the error it raised is set. Unless it is done by now (set
// or cancelled from elsewhere: the error is then printed), it gets the panic exception saying so,
// with that error as its cause. Should it refuse that too, both errors are printed and the future
// is cancelled: it is never left pending.
void settle_undelivered(PyObject* future);

// A future of `loop` already set with `outcome` (a new reference), or null with a Python error set.
PyObject* done_future(PyObject* loop, Outcome outcome);

// The bridge's panic exception (base Exception), set on a future whose work hit a defect. Created
// once, on first need, and kept for the process; borrowed reference, or null with a Python error set.
PyObject* async_panic_type();

}  // namespace sorvane::py
