// The coroutine side of the shared runtime. Only code that runs coroutines includes this
// header: it brings in Asio's awaitable. It is the one runtime header that callers include for
// Asio (runtime/deadline.h, a task under a deadline, builds on it).
//
// A task started here runs on one thread from start to end: a loop thread (spawn), or the
// calling thread (block_on, InlineRun) for as long as that thread runs it. Cancelling a task is
// safe from any thread.
//
// The first half is the plain path: tasks on the runtime's loops (loops.cc). The second half,
// "work on the calling thread", is the fast path of blocking calls (inline_run.cc, with the
// descriptor lending of runtime/local_wait.h); a reader of the plain path can stop before it.
#pragma once

// A standard header first: Asio reads the standard library's configuration macros (aligned
// allocation among them) when it is first included, and every file must see the same choice.
#include <cstddef>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/function.h"
#include "runtime/runtime.h"

struct pollfd;

namespace sorvane::runtime {

class AsyncMutex;  // runtime/async_mutex.h: include it to hold one or await lock()
class AsyncMutexGuard;

template <class T>
using Task = asio::awaitable<T>;

// Runs `work` and stores its value in `*slot` (a std::optional<T>, reached through a pointer or a
// shared pointer): the task that runs it ends with no value of its own, and the owner of the slot
// reads the value once the task has ended. An exception that ends `work` ends this task too and
// leaves the slot empty.
template <class T, class Slot>
Task<void> store_result(Task<T> work, Slot slot) {
  slot->emplace(co_await std::move(work));
}

// The executor of a loop: the calling thread's own loop on a loop thread, else the next loop
// round robin (starts the runtime).
asio::any_io_executor executor();
asio::any_io_executor executor(Placement loop);

// ready_to_wait (runtime/runtime.h) for the loop whose context `ex` runs on (0 for a context that
// is none of the runtime's).
int ready_to_wait(const asio::any_io_executor& ex);

// Handle on a started task: lets its owner abandon it. Dropping the handle does not.
class TaskHandle {
 public:
  TaskHandle() = default;
  // Asks the task to stop: the operation it waits on completes as cancelled and the
  // task unwinds. Safe from any thread, any number of times; no effect once it ended, nor in a
  // forked child on a task of its parent (which runs in the parent alone).
  void cancel() const;

  struct State;  // shared by the handle and the task's completion (runtime/internal.h)
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// Starts `work` as a detached task on a loop (`loop`, or the next one round robin). `done` runs
// on that loop's thread when the work ends, with null, or with the exception that ended it (a
// Defect, or the error of a cancelled wait once the task was cancelled). What `done` throws, or
// what ends a task that has no `done`, is reported as an error log event.
TaskHandle spawn(asio::awaitable<void> work, UniqueFunction<void(std::exception_ptr)> done);
TaskHandle spawn(Placement loop, asio::awaitable<void> work, UniqueFunction<void(std::exception_ptr)> done);

// Waits for `duration` (a timer of the shared runtime); cancellable.
asio::awaitable<void> sleep_for(std::chrono::nanoseconds duration);

// Waits for the mutex, in first-come order, and returns its ownership. A cancelled wait
// leaves the queue without taking the mutex.
asio::awaitable<AsyncMutexGuard> lock(AsyncMutex& mutex);

// ---- work on the calling thread ----

// What a thread asks while it waits for inline work, to learn whether to stop waiting (a signal
// for its program has arrived, say): asked at least every `every`, and whenever a signal wakes the
// thread. Work stopped this way is abandoned: handed over to its loop and cancelled there, as a
// cancelled task is.
struct Interrupt {
  std::chrono::nanoseconds every;
  UniqueFunction<bool()> requested;
};

namespace detail {

struct InlineState;

// The untyped core of InlineRun.
class InlineWork {
 public:
  // Starts `work` on the calling thread and runs it until it ends or waits. `loop` serves the
  // timers and I/O objects the work creates, and takes the work over if it is handed over.
  InlineWork(asio::awaitable<void> work, Placement loop);
  ~InlineWork();
  InlineWork(const InlineWork&) = delete;
  InlineWork& operator=(const InlineWork&) = delete;

