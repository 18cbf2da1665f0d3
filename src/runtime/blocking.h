// Waiting for a blocking job (reading a file, running a subprocess) from a coroutine.
//
// The job runs on the runtime's blocking pool, never on a worker thread; the coroutine waits
// without holding a thread. The wait is bounded: when the limit passes first, the coroutine
// goes on and the job finishes on its own, so a job must own (or share) everything it touches.
#pragma once

#include <chrono>

#include "runtime/async.h"
#include "runtime/function.h"

namespace sorvane::runtime {

// Runs `job` on the blocking pool and waits for it for at most `limit`. Returns true when the
// job finished in time, false when the limit passed first. Cancelling the waiting task stops
// the wait at once (the job still runs to its end).
asio::awaitable<bool> run_blocking(UniqueFunction<void()> job, std::chrono::nanoseconds limit);

}  // namespace sorvane::runtime
