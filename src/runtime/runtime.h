// The process-wide runtime, as seen by code that does not run coroutines itself.
//
// One runtime per process, started on first need and never shut down: a few event loops, each an
// I/O context driven by one thread of its own (network readiness, timers, coroutines), and a
// separate, growing pool of threads for blocking jobs (work that may wait on a lock held outside
// the runtime, or run a subprocess). A forked child gets a runtime of its own on first need: the
// parent's loops and pool are left alone there (their threads do not exist in the child, and their
// descriptors are the parent's).
//
// An exception is never dropped: a job's or a task's failure goes to the completion it was started
// with; what no completion can take (a completion that throws itself) is reported as an error log
// event (target sorvane::runtime).
//
// A task stays on one loop from its start to its end, so its steps never spread over threads;
// a long-lived owner (an HTTP connection pool) picks a loop once (`next_placement`) and keeps its
// sockets, timers and tasks there. Work may also run on a thread outside the runtime: block_on
// and InlineRun (runtime/async.h) run a coroutine on the calling thread, which sleeps only while
// the coroutine waits.
//
// Coroutine-facing pieces (spawn, block_on, timers, the async mutex's lock) are in
// runtime/async.h, the header through which callers get Asio (runtime/blocking.h,
// runtime/deadline.h and, for implementation files that complete Asio operations themselves,
// runtime/completion.h build on it). This header and runtime/local_wait.h stay free of Asio.
// Every function here is safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>

#include "runtime/function.h"

namespace sorvane::runtime {

// Starts the runtime if it is not running yet; concurrent first callers share one start.
void start();

// Number of event loops (each driven by one thread of its own).
std::size_t worker_count();

// One of the loops. Choosing a placement does not start the runtime.
struct Placement {
  std::uint32_t loop = 0;
};

// A loop for a new owner, round robin over the loops.
Placement next_placement();

// The loop for a task that may run on any loop: the first, in order, with fewer than kLightLoad
// spawned tasks running now; once every loop has as many, the one with the fewest (ties go round
// robin). A light load keeps to a few loops, whose threads are awake already for the tasks they
// have, instead of waking a sleeping thread for each new task. Beyond it, tasks spread by their
// count keep their waits even; spread in turns instead, a loop that falls behind keeps every task
// it was given, and its queue grows past the others'.
constexpr std::int64_t kLightLoad = 4;
Placement loop_for_task();

// The loop of the work running on the calling thread: the loop given to inline work (runtime/
// async.h) while it runs; a loop thread's own loop; for any other thread, one picked for it on
// first use (round robin) and kept, so that the work a thread runs keeps to one loop.
Placement here();

// What must hear of a job's end: called with null when the job returned, or with what it threw.
using Done = UniqueFunction<void(std::exception_ptr)>;

// Queues `job` on the blocking pool. Jobs never run on a loop thread, so a job may wait for
// something (an interpreter lock, a subprocess) without stalling network work. `done` runs on the
// same thread once the job has ended and its captures are gone. Nothing is dropped: what `done`
// throws, and what a job without a `done` throws, is reported as an error log event.
void post_blocking(UniqueFunction<void()> job, Done done);

// Runs `job` on the thread of `loop` after `delay` (at once for zero or less), then `done` there,
// as post_blocking does. When the loop can hold no timer (ready_to_wait), `job` is dropped unrun
// and `done` runs here at once with a std::system_error naming why.
void run_after(Placement loop, std::chrono::nanoseconds delay, UniqueFunction<void()> job, Done done);

// True on a loop thread of the runtime: such a thread must never block on the runtime.
bool on_worker_thread();

// 0 once `loop` can serve timers and sockets; else the errno (EMFILE, ENFILE) why it cannot yet: its
// reactor holds descriptors of its own, made with the loop or, when the process had none to spare
// then, on the next need (this call tries again). Nothing that waits on a timer or a socket may
// start on a loop that cannot serve them.
int ready_to_wait(Placement loop);

// How many fork()s separate this process from the one that first loaded the library: 0 there, one
// more in each child than in the process it was forked from. A child has none of its parent's
// threads, and every descriptor it inherited is shared with the parent: state that holds threads
// or descriptors (the loops, a connection pool, a wake-up descriptor) remembers the generation it
// was made in and is made afresh, never reused, once this differs. Lock-free; any thread.
std::uint64_t fork_generation();

// Keeps `state` for the rest of the process, never destroyed: for state made before a fork that the
// child may neither use nor destroy (destroying it would run code on the parent's descriptors and
// locks). Lock-free; any thread.
void keep_forever(std::shared_ptr<void> state);

}  // namespace sorvane::runtime
