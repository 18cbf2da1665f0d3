// The descriptors the library holds, as one budget for the whole process.
//
// Every descriptor the library keeps open takes a slot: each connection of every client (running a
// request, or kept idle between requests), the wake-up descriptor of each thread that waits for its
// own work and of each asyncio event loop that futures are completed on, and what the runtime and
// the HTTP layer hold for themselves (each loop's reactor, each connection pool shard's). The
// budget is sized from the process's descriptor limit (slots_for); the rest of the limit is left to
// the rest of the process.
//
// Taking a slot:
//   - try_take: a slot when one is free and nobody waits for one (a request's connection);
//   - wait_for_descriptor: otherwise wait in line, in order, within a time limit, for the next slot
//     given back;
//   - try_take_spare: only while at least half the budget stays free (a thread's wake-up
//     descriptor, which the thread keeps for as long as it lives: such descriptors may never crowd
//     connections out; a thread that gets none waits without one);
//   - take_anyway: a descriptor that exists already or cannot be done without (a loop's reactor, a
//     second socket libcurl opens for a request); the budget may go below zero for a moment.
// Whoever keeps descriptors it could do without (a pool's idle connections) registers as an
// IdleDescriptors: when a request starts waiting, each is asked to give them back.
//
// A forked child has a budget of its own (process()): every descriptor the parent's library held
// is the parent's to count (the child closes its copies of the connections and of the threads'
// wake-up descriptors at once, runtime/fork_close.h). Any thread.
#pragma once

// A standard header first: Asio reads the standard library's configuration macros (aligned
// allocation among them) when it is first included, and every file must see the same choice.
#include <cstddef>

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "runtime/async.h"
#include "runtime/completion.h"

namespace sorvane::runtime {

// Keeps descriptors it could give back (idle connections).
class IdleDescriptors {
 public:
  virtual ~IdleDescriptors() = default;
  // A request waits for a descriptor: give back those kept without need, soon. Called from any
  // thread, with no lock of the budget held; the work may be posted elsewhere.
  virtual void release_idle() = 0;
};

class DescriptorBudget {
 public:
  explicit DescriptorBudget(std::size_t slots);
  ~DescriptorBudget();
  DescriptorBudget(const DescriptorBudget&) = delete;
  DescriptorBudget& operator=(const DescriptorBudget&) = delete;

  // This process's budget, made on first use (in a forked child, a new one), sized from the soft
  // descriptor limit as it is then. Never destroyed.
  static const std::shared_ptr<DescriptorBudget>& process();

  // The slots of a process that may hold `descriptor_limit` descriptors (RLIM_INFINITY: no limit):
  // a quarter of the limit (at least 16) is left to the rest of the process; never fewer than 8.
  static std::size_t slots_for(std::uint64_t descriptor_limit);

  // Sizes the budget for the process's soft descriptor limit as it is now (a program may have
  // raised or lowered it since).
  void fit_to_limit();

  std::size_t slots() const { return static_cast<std::size_t>(slots_.load(std::memory_order_relaxed)); }
  // The free slots (below zero while more are held than the budget has).
  std::int64_t available() const { return free_.load(std::memory_order_relaxed); }
  // True while a request waits in line for a slot.
  bool contended() const { return waiting_.load(std::memory_order_seq_cst) != 0; }

  bool try_take();
  bool try_take_spare();
  void take_anyway(std::size_t n);
  // Gives `n` slots back: to those in line first, whose waits are then completed.
  void give_back(std::size_t n = 1);

  // `holder` is asked to release its idle descriptors whenever a request starts waiting (it is
  // held weakly: it may go away).
  void add_idle_holder(std::weak_ptr<IdleDescriptors> holder);

  struct Waiter;  // one request waiting in line (descriptor_budget.cc)

 private:
  friend asio::awaitable<bool> wait_for_descriptor(std::shared_ptr<DescriptorBudget> budget,
                                                   asio::any_io_executor timers, std::chrono::milliseconds limit);

  void resize(std::size_t slots);
  bool take_free();
  // Puts `w` in line with its completion, granting whoever can be granted now (`w` among them).
  void queue(const std::shared_ptr<Waiter>& w, Completion completion);
  // Takes `w` out of the line (its wait was abandoned or timed out): its completion, to be posted;
  // none when it had been granted a slot already.
  Completion withdraw(Waiter& w);
  bool granted(const Waiter& w);
  // Grants the slots free now to those in line, in order; returns their completions.
  std::vector<Completion> grant_in_line() REQUIRES(mutex_);

  std::atomic<std::int64_t> slots_;
  std::atomic<std::int64_t> free_;       // the free slots
  std::atomic<std::size_t> waiting_{0};  // the length of the line
  Mutex mutex_;  // also guards every Waiter's fields
  std::list<std::shared_ptr<Waiter>> line_ GUARDED_BY(mutex_);
  std::vector<std::weak_ptr<IdleDescriptors>> holders_ GUARDED_BY(mutex_);
};

// Waits in the line of `budget`, at most `limit` (a timer on `timers`): true once the caller holds
// a slot, false when the time ran out first. A cancelled wait throws, unless a slot came at that
// very moment: then it returns true, and the next wait of the abandoned work throws.
asio::awaitable<bool> wait_for_descriptor(std::shared_ptr<DescriptorBudget> budget, asio::any_io_executor timers,
                                          std::chrono::milliseconds limit);

// The soft limit on the descriptors this process may hold (RLIM_INFINITY: none).
std::uint64_t soft_descriptor_limit();

}  // namespace sorvane::runtime
