// Running the library's work for Python: the two ways a method runs its work (blocking, or
// awaitable) and how the work's result reaches the caller.
//
// A piece of work is any coroutine that yields `Result<T, std::string>`: a value of T on success,
// or the error record as JSON text, which reaches Python as SorvaneNativeError. The work never
// touches Python objects.
//
// Blocking methods run their work on the calling thread (runtime::InlineRun) with the interpreter
// lock released (unlocked_wait.h): the thread drives its own exchange and sleeps only while the
// work waits for the network.
//
// Awaitable methods return a future of the caller's running asyncio loop (async_call.h). Their
// work runs on a runtime loop, or starts here first: work that ends without waiting returns a
// done future. Finished work is set on its future on the loop's own thread, through the loop's
// bridge (loop_bridge.h); or, for work started here that the caller's loop goes on with itself
// (watched_run.h), by that loop directly.
//
// What differs between calls is how the work's result reaches the caller, a hand-off:
// - ValueHandoff (below): the value itself, made into a Python object by `to_py`;
// - ClaimHandoff (stream_step.h): a stream step's item, left in a claim that a caller who goes
//   away (a cancelled future, an interrupted wait) gives back to the stream, so the stream's next
//   step hands it out. A stream step is first tried with the interpreter lock held, since a chunk
//   that is already buffered needs no wait; the lock is released only if the step has to wait.
//
// A hand-off provides:
//   static constexpr bool kStartsWithLockHeld;   // blocking: run the work before releasing the lock
//   PyObject* to_py(Result<V, std::string>);      // blocking: the Python value, or null with an error set
//   Outcome outcome(Result<V, std::string>);      // awaitable: what the future gets (no lock needed)
//   void caller_gone();                           // the caller left before it had the result
//   std::shared_ptr<StepClaim> claim() const;     // for the cancel signal to give back (may be null)
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "async_call.h"
#include "asyncio_calls.h"
#include "base/result.h"
#include "binding.h"
#include "outcome.h"
#include "runtime/async.h"
#include "unlocked_wait.h"
#include "watched_run.h"

namespace sorvane::py {

template <class T>
using Work = runtime::Task<Result<T, std::string>>;

// The value of a result as a Python object (`to_py`), or its error raised as SorvaneNativeError
// (null returned). Interpreter lock held.
template <class T, class ToPy>
PyObject* result_to_py(Result<T, std::string> result, ToPy&& to_py) {
  if (!result.ok()) {
    raise_native_error({std::move(result).error()});
    return nullptr;
  }
  return to_py(std::move(result).value());
}

// The hand-off of work whose value is the result: `to_py` makes the Python object of the value
// (interpreter lock held; a new reference, or null with a Python error set).
template <class ToPy>
struct ValueHandoff {
  static constexpr bool kStartsWithLockHeld = false;
  ToPy to_py_fn;

  template <class T>
  PyObject* to_py(Result<T, std::string> result) {
    return result_to_py(std::move(result), to_py_fn);
  }
  template <class T>
  Outcome outcome(Result<T, std::string> result) {
    return outcome_of(std::move(result), std::move(to_py_fn));
  }
  void caller_gone() {}
  std::shared_ptr<StepClaim> claim() const { return nullptr; }
};
template <class ToPy>
ValueHandoff(ToPy) -> ValueHandoff<ToPy>;

// ---- blocking ----

// Runs `work` to its end on this thread with the interpreter lock released (after a first try with
// the lock held, for a hand-off that asks for one), and returns what `handoff` makes of the result.
// A defect inside the work propagates (the entry trampoline raises it as the panic exception)
// after the lock has been taken back. Calling this on a runtime thread is a defect. On the main
// thread a signal handler that raises (Ctrl-C) ends the wait: the work is abandoned, the caller
// goes away (the claim is given back) and the handler's exception is raised.
template <class T, class Handoff>
PyObject* block_on_work(Work<T> work, runtime::Placement loop, Handoff handoff) {
  using Run = runtime::InlineRun<Result<T, std::string>>;
  std::optional<Run> run;
  std::optional<Result<T, std::string>> result;
  if constexpr (Handoff::kStartsWithLockHeld) {
    run.emplace(std::move(work), loop);
    if (run->finished()) result = run->take();  // a defect that ended the work is rethrown
  }
  if (!result) {
    WatchedRun::hand_over_this_threads();  // this thread's loop does not run while it waits
    UnlockedWait unlocked;
    if (!run) run.emplace(std::move(work), loop);
    result = unlocked.finish(*run);
    if (!result) handoff.caller_gone();
  }
  if (!result) return nullptr;  // interrupted: the signal handler's exception is set
  return handoff.to_py(std::move(*result));
}

// ---- awaitable ----

// Where an awaitable call's work starts.
enum class Start {
  kOnLoop,  // as a task on its runtime loop, at once
  kHere,    // on the calling thread first, with the interpreter lock held: work that ends without
            // waiting (a buffered chunk; a stream's opening, up to the wait for the provider)
            // returns a done future, other work goes on on its runtime loop
  kHereWatched,  // as kHere, but work that has to wait goes on on the caller's asyncio loop, which
                 // watches its sockets (watched_run.h), while the loop has room for it
  kHereWhileFew,  // as kHereWatched (from the calling thread's placement) while the caller's loop
                  // keeps few calls pending (kFewPendingCalls), else as kOnLoop
};

// The most awaitable calls a loop may have had pending lately (recent_pending_peak, the new one
// included) for a kHereWhileFew call to go on on it. The loop's thread is mostly idle then, and a
// call that waits there is woken once (by the provider's answer) where a call on a runtime loop
// takes three wake-ups of sleeping threads (the runtime loop's, by the call; by the answer; the
// caller's loop, by the outcome). With more pending, work spread over the runtime's loops goes
// faster than one thread doing it all.
constexpr int kFewPendingCalls = 2;

// Work started here that has to wait, and the hand-off that makes its outcome.
template <class T, class Handoff>
class StartedWork final : public WatchedRun::Work {
 public:
  using Run = runtime::InlineRun<Result<T, std::string>>;
  StartedWork(std::shared_ptr<Run> run, Handoff handoff) : run_(std::move(run)), handoff_(std::move(handoff)) {}