  bool finished() const;
  // The exception that ended the work, taken out (the work keeps no share of it, so whichever
  // thread drops the work's state never frees the exception the caller rethrows).
  std::exception_ptr take_failure();
  void run_to_end();
  // The same, unless `interrupt` asks to stop first: then the work is abandoned and false returned.
  bool run_to_end(Interrupt& interrupt);
  TaskHandle hand_over(UniqueFunction<void(std::exception_ptr)> done);
  // Driven by an event loop of the owner's (see InlineRun::drive).
  void drive(UniqueFunction<void()> rouse);
  const std::vector<pollfd>* watch();
  void step(int fd, short revents);
  bool holds_mutexes() const;

 private:
  std::shared_ptr<InlineState> state_;
};

}  // namespace detail

// Work run on the calling thread. The constructor runs it until it ends or has to wait; the
// owner then either keeps running it here (finish_here: the thread sleeps while the work waits,
// and wakes for the events of the work alone), or hands the rest over to a loop. A thread that is
// running inline work or is a loop thread may not start more inline work: it is a defect.
// An InlineRun is used by the thread that made it (its owner) alone; once handed over, the work's
// state lives on with its loop for as long as the work runs, whatever becomes of the InlineRun.
template <class T>
class InlineRun {
 public:
  explicit InlineRun(asio::awaitable<T> work, Placement loop = here())
      : out_(std::make_shared<std::optional<T>>()), work_(store_result(std::move(work), out_), loop) {}

  // True once the work has ended (only the owner thread asks, before any hand-over).
  bool finished() const { return work_.finished(); }

  // The value of finished work (also from the `done` callback of a hand-over); a defect that ended
  // it is rethrown.
  T take() {
    if (std::exception_ptr e = work_.take_failure()) std::rethrow_exception(std::move(e));
    return std::move(**out_);
  }

  // Runs the work here to its end and returns its value.
  T finish_here() {
    work_.run_to_end();
    return take();
  }

  // Runs the work here to its end and returns its value, unless `interrupt` asks to stop first:
  // then the work is abandoned (it goes on on its loop, cancelled) and none is returned.
  std::optional<T> finish_here(Interrupt& interrupt) {
    if (!work_.run_to_end(interrupt)) return std::nullopt;
    return take();
  }

  // Hands the unfinished work over to its loop. `done` runs on the loop thread when it ends, with
  // null (take the value with `take`), or with the exception that ended it (a defect, or the error
  // of a cancelled wait).
  TaskHandle hand_over(UniqueFunction<void(std::exception_ptr)> done) { return work_.hand_over(std::move(done)); }

  // The owner waits for the work in an event loop of its own instead (an asyncio loop), in place
  // of finish_here: after each `step` it asks `watch` what the work waits on now and has its loop
  // watch those descriptors, calling `step` when one is ready. `watch` gives the descriptors (the
  // ones lower layers lend this thread) with their events, valid until the next call; it gives
  // null when there is something to run at once (step without a descriptor). Until the next
  // `step`, `rouse` is called, from any thread and at most once, when handlers reach the work
  // from other threads or a lower layer asks to be watched anew: the owner's loop must then call
  // `step` soon. Work that waits on no descriptor of this thread's is best handed over. `drive`
  // is called once, before the first `watch`.
  void drive(UniqueFunction<void()> rouse) { work_.drive(std::move(rouse)); }
  const std::vector<pollfd>* watch() { return work_.watch(); }
  // Runs what is ready: `fd` (-1: none) has the events `revents`, and the handlers that arrived.
  void step(int fd = -1, short revents = 0) { work_.step(fd, revents); }
  // True while the work holds an async mutex it took here (runtime/async_mutex.h): others may be
  // waiting for it, a blocking call on this very thread among them, so such work is best handed
  // over rather than left to wait on the owner's loop.
  bool holds_mutexes() const { return work_.holds_mutexes(); }

 private:
  std::shared_ptr<std::optional<T>> out_;
  detail::InlineWork work_;
};

// Runs `work` on the calling thread to its end; the thread sleeps while the work waits. An
// exception that ends the work is rethrown here. Calling this on a loop thread, or from work that
// already runs inline, is a defect: a thread may not block on the runtime it drives.
template <class T>
T block_on(asio::awaitable<T> work, Placement loop = here()) {
  if constexpr (std::is_void_v<T>) {
    detail::InlineWork inline_work(std::move(work), loop);
    inline_work.run_to_end();
    if (std::exception_ptr e = inline_work.take_failure()) std::rethrow_exception(std::move(e));
  } else {
    return InlineRun<T>(std::move(work), loop).finish_here();
  }
}

}  // namespace sorvane::runtime
