// Running the library's work for Python.
//
// A piece of work is any coroutine that yields `Result<T, std::string>`: a value of T on success,
// or the error record as JSON text, which reaches Python as SorvaneNativeError. `to_py` turns the
// value into a new Python object (or returns null with a Python error set) and is called with the
// interpreter lock held. The work never touches Python objects.
//
// Blocking methods run their work on the calling thread (runtime::InlineRun) with the interpreter
// lock released: the thread drives its own exchange and sleeps only while the work waits for the
// network. A stream step is first tried with the lock held, since a chunk that is already buffered
// needs no wait; the lock is released only if the step has to wait.
//
// Awaitable methods return a future of the caller's running asyncio loop. Their work runs on a
// runtime loop (or, for a stream step, inline first: a step that finishes at once returns a done
// future). Finished work is queued on its asyncio loop's bridge: one wake-up descriptor per loop,
// watched with `loop.add_reader` and written only when the queue goes from empty to non-empty; the
// reader, on the loop's own thread, sets every queued future in one pass.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "binding.h"
#include "runtime/async.h"

namespace sorvane {
class StepClaim;
}  // namespace sorvane

namespace sorvane::py {

template <class T>
using Work = asio::awaitable<Result<T, std::string>>;

// ---- value converters (interpreter lock held) ----

PyObject* text_to_py(std::string text);
PyObject* optional_text_to_py(std::optional<std::string> text);
PyObject* stream_to_py(std::shared_ptr<SharedStream> stream);

// ---- the interpreter lock around waits ----

// Threads that take the interpreter lock on their own (the blocking methods coming back from their
// wait, and the check on a loop that stopped draining its results) must not do so once the
// interpreter is shutting down: it would end such a thread in the middle of C++ code. A gate,
// closed by an `atexit` callback that first lets the threads already taking the lock finish, stops
// them. Installed by the module's execution step; returns false with a Python error set.
bool install_exit_gate();

// Notes the interpreter's main thread (the one that runs signal handlers), from the threading
// module. Called by the module's execution step; returns false with a Python error set.
bool remember_main_thread();

// True on the interpreter's main thread.
bool on_main_thread();

// How often a blocking wait on the main thread lets Python run its signal handlers, at the least
// (a signal that interrupts the wait itself is handled at once).
inline constexpr std::chrono::milliseconds kSignalCheckInterval{50};

// Releases the interpreter lock for a wait and takes it back at the end of the scope, restoring
// this thread's entry count and applying the reference drops queued meanwhile. A thread that
// comes back after the interpreter has begun to shut down never returns to Python: it stays
// parked until the process ends.
class UnlockedWait {
 public:
  UnlockedWait();
  // Takes the lock back; an exception raised by a signal handler during the wait is set again.
  ~UnlockedWait();
  UnlockedWait(const UnlockedWait&) = delete;
  UnlockedWait& operator=(const UnlockedWait&) = delete;

  // Runs `run` to its end on this thread. On the main thread the wait behaves as a Python call
  // does: Python's signal handlers run (with the lock taken back for them) at least every
  // kSignalCheckInterval and whenever a signal wakes the thread; when one raises (Ctrl-C:
  // KeyboardInterrupt), the work is abandoned as a cancelled awaitable's is, none is returned,
  // and the exception is raised at the end of this scope.
  template <class T>
  std::optional<T> finish(runtime::InlineRun<T>& run) {
    if (!on_main_thread()) return run.finish_here();
    runtime::Interrupt interrupt{kSignalCheckInterval, [this] { return signal_raised(); }};
    return run.finish_here(interrupt);
  }

 private:
  // With the lock taken back for the while: runs the pending signal handlers; true (the exception
  // kept for the end of the scope) when one raised.
  bool signal_raised();

  int saved_count_;
  PyThreadState* state_;
  PyObject* raised_[3] = {nullptr, nullptr, nullptr};  // type, value, traceback
};

// ---- blocking ----

template <class T, class ToPy>
PyObject* result_to_py(Result<T, std::string> result, ToPy&& to_py) {
  if (!result.ok()) {
    raise_native_error({std::move(result).error()});
    return nullptr;
  }
  return to_py(std::move(result).value());
}

// Runs `work` to its end on this thread with the interpreter lock released. The value becomes a
// Python object; an error text is raised as SorvaneNativeError. A defect inside the work
// propagates (the entry trampoline raises it as the panic exception) after the lock has been taken
// back. Calling this on a runtime thread is a defect.
// On the main thread a signal handler that raises (Ctrl-C) ends the wait: the work is abandoned and
// the handler's exception raised.
template <class T, class ToPy>
PyObject* block_on_work(Work<T> work, ToPy&& to_py, runtime::Placement loop) {
  std::optional<Result<T, std::string>> result;
  {
    UnlockedWait unlocked;
    runtime::InlineRun<Result<T, std::string>> run(std::move(work), loop);
    result = unlocked.finish(run);
  }
  if (!result) return nullptr;  // interrupted: the handler's exception is set
  return result_to_py(std::move(*result), to_py);
}

// ---- awaitable ----

// What finished work hands to its future.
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
  runtime::UniqueFunction<PyObject*()> make_value;
  std::string text;
  std::shared_ptr<StepClaim> claim;
};

