// The process-wide runtime, as seen by code that does not run coroutines itself.
//
// One runtime per process, started on first need and never shut down: an I/O context
// driven by a small pool of worker threads (network readiness, timers, coroutines), and a
// separate, growing pool of threads for blocking jobs (work that may wait on a lock held
// outside the runtime, such as handing a result to the Python interpreter).
//
// Coroutine-facing pieces (spawn, block_on, timers, the async mutex's lock) are in
// runtime/async.h, which is the only header here that pulls in Asio.
#pragma once

#include <cstddef>

#include "runtime/function.h"

namespace sorvane::runtime {

// Starts the runtime if it is not running yet; concurrent first callers share one start.
void start();

// Number of worker threads driving the I/O context.
std::size_t worker_count();

// Queues `job` on the blocking pool. Jobs never run on a worker thread, so a job may wait
// for something (an interpreter lock) without stalling network work.
void post_blocking(UniqueFunction<void()> job);

// True on a worker thread of the runtime: such a thread must never block on the runtime.
bool on_worker_thread();

}  // namespace sorvane::runtime
