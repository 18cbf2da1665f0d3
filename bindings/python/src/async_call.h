// One awaitable call: the future of the caller's running loop that the call returns, the cancel
// signal its done callback sends when the caller cancels it, and the completion that queues the
// work's outcome on the loop's bridge (loop_bridge.h).
//
// The pieces are put together by the starters in bridge.h: begin_async_call on the caller's thread
// (interpreter lock held), then the work's completion (completion_for) on the runtime loop where
// the work ends, without the lock.
#pragma once

#include <exception>
#include <memory>

#include "binding.h"
#include "outcome.h"
#include "runtime/async.h"

namespace sorvane {
class StepClaim;
}  // namespace sorvane

namespace sorvane::py {

// Shared by the call's starter and its completion; the cancel signal is shared with the done
// callback as well. The future and the done callback go on to the loop's bridge with the outcome.
class AsyncCall;
class WatchedRun;

// Finds the bridge of `loop` (the running loop, as running_loop() gave it), creates the future and
// registers the done callback that signals cancellation. Returns null with a Python error set;
// otherwise `*future` is a new reference for the caller. Interpreter lock held.
std::shared_ptr<AsyncCall> begin_async_call(PyObject* loop, PyObject** future);

// What runs when the work of `call` ends (on a runtime loop): with null, `finish` makes the
// outcome; with an exception, the outcome is the panic, or nothing when the caller cancelled.
// The outcome is queued for the call's future. Nothing escapes it: an exception thrown while the
// outcome is made becomes the panic outcome, so the future is never left pending.
runtime::UniqueFunction<void(std::exception_ptr)> completion_for(std::shared_ptr<AsyncCall> call,
                                                                 runtime::UniqueFunction<Outcome()> finish);

// Lets cancelling the call's future abandon `task` (a signal sent already cancels it at once).
// Any thread.
void attach_task(AsyncCall& call, runtime::TaskHandle task);

// Sets the call's future with `outcome` now. The loop's thread, interpreter lock held.
void settle_here(AsyncCall& call, Outcome outcome);

// Has `run` run on the thread of the call's loop (interpreter lock held), through its bridge. Any
// thread.
void run_on_loop(AsyncCall& call, runtime::UniqueFunction<void()> run);

// Lets cancelling the call's future abandon the run that goes on on its loop (watched_run.h). The
// loop's thread.
void attach_watched(AsyncCall& call, std::weak_ptr<WatchedRun> run);

// Room for the call's run among those its loop watches itself (loop_bridge.h: take_watch_room),
// and giving it back.
bool take_watch_room(AsyncCall& call);
void give_watch_room(AsyncCall& call);

// The most awaitable calls its loop had pending as `call` and the calls before it lately began,
// itself included (a call is pending from the making of its future until its work has ended and
// the future is done; see PendingCalls::count_in in loop_bridge.h).
int recent_pending_peak(const AsyncCall& call);

// Lets cancelling the call's future give back the item of the stream step the call waits for at
// once, so that a step the caller starts next (a retry after a timeout) finds it. Any thread.
void attach_claim(AsyncCall& call, std::shared_ptr<StepClaim> claim);

}  // namespace sorvane::py
