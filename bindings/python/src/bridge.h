// Running the library's work for Python: blocking methods wait for it on the shared runtime with
// the interpreter lock released; awaitable methods return a future of the caller's asyncio loop
// and let the runtime complete it.
//
// A piece of work is any coroutine that yields `Result<T, std::string>`: a value of T on success,
// or the error record as JSON text, which reaches Python as SorvaneNativeError. `to_py` turns the
// value into a new Python object (or returns null with a Python error set) and is called with the
// interpreter lock held.
//
// The work must never touch Python objects: it runs on the runtime's worker threads, which never
// wait for the interpreter lock. Results are handed to Python from one delivery thread of the
// bridge.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "binding.h"
#include "runtime/async.h"

namespace sorvane::py {

template <class T>
using Work = asio::awaitable<Result<T, std::string>>;

// ---- value converters (interpreter lock held) ----

PyObject* text_to_py(std::string text);
PyObject* optional_text_to_py(std::optional<std::string> text);
PyObject* stream_to_py(std::shared_ptr<SharedStream> stream);

// ---- the interpreter lock around waits ----

// Threads that take the interpreter lock on their own (the blocking methods coming back from their
// wait, and the delivery thread) must not do so once the interpreter is shutting
// down: it would end such a thread in the middle of C++ code. A gate, closed by an `atexit`
// callback that first lets the threads already taking the lock finish, stops them. Installed by
// the module's execution step; returns false with a Python error set.
bool install_exit_gate();

// Releases the interpreter lock for a wait and takes it back at the end of the scope, restoring
// this thread's entry count and applying the reference drops queued meanwhile. A thread that
// comes back after the interpreter has begun to shut down never returns to Python: it stays
// parked until the process ends.
class UnlockedWait {
 public:
  UnlockedWait();
  ~UnlockedWait();
  UnlockedWait(const UnlockedWait&) = delete;
  UnlockedWait& operator=(const UnlockedWait&) = delete;

 private:
  int saved_count_;
  PyThreadState* state_;
};

// ---- blocking ----

// Runs `work` to its end on the shared runtime while this thread waits with the interpreter lock
// released. The value becomes a Python object; an error text is raised as SorvaneNativeError. A
// defect inside the work propagates (the entry trampoline raises it as the panic exception) after
// the lock has been taken back. Calling this on a thread of the runtime is a defect.
template <class T, class ToPy>
PyObject* block_on_work(Work<T> work, ToPy&& to_py) {
  std::optional<Result<T, std::string>> result;
  {
    UnlockedWait unlocked;
    result.emplace(runtime::block_on(std::move(work)));
  }
  if (!result->ok()) {
    raise_native_error({std::move(*result).error()});
    return nullptr;
  }
  return to_py(std::move(*result).value());
}

// ---- awaitable ----

// What a finished task hands to the delivery.
struct Outcome {
  enum class Kind {
    kValue,      // `make_value` makes the Python value
    kError,      // `text` is the error record: SorvaneNativeError
    kPanic,      // `text` is the defect's message: the bridge's panic exception
    kAbandoned,  // the future was cancelled and the work dropped: nothing is delivered
  };
  Kind kind = Kind::kAbandoned;
  runtime::UniqueFunction<PyObject*()> make_value;
  std::string text;
};

// One awaitable call: its future, the loop and context it belongs to, and its cancel signal.
class AsyncCall;

// Finds the running loop and the caller's context, creates the future and registers the done
// callback that signals cancellation. Returns null with a Python error set (RuntimeError when no
// loop is running); otherwise `*future` is a new reference for the caller.
std::shared_ptr<AsyncCall> begin_async_call(PyObject** future);

// Starts `work` as a detached task on the shared runtime. When the work ends, `finish` (called on a
// worker thread, only when the work ran to its end) tells what to deliver; a defect, or abandoning
// the work after a cancellation, is handled here. The delivery runs on the bridge's delivery
// thread, which sets the results of many finished calls under one hold of the interpreter lock.
void start_async_call(std::shared_ptr<AsyncCall> call, asio::awaitable<void> work,
                      runtime::UniqueFunction<Outcome()> finish);

namespace detail {
template <class T>
asio::awaitable<void> store_result(Work<T> work, std::shared_ptr<std::optional<Result<T, std::string>>> out) {
  out->emplace(co_await std::move(work));
}
}  // namespace detail

// Returns a future of the running loop at once; the work runs as a task on the shared runtime and
// its result is set on the future (or nothing, once the caller cancelled it, which also abandons
// the work). Raises RuntimeError when no event loop is running; the work is then dropped unstarted.
template <class T, class ToPy>
PyObject* spawn_awaitable(Work<T> work, ToPy to_py) {
  PyObject* future = nullptr;
  std::shared_ptr<AsyncCall> call = begin_async_call(&future);
  if (!call) return nullptr;
  auto out = std::make_shared<std::optional<Result<T, std::string>>>();
  start_async_call(std::move(call), detail::store_result<T>(std::move(work), out),
                   [out, to_py = std::move(to_py)]() mutable -> Outcome {
                     Outcome outcome;
                     Result<T, std::string> result = std::move(**out);
                     out->reset();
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
                   });
  return future;
}

// The bridge's panic exception (base Exception), set on a future whose work hit a defect. Created
// once, on first need; borrowed reference, or null with a Python error set.
PyObject* async_panic_type();

#ifdef SORVANE_BINDING_TEST_HOOKS
// Test builds: adds the bridge's private probes to the module (not to `__all__`).
bool add_bridge_test_hooks(PyObject* module);
#endif

}  // namespace sorvane::py
