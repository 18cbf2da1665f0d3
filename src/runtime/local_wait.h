// Waiting on the calling thread: work that runs inline (block_on, InlineRun in runtime/async.h)
// keeps its steps on the thread that started it, and that thread sleeps in poll() on its wake-up
// descriptor while the work waits (or, when the process's descriptor budget leaves it none, on a
// condition variable: runtime/descriptor_budget.h). A lower layer that owns descriptors (the HTTP connection pool) may let the sleeping
// thread watch the descriptors its work waits on itself, so that the event is handled where the
// work already is, instead of a loop thread handling it and waking this one.
//
// Everything here is used from the thread that runs the work (its owner), except Waker.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "runtime/function.h"

struct pollfd;

namespace sorvane::runtime {

// Descriptors a sleeping owner thread watches on behalf of one lower layer.
class LocalSource {
 public:
  virtual ~LocalSource() = default;
  // The owner is about to sleep: appends the descriptors (and the events) to watch.
  virtual void collect(std::vector<pollfd>& fds) = 0;
  // The owner woke: `fds` are the `count` entries this source appended, with their results.
  virtual void dispatch(const pollfd* fds, std::size_t count) = 0;
  // The owner stops running the work (it ended, or moved to a loop): hand every descriptor back.
  // Called once; the source is not collected afterwards.
  virtual void release() = 0;
};

class InlineContext;

// Makes the owner of an inline context collect its sources again (after a lower layer changed
// what they watch from another thread). Safe from any thread, at any time: a wake that arrives
// after the work ended does nothing.
class Waker {
 public:
  Waker() = default;
  explicit Waker(std::shared_ptr<InlineContext> context) : context_(std::move(context)) {}
  void wake() const;

 private:
  std::shared_ptr<InlineContext> context_;
};

// The work that runs inline on this thread.
class InlineContext {
 public:
  virtual ~InlineContext() = default;

  // The context whose work this thread is running right now, or null (on a loop thread, or
  // outside any inline work).
  static InlineContext* current();

  // The source registered under `key` (made by `make` on first use), collected at every sleep
  // until the work ends or moves to a loop. Null when this thread watches no descriptors itself:
  // it got no wake-up descriptor (the process is short of them) and waits on a condition instead,
  // so the work's descriptors stay the loop's to watch.
  virtual LocalSource* source(const void* key, UniqueFunction<std::shared_ptr<LocalSource>()> make) = 0;

  virtual Waker waker() = 0;

  // How many async mutexes (runtime/async_mutex.h) the work holds: a guard taken while the work
  // runs on this thread counts itself here for as long as it holds its mutex, wherever the work
  // goes on meanwhile.
  virtual std::shared_ptr<std::atomic<int>> held_mutexes() = 0;

 protected:
  friend class Waker;
  virtual void wake() = 0;
};

}  // namespace sorvane::runtime