// One awaitable call: its future, the bridge of its loop and its cancel signal.
class AsyncCall;

// Finds the running loop, creates the future and registers the done callback that signals
// cancellation. Returns null with a Python error set (RuntimeError when no loop is running);
// otherwise `*future` is a new reference for the caller.
std::shared_ptr<AsyncCall> begin_async_call(PyObject** future);

// What runs when the work of `call` ends (on a runtime loop): with null, `finish` makes the
// outcome; with an exception, the outcome is the panic, or nothing when the caller cancelled.
// The outcome is queued for the call's future. Nothing escapes it: an exception thrown while the
// outcome is made becomes the panic outcome, so the future is never left pending.
runtime::UniqueFunction<void(std::exception_ptr)> completion_for(std::shared_ptr<AsyncCall> call,
                                                                 runtime::UniqueFunction<Outcome()> finish);

// Lets cancelling the call's future abandon `task`.
void attach_task(AsyncCall& call, runtime::TaskHandle task);

// The outcome of finished work's result.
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

namespace detail {
template <class T>
asio::awaitable<void> store_result(Work<T> work, std::shared_ptr<std::optional<Result<T, std::string>>> out) {
  out->emplace(co_await std::move(work));
}
}  // namespace detail

// Returns a future of the running loop at once; the work runs as a task on the runtime loop
// `loop` and its result is set on the future (or nothing, once the caller cancelled it, which also
// abandons the work). Raises RuntimeError when no event loop is running; the work is then dropped
// unstarted.
template <class T, class ToPy>
PyObject* spawn_awaitable(Work<T> work, ToPy to_py, runtime::Placement loop) {
  PyObject* future = nullptr;
  std::shared_ptr<AsyncCall> call = begin_async_call(&future);
  if (!call) return nullptr;
  auto out = std::make_shared<std::optional<Result<T, std::string>>>();
  AsyncCall& ref = *call;
  runtime::TaskHandle task = runtime::spawn(
      loop, detail::store_result<T>(std::move(work), out),
      completion_for(std::move(call), [out, to_py = std::move(to_py)]() mutable -> Outcome {
        Result<T, std::string> result = std::move(**out);
        out->reset();
        return outcome_of(std::move(result), std::move(to_py));
      }));
  attach_task(ref, std::move(task));
  return future;
}

// The running loop, or null with RuntimeError set. Borrowed reference.
PyObject* running_loop();

// A future of `loop` already set with `outcome` (a new reference), or null with a Python error set.
PyObject* done_future(PyObject* loop, Outcome outcome);

// Work that starts here and may finish at once (opening a stream: reading the request, rendering
// and sending it take no wait): run here first (after the running loop has been found); work that
// finishes at once returns a done future, any other goes on on its runtime loop and sets the
// future from there.
template <class T, class ToPy>
PyObject* start_awaitable_step(Work<T> work, ToPy to_py, runtime::Placement loop) {
  PyObject* event_loop = running_loop();
  if (!event_loop) return nullptr;
  auto run = std::make_shared<runtime::InlineRun<Result<T, std::string>>>(std::move(work), loop);
  if (run->finished()) {
    Outcome outcome;
    try {
      outcome = outcome_of(run->take(), std::move(to_py));
    } catch (const std::exception& e) {
      outcome.kind = Outcome::Kind::kPanic;
      outcome.text = e.what();
    }
    return done_future(event_loop, std::move(outcome));
  }
  PyObject* future = nullptr;
  std::shared_ptr<AsyncCall> call = begin_async_call(&future);
  if (!call) return nullptr;  // the step goes on without a future (dropping `run` hands it over)
  AsyncCall& ref = *call;
  runtime::TaskHandle task = run->hand_over(completion_for(
      std::move(call), [run, to_py = std::move(to_py)]() mutable { return outcome_of(run->take(), std::move(to_py)); }));
  attach_task(ref, std::move(task));
  return future;
}

// One step of a ChatStream. It starts on the calling thread: an item already buffered is returned
// without waiting (a str or None; as a done future for the awaitable form). A step that must wait
// releases the interpreter lock (blocking: interruptible by a signal on the main thread, see
// UnlockedWait) or goes on on the stream's runtime loop (awaitable). The step's item is claimed
// (StepClaim): a caller that goes away before it has the item (a cancelled future, an interrupted
// wait) gives it back to the stream for its next step.
PyObject* block_on_stream_step(const std::shared_ptr<SharedStream>& stream);
PyObject* start_awaitable_stream_step(const std::shared_ptr<SharedStream>& stream);

// The bridge's panic exception (base Exception), set on a future whose work hit a defect. Created
// once, on first need; borrowed reference, or null with a Python error set.
PyObject* async_panic_type();

#ifdef SORVANE_BINDING_TEST_HOOKS
// Test builds: adds the bridge's private probes to the module (not to `__all__`).
bool add_bridge_test_hooks(PyObject* module);

// Test builds: the wake-up descriptor of the bridge registered for `loop` (interpreter lock held),
// or -1 when there is none.
int loop_bridge_descriptor(PyObject* loop);
#endif

}  // namespace sorvane::py
