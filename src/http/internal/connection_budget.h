// The transfers a client runs at once, shared by its shards (http/internal/shard.h).
//
// A transfer holds a slot from just before it is attached to its shard until libcurl is done with
// it (its connection given back or closed), so that the connections in use never outnumber the
// slots. The number of slots comes from the process's descriptor limit (connection_limit in
// http/client.h). A free slot is taken without a lock; a transfer that finds none (or finds others
// waiting) waits in line, within its own time, and is handed the next slot given back, in order.
//
// The other half of bounding connections, the idle ones each shard keeps and their expiry, is the
// shard's (Shard::keep_connections).
#pragma once

// A standard header first: Asio reads the standard library's configuration macros (aligned
// allocation among them) when it is first included, and every file must see the same choice.
#include <cstddef>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "runtime/completion.h"

namespace sorvane::http {

// Posts every completion of `completions` (with no error).
inline void post_all(std::vector<runtime::Completion> completions) {
  for (runtime::Completion& c : completions) c.post({});
}

// Made with a client's shards in a process and shared by them (shared_ptr); any thread.
class ConnectionBudget {
 public:
  // One transfer waiting in line. Every field is guarded by the budget's mutex.
  struct Waiter {
    runtime::Completion completion;
    bool queued = false;
    bool granted = false;
    std::list<std::shared_ptr<Waiter>>::iterator place;  // while queued
  };

  explicit ConnectionBudget(std::size_t slots) : free_(static_cast<std::int64_t>(slots)) {}

  // Takes a slot when one is free and nobody waits for one.
  bool try_take() {
    if (waiting_.load(std::memory_order_seq_cst) != 0) return false;
    return take_free();
  }

  // Puts `w` in line with its completion. Returns the completions of the waiters granted a slot
  // meanwhile (`w`'s own among them when one was free by now), to be posted.
  std::vector<runtime::Completion> queue(const std::shared_ptr<Waiter>& w, runtime::Completion completion);

  // Takes `w` out of the line (its wait was abandoned or timed out): its completion, to be posted;
  // none when it had been granted a slot already.
  runtime::Completion withdraw(Waiter& w);

  bool granted(const Waiter& w);

  // Gives a slot back: to the first in line when someone waits. Returns the completions to post.
  std::vector<runtime::Completion> give_back() {
    free_.fetch_add(1, std::memory_order_seq_cst);
    // A waiter that joined after this read takes the slot itself (queue, after counting itself).
    if (waiting_.load(std::memory_order_seq_cst) == 0) return {};
    return grant_waiting();
  }

 private:
  bool take_free() {
    std::int64_t n = free_.load(std::memory_order_relaxed);
    while (n > 0)
      if (free_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) return true;
    return false;
  }

  std::vector<runtime::Completion> grant_waiting() EXCLUDES(mutex_);
  std::vector<runtime::Completion> grant_in_line() REQUIRES(mutex_);

  std::atomic<std::int64_t> free_;       // the free slots
  std::atomic<std::size_t> waiting_{0};  // the length of the line
  Mutex mutex_;  // also guards every Waiter's fields
  std::list<std::shared_ptr<Waiter>> line_ GUARDED_BY(mutex_);
};

// Waits in the line of `budget`, at most `limit` (a timer on `timers`): true once the caller holds
// a slot, false when the time ran out first. A cancelled wait throws, unless a slot came at that
// very moment: then it returns true, and the next wait of the abandoned work throws.
asio::awaitable<bool> wait_for_slot(std::shared_ptr<ConnectionBudget> budget, asio::any_io_executor timers,
                                    std::chrono::milliseconds limit);

// The soft limit on the descriptors this process may hold (RLIM_INFINITY: none).
std::uint64_t soft_descriptor_limit();

}  // namespace sorvane::http
