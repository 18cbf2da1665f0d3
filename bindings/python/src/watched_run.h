// Awaitable work that goes on on the caller's own asyncio loop. Work started on the calling thread
// (runtime::InlineRun) that has to wait for the provider can stay there: the loop watches the
// sockets the work waits on (`loop.add_reader` / `add_writer`) and runs the work's next step on
// its own thread when one is ready, then sets the future itself. The reply is then read where its
// caller waits, which is woken once for it, as by a client written on asyncio alone, instead of a
// runtime loop thread being woken for the socket and then waking the caller's loop in turn.
//
// A loop watches a few such runs at a time (kWatchedRunsPerLoop, loop_bridge.h); work started
// beyond them goes on on the runtime's loops as other awaitables do, so a burst of opens is read by
// the loop threads side by side and the caller's thread is not left to do all of it. Whole calls
// are watched only while their loop keeps few calls pending (bridge.h: Start::kHereWhileFew).
//
// What reaches the work from other threads (a timer of its deadline, a socket the runtime's loop
// watches, a lower layer asking to be watched anew) has its step run through the loop's bridge
// (loop_bridge.h). Work that waits on nothing this thread can watch is handed over to its runtime
// loop, as is work that holds a lock others may wait for (a token being fetched: a blocking call on
// the loop's own thread, waiting for that lock, would wait for the loop itself), a cancelled call's
// (cancelled there) and one whose loop drops its watches (closed): the outcome then takes the
// usual road, through the bridge. So is every such run of a thread that makes a blocking call: the
// loop does not run while the call waits.
//
// The sockets are watched between steps only: every watch is taken off before a step and the ones
// the work still waits on are added after it, so a socket libcurl closes (and a new one of the same
// number) is never left to a stale watch of the loop.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "async_call.h"
#include "binding.h"
#include "outcome.h"
#include "runtime/async.h"

struct pollfd;

namespace sorvane::py {

class WatchedRun : public std::enable_shared_from_this<WatchedRun> {
 public:
  // The work itself, of any result type (bridge.h makes it from an InlineRun and a hand-off).
  class Work {
   public:
    virtual ~Work() = default;
    virtual void drive(runtime::UniqueFunction<void()> rouse) = 0;
    virtual const std::vector<pollfd>* watch() = 0;
    virtual void step(int fd, short revents) = 0;
    virtual bool finished() const = 0;
    virtual bool holds_mutexes() const = 0;
    // The outcome of the finished work for its future.
    virtual Outcome outcome() = 0;
    // Hands the unfinished work over to its runtime loop; its outcome then reaches the call's
    // future through the bridge (completion_for).
    virtual runtime::TaskHandle hand_over(std::shared_ptr<AsyncCall> call) = 0;
  };

  // Goes on with `work` (started here and waiting) on `loop`, the running loop of the caller whose
  // future `call` made, in the room taken for it (take_watch_room). Interpreter lock held, on the
  // loop's thread.
  static void start(PyObject* loop, std::shared_ptr<AsyncCall> call, std::unique_ptr<Work> work);

  // Hands over every run that loops of this thread watch, before the thread blocks on a call (the
  // loop does not run meanwhile). Interpreter lock held.
  static void hand_over_this_threads();

  // Hands the work over to its runtime loop, cancelled there when `cancel` (the caller cancelled
  // its future). Nothing once the work has finished or been handed over. The loop's thread,
  // interpreter lock held.
  void abandon(bool cancel);

  ~WatchedRun();

 private:
  WatchedRun(PyObject* loop, std::shared_ptr<AsyncCall> call, std::unique_ptr<Work> work)
      : loop_(loop), call_(std::move(call)), work_(std::move(work)) {}

  // The loop's callbacks for a socket ready to read or to write (`fd`, its number): one step.
  static PyObject* on_readable(PyObject* self, PyObject* fd);
  static PyObject* on_writable(PyObject* self, PyObject* fd);
  static PyObject* on_socket(PyObject* self, PyObject* fd, short revents);
  static PyMethodDef kOnReadable;
  static PyMethodDef kOnWritable;
  static constexpr const char* kCapsule = "_sorvane.watched_run";

  // A socket is ready, or the work was roused (fd -1): one step, then on as `advance` says.
  void on_ready(int fd, short revents);
  // Runs one step of the work; false when it failed (its future then has the panic).
  bool step(int fd, short revents);
  // After a step: sets the future of finished work, or watches what the work waits on now.
  void advance();
  bool add_watches(const std::vector<pollfd>& fds);
  // The work, which this run no longer goes on with; its room on the loop is given back.
  std::unique_ptr<Work> release_work();
  void remove_watches();

  PyObject* const loop_;  // borrowed: the loop holds the watches, which hold this
  // A run of the process this one was forked from is that process's (its sockets, its work): a
  // loop of the parent's run again in the child still has its watches, which then do nothing.
  const std::uint64_t generation_ = runtime::fork_generation();
  std::shared_ptr<AsyncCall> call_;
  std::unique_ptr<Work> work_;  // null once finished or handed over
  std::vector<pollfd> watched_;  // the sockets the loop watches for it now
};

}  // namespace sorvane::py
