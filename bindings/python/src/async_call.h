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

// Finds the running loop and its bridge, creates the future and registers the done callback that
// signals cancellation. Returns null with a Python error set (RuntimeError when no loop is
// running); otherwise `*future` is a new reference for the caller. Interpreter lock held.
std::shared_ptr<AsyncCall> begin_async_call(PyObject** future);

// What runs when the work of `call` ends (on a runtime loop): with null, `finish` makes the
// outcome; with an exception, the outcome is the panic, or nothing when the caller cancelled.
// The outcome is queued for the call's future. Nothing escapes it: an exception thrown while the
// outcome is made becomes the panic outcome, so the future is never left pending.
runtime::UniqueFunction<void(std::exception_ptr)> completion_for(std::shared_ptr<AsyncCall> call,
                                                                 runtime::UniqueFunction<Outcome()> finish);

// Lets cancelling the call's future abandon `task` (a signal sent already cancels it at once).
// Any thread.
void attach_task(AsyncCall& call, runtime::TaskHandle task);

// Lets cancelling the call's future give back the item of the stream step the call waits for at
// once, so that a step the caller starts next (a retry after a timeout) finds it. Any thread.
void attach_claim(AsyncCall& call, std::shared_ptr<StepClaim> claim);

}  // namespace sorvane::py
