// The loop bridge: where finished work meets one asyncio loop. There is one bridge per loop, with
// one wake-up descriptor that the loop watches (`loop.add_reader`). Runtime threads queue outcomes
// without the interpreter lock; the first one into an empty queue writes the descriptor; the
// reader, on the loop's own thread, sets every queued future in one pass. The descriptor holds a
// slot of the process's descriptor budget (runtime/descriptor_budget.h). A bridge made when the
// process has no descriptor left goes without one: the first outcome into an empty queue has the
// reader called by the loop itself (`loop.call_soon_threadsafe`, from the blocking pool).
//
// A loop that stops draining (closed with work in flight) is noticed by a watch that runs while
// outcomes wait: after a second without progress it asks Python, from the blocking pool, whether
// the loop is closed; if so the waiting outcomes are dropped without a word (their futures can
// never be awaited), a stream step's item going back to its stream, and the descriptor is closed.
//
// A bridge goes with its loop: the registry entry is removed when the loop is collected. A bridge
// made before a fork belongs to the parent (its descriptor, queue and lock are the parent's): in
// the child it is never used nor destroyed (its descriptor is left open there: the loop, which the
// child may run again, still watches that number), and a loop the child runs again gets a bridge of
// its own.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include "binding.h"
#include "outcome.h"

namespace sorvane::py {

class LoopBridge;

// A future of an asyncio loop and the done callback the bridge registered on it, owned (one
// reference each) until its outcome has been set. Move-only. Runtime threads may drop it without
// the interpreter lock: the references are then released the next time binding code holds it.
class PendingFuture {
 public:
  PendingFuture() = default;
  PendingFuture(PyObject* future, PyObject* on_done) : future_(future), on_done_(on_done) {}
  PendingFuture(PendingFuture&& other) noexcept
      : future_(std::exchange(other.future_, nullptr)), on_done_(std::exchange(other.on_done_, nullptr)) {}
  PendingFuture& operator=(PendingFuture&& other) noexcept {  // what this held goes with `other`
    std::swap(future_, other.future_);
    std::swap(on_done_, other.on_done_);
    return *this;
  }
  ~PendingFuture() {
    release_later(on_done_);
    release_later(future_);
  }

  PyObject* future() const { return future_; }
  PyObject* on_done() const { return on_done_; }

  // Lets go of both objects without releasing them (the interpreter is shutting down).
  void forget() { future_ = on_done_ = nullptr; }

 private:
  PyObject* future_ = nullptr;
  PyObject* on_done_ = nullptr;  // the future's done callback
};

// The bridge of `loop`, made (and its reader added) on first use. Interpreter lock held. Null with
// a Python error set.
std::shared_ptr<LoopBridge> loop_bridge_of(PyObject* loop);

// Queues `outcome` for `target` on `bridge`; it is set on the loop's thread. Any thread, no
// interpreter lock needed.
void queue_outcome(LoopBridge& bridge, PendingFuture target, Outcome outcome);

// Room on the bridge's loop for one more run that it watches itself (watched_run.h): true, and the
// room taken, while fewer than kWatchedRunsPerLoop are; `give_watch_room` gives it back. Any thread.
constexpr int kWatchedRunsPerLoop = 16;
bool take_watch_room(LoopBridge& bridge);
void give_watch_room(LoopBridge& bridge);

// The awaitable calls a loop has pending: a call counts itself in when its future is made, and out
// once its work has ended and its future is done (async_call.cc). Shared, as a call's done callback
// may outlive the bridge.
class PendingCalls {
 public:
  // Counts a call in (the loop's thread, interpreter lock held) and returns the most calls the
  // loop had pending as any of its last kWindow or more calls began, this one included: how many
  // its caller keeps in flight, which a call finding the others just ended (their outcomes set in
  // one batch) would not see in the count alone.
  int count_in() {
    const int now = now_.fetch_add(1, std::memory_order_relaxed) + 1;
    window_peak_ = std::max(window_peak_, now);
    const int peak = std::max(window_peak_, last_peak_);
    if (++in_window_ == kWindow) {
      last_peak_ = std::exchange(window_peak_, 0);
      in_window_ = 0;
    }
    return peak;
  }
  // Any thread.
  void count_out() { now_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  static constexpr int kWindow = 32;
  std::atomic<int> now_{0};
  int window_peak_ = 0;  // these three: the loop's thread
  int last_peak_ = 0;
  int in_window_ = 0;
};
std::shared_ptr<PendingCalls> pending_calls(LoopBridge& bridge);

// Sets `outcome` on the future of `target` now (the loop's thread, interpreter lock held). A
// failure to deliver it settles the future all the same (the panic; see settle_undelivered).
void deliver_now(PendingFuture target, Outcome outcome);

// Queues `run` on `bridge`: it runs on the loop's thread, interpreter lock held, in turn with the
// outcomes (never, once the loop has gone or is found closed). Any thread, no interpreter lock
// needed.
void queue_on_loop(LoopBridge& bridge, runtime::UniqueFunction<void()> run);

#ifdef SORVANE_BINDING_TEST_HOOKS
// Test builds: the wake-up descriptor of the bridge registered for `loop` (interpreter lock held),
// or -1 when there is none (or it has none).
int loop_bridge_descriptor(PyObject* loop);
// Test builds: how many runs the bridge registered for `loop` has room taken for (-1: no bridge).
int loop_watched_runs(PyObject* loop);
#endif

}  // namespace sorvane::py
