// A wake-up descriptor (an eventfd, non-blocking) that holds a slot of the process's descriptor
// budget. Held through shared_ptr by its owner and, for the moment of a write, by whoever writes
// it: it is closed, and its slot given back, when the last holder lets go, so a late write never
// reaches a number that was closed and reused. A write and a read are each one system call, made
// without any lock of the holder's.
//
// Made in the process this one was forked from, it is the parent's: never closed nor counted in a
// child. Whether the child keeps its copy open depends on who watches the number there: a thread's
// own descriptor is closed in the child at once (runtime/fork_close.h), an asyncio loop's is left
// open, as an event loop the child inherited may still watch it.
#pragma once

#include <cstdint>
#include <memory>

#include "runtime/descriptor_budget.h"

namespace sorvane::runtime {

class WakeFd {
 public:
  enum class InForkedChild { kClosed, kLeftOpen };

  // Takes `fd` (an eventfd made non-blocking), whose slot of `budget` is taken already.
  WakeFd(int fd, std::shared_ptr<DescriptorBudget> budget, InForkedChild in_child);
  ~WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;

  int fd() const { return fd_; }
  // Made in this process (not inherited from the one it was forked from).
  bool made_here() const;

  // Makes the descriptor readable.
  void signal() const;
  // Takes the wake-ups written so far.
  void drain() const;

 private:
  const int fd_;
  const std::shared_ptr<DescriptorBudget> budget_;
  const bool closed_in_child_;
  const std::uint64_t generation_;
};

}  // namespace sorvane::runtime