  void drive(runtime::UniqueFunction<void()> rouse) override { run_->drive(std::move(rouse)); }
  const std::vector<pollfd>* watch() override { return run_->watch(); }
  void step(int fd, short revents) override { run_->step(fd, revents); }
  bool finished() const override { return run_->finished(); }
  bool holds_mutexes() const override { return run_->holds_mutexes(); }
  Outcome outcome() override { return handoff_.outcome(run_->take()); }
  runtime::TaskHandle hand_over(std::shared_ptr<AsyncCall> call) override {
    return run_->hand_over(completion_for(
        std::move(call), [run = run_, handoff = std::move(handoff_)]() mutable { return handoff.outcome(run->take()); }));
  }

 private:
  std::shared_ptr<Run> run_;
  Handoff handoff_;
};

// Returns a future of the running loop; the work runs from `start` on its runtime loop `loop`, and
// what `handoff` makes of its result is set on the future (or nothing, once the caller cancelled
// it, which also abandons the work). Raises RuntimeError when no event loop is running; the work
// is then dropped unstarted.
template <class T, class Handoff>
PyObject* start_awaitable(Start start, Work<T> work, runtime::Placement loop, Handoff handoff) {
  using Run = runtime::InlineRun<Result<T, std::string>>;
  std::shared_ptr<Run> run;
  PyObject* event_loop = nullptr;
  PyObject* future = nullptr;
  std::shared_ptr<AsyncCall> call;
  bool watched = false;
  if (start != Start::kOnLoop) {
    event_loop = running_loop();
    if (!event_loop) return nullptr;
    if (start == Start::kHereWhileFew) {
      // The call first: where its work goes depends on the calls its loop keeps pending.
      call = begin_async_call(event_loop, &future);
      if (!call) return nullptr;
      watched = recent_pending_peak(*call) <= kFewPendingCalls && take_watch_room(*call);
      if (watched) run = std::make_shared<Run>(std::move(work), runtime::here());
    } else {
      run = std::make_shared<Run>(std::move(work), loop);
    }
    if (run && run->finished()) {
      Outcome outcome;
      try {
        outcome = handoff.outcome(run->take());
      } catch (const std::exception& e) {
        outcome = panic_outcome(e.what());
      }
      if (!call) return done_future(event_loop, std::move(outcome));
      give_watch_room(*call);
      settle_here(*call, std::move(outcome));
      return future;
    }
  }
  if (!call) {
    // Found once per call: in some Pythons each look-up of the running loop is a system call.
    if (!event_loop) event_loop = running_loop();
    if (event_loop) call = begin_async_call(event_loop, &future);
    if (!call) {
      handoff.caller_gone();  // started work goes on without a future (dropping `run` hands it over)
      return nullptr;
    }
  }
  if (std::shared_ptr<StepClaim> claim = handoff.claim()) attach_claim(*call, std::move(claim));
  // The completion holds the call too: the work may end, and drop its share, before the task is
  // attached below.
  runtime::TaskHandle task;
  if (run) {
    auto work = std::make_unique<StartedWork<T, Handoff>>(std::move(run), std::move(handoff));
    if (watched || (start == Start::kHereWatched && take_watch_room(*call))) {
      WatchedRun::start(event_loop, std::move(call), std::move(work));
      return future;
    }
    task = work->hand_over(call);
  } else {
    auto out = std::make_shared<std::optional<Result<T, std::string>>>();
    task = runtime::spawn(loop, runtime::store_result(std::move(work), out),
                          completion_for(call, [out, handoff = std::move(handoff)]() mutable {
                            Result<T, std::string> result = std::move(**out);
                            out->reset();
                            return handoff.outcome(std::move(result));
                          }));
  }
  attach_task(*call, std::move(task));
  return future;
}

}  // namespace sorvane::py
