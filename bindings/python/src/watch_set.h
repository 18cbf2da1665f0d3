// The sockets that runs watched by one asyncio loop wait on (watched_run.h), gathered in an epoll
// descriptor of the binding's own that the loop watches: the loop's reader is added once, and a run
// adds and removes its sockets here with one system call each. (The loop's own `add_reader` and
// `remove_reader` run its Python code for each socket, raising and catching several exceptions
// on the way: about a fifth of what a call waited on this way cost in all.)
//
// The set behaves as the loop's own readers and writers would: a socket has a reader and a writer
// slot; adding to a slot replaces the watcher it had, removing empties it whoever holds it; a
// socket ready with an error or hung up wakes both; and a watch removed or replaced after the set
// found its socket ready is not called for that readiness. The loop holds the set through its
// reader, and the set holds each watcher while it has a watch: a loop closed with runs waiting
// drops them with the set, as it drops the watches of its own.
//
// The descriptor takes a slot of the process's descriptor budget. A set made before a fork is the
// parent's: in the child its reader does nothing, and its slot is not given back there.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "binding.h"
#include "runtime/descriptor_budget.h"

namespace sorvane::py {

class WatchSet {
 public:
  class Watcher {
   public:
    virtual ~Watcher() = default;
    // `fd` is ready: POLLIN for a reader, POLLOUT for a writer. The loop's thread, interpreter lock
    // held; the watch is still in place.
    virtual void on_ready(int fd, short event) = 0;
  };

  // A new set whose reader `loop` watches. Null with no Python error set when none can be had
  // (the loop does not watch descriptors, or is closed; the process has no descriptor left).
  // Interpreter lock held.
  static std::shared_ptr<WatchSet> make(PyObject* loop);
  ~WatchSet();
  WatchSet(const WatchSet&) = delete;
  WatchSet& operator=(const WatchSet&) = delete;

  // Watches `fd` for `event` (POLLIN or POLLOUT) on behalf of `watcher`; false when the system
  // refuses. The loop's thread, interpreter lock held.
  bool add(int fd, short event, std::shared_ptr<Watcher> watcher);
  void remove(int fd, short event);

 private:
  WatchSet(int epfd, std::shared_ptr<runtime::DescriptorBudget> budget);

  static PyObject* on_readable(PyObject* self, PyObject*);
  static PyMethodDef kOnReadable;
  static constexpr const char* kCapsule = "_sorvane.watch_set";

  struct Slot {
    std::shared_ptr<Watcher> watcher;
    std::uint64_t serial = 0;  // which adding put it there
  };
  struct Entry {
    int fd;
    Slot reader;
    Slot writer;
  };

  // The reader: calls the watchers of the sockets ready now.
  void dispatch();
  Entry* find(int fd);
  // Tells the kernel what `entry` watches now (after its slots changed), dropping it once it
  // watches nothing. False when the system refuses (the entry then watches nothing).
  bool update(Entry& entry, bool known);

  const int epfd_;
  const std::shared_ptr<runtime::DescriptorBudget> budget_;
  const std::uint64_t generation_;
  std::uint64_t serial_ = 0;
  std::vector<Entry> entries_;  // few: a loop watches kWatchedRunsPerLoop runs at most
};

}  // namespace sorvane::py
