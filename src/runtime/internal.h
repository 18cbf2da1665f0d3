// What the runtime's own implementation files share: the loops, the blocking pool's state, the
// state behind a TaskHandle, and how a job's end reaches its completion. Nothing outside
// src/runtime includes this header (it brings in Asio's I/O context).
//
// loops.cc     the runtime of one process: its loops and their threads, placements, tasks,
//              timers, the fork generation
// blocking.cc  the blocking pool and the coroutine wait for one of its jobs (runtime/blocking.h)
// inline_run.cc  work run on the calling thread (InlineRun, block_on) and the descriptors a
//              waiting thread watches itself (runtime/local_wait.h): the fast path, which a reader
//              of the plain path (tasks on loops) can skip
#pragma once

// A standard header first: Asio reads the standard library's configuration macros (aligned
// allocation among them) when it is first included, and every file must see the same choice.
#include <cstddef>

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/mutex.h"
#include "runtime/async.h"
#include "runtime/function.h"
#include "runtime/runtime.h"

namespace sorvane::runtime {

// ---- the loops (loops.cc) ----

// One event loop: an I/O context (with the concurrency hint of a single thread, so finished
// operations are queued for that thread without waking anyone) and the thread that runs it. Made
// with its process's runtime and never destroyed.
//
// The context's reactor (what watches sockets and runs timers) holds descriptors of its own: it is
// made when the loop is (make_reactor), or, when the process had none to spare then, on the next
// need. Until it exists, handlers run on the loop but nothing may wait on a timer or a socket there.
struct Loop {
  explicit Loop(std::uint32_t i) : index(i) {}

  // 0 once the reactor exists (made now if it did not), else the errno why it could not be made.
  int make_reactor();

  std::uint32_t index;
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(context)};
  // The tasks spawned on this loop that have not ended (loop_for_task): on a line of its own, since
  // every thread that spawns a task writes it.
  alignas(64) std::atomic<std::int64_t> tasks{0};

 private:
  std::atomic<bool> reactor_made_{false};
  Mutex reactor_mutex_;  // one attempt at a time
};

// The descriptors a loop's reactor holds: its epoll instance, its timer descriptor and its
// wake-up descriptor.
inline constexpr std::size_t kReactorDescriptors = 3;

// The loop `p` names in this process's runtime (started on first need). Any thread.
Loop& loop_at(Placement p);

// How many loops a process that may run on `cores` cores has: up to seven cores, one per core, from
// 2 to 4; from eight, half of them plus one, at most 8. The other cores are for the interpreter's
// thread (where awaitables are made and their results taken), the callers that block and whatever
// else runs beside the process; with a loop on every core, loops, interpreter and a local server
// take turns on the same cores (bench/HISTORY.md has the measurements).
std::size_t loops_for_cores(std::size_t cores);

// The cores this process may run on: its CPU affinity (taskset, a container's cpuset), else the
// machine's count.
std::size_t usable_cores();

// ---- jobs and their completions (loops.cc) ----

// A failure that no completion can take: reported as an error log event, never dropped. `where`
// names the kind of thread ("blocking pool", "runtime loop", "spawned task").
void report_unheard(std::string_view where, const std::exception_ptr& failure) noexcept;

// Hands the end of a job to its completion (null: it returned). What the completion throws, or a
// failure without one, is reported. A thread being ended (forced unwinding) is let go on.
void finish(Done done, std::exception_ptr failure, std::string_view where);

// Runs `job`, then its completion (finish), with the job's captures gone in between.
void run_job(UniqueFunction<void()> job, Done done, std::string_view where);

// ---- the state behind a TaskHandle (loops.cc makes it for spawned tasks, inline_run.cc for
// handed-over inline work) ----

struct TaskHandle::State {
  explicit State(asio::any_io_executor e) : ex(std::move(e)) {}
  State(asio::any_io_executor e, asio::cancellation_signal* s, std::shared_ptr<void> owner)
      : ex(std::move(e)), signal(s), keep(std::move(owner)) {}
  const std::uint64_t generation = fork_generation();  // the process whose loop runs the task
  asio::any_io_executor ex;                  // where the task runs
  asio::cancellation_signal own;             // the signal of a spawned task
  asio::cancellation_signal* signal = &own;  // emitted only on `ex`
  std::shared_ptr<void> keep;                // the owner of `*signal`, when it is not `own`
};

// ---- the blocking pool (blocking.cc) ----

// Threads for blocking jobs: started when a job finds no idle thread (up to a cap), ended after a
// while without work. One per process's runtime, made with it and never destroyed. Any thread may
// post; the pool's own lock is never held while a job or its completion runs.
class BlockingPool {
 public:
  void post(UniqueFunction<void()> job, Done done);

 private:
  static constexpr std::size_t kMaxThreads = 64;
  static constexpr auto kIdleLimit = std::chrono::seconds(10);

  struct Job {
    UniqueFunction<void()> work;
    Done done;
  };

  // The body of one pool thread.
  void run();

  Mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> jobs_ GUARDED_BY(mutex_);
  std::size_t threads_ GUARDED_BY(mutex_) = 0;
  std::size_t idle_ GUARDED_BY(mutex_) = 0;
};

// This process's blocking pool (starts the runtime). Any thread.
BlockingPool& blocking_pool();

// ---- inline work (inline_run.cc) ----

// The loop given to the inline work the calling thread is running right now, if any.
std::optional<Placement> inline_placement();

}  // namespace sorvane::runtime
