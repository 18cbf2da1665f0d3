/*
 * Counts descriptor slots against the process's soft limit and makes coroutines wait in line when
 * none is free. Takers lower an atomic free count without a lock; the line, its waiters and the
 * idle holders are guarded by a mutex. A returned slot goes to the front waiter, whose completion
 * is posted once the mutex is released. Grant, timeout and cancellation compete to remove a waiter
 * from the line, and the one that does so completes it.
 */
#include "runtime/descriptor_budget.h"

#include <sys/resource.h>

#include <algorithm>
#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/runtime.h"

namespace sorvane::runtime {

// Every field is guarded by the budget's mutex.
struct DescriptorBudget::Waiter {
  Completion completion;
  // True exactly while the waiter is in the line, so whoever clears it under the mutex owns the
  // completion.
  bool queued = false;
  bool granted = false;
  std::list<std::shared_ptr<Waiter>>::iterator place;  // while queued
};

namespace {

// A process's budget: the one of the fork generation it was made in.
struct ProcessBudget {
  std::uint64_t generation;
  std::shared_ptr<DescriptorBudget> budget;
};

// Replaced after a fork but not freed once published, so references returned by process() stay
// valid.
std::atomic<ProcessBudget*> g_process{nullptr};

void post_all(std::vector<Completion> completions) {
  for (Completion& c : completions) c.post({});
}

}  // namespace

DescriptorBudget::DescriptorBudget(std::size_t slots)
    : slots_(static_cast<std::int64_t>(slots)), free_(static_cast<std::int64_t>(slots)) {}

DescriptorBudget::~DescriptorBudget() = default;

const std::shared_ptr<DescriptorBudget>& DescriptorBudget::process() {
  const std::uint64_t generation = fork_generation();
  ProcessBudget* current = g_process.load(std::memory_order_acquire);
  if (current && current->generation == generation) [[likely]]
    return current->budget;
  auto* fresh = new ProcessBudget{generation, std::make_shared<DescriptorBudget>(slots_for(soft_descriptor_limit()))};
  // The weak exchange may fail spuriously, hence the loop; a failure also reloads current for the
  // generation check.
  while (!g_process.compare_exchange_weak(current, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
    if (current && current->generation == generation) {  // another thread of this process made it first
      delete fresh;
      return current->budget;
    }
  }
  // The parent's budget stays as it is, never used nor freed here: its lock may have been held by a
  // thread of the parent when the process forked.
  return fresh->budget;
}

std::size_t DescriptorBudget::slots_for(std::uint64_t descriptor_limit) {
  constexpr std::uint64_t kFewest = 8;
  // Far beyond what any process holds: the same as no limit, and safe to count with.
  const std::uint64_t limit = std::min<std::uint64_t>(descriptor_limit, std::uint64_t{1} << 30);
  // A quarter is kept aside, at least 16: a limit of 1024 gives 768 slots, 40 gives 24, and 20
  // gives the minimum of 8.
  const std::uint64_t kept_aside = std::max<std::uint64_t>(16, limit / 4);
  return static_cast<std::size_t>(limit >= kept_aside + kFewest ? limit - kept_aside : kFewest);
}

void DescriptorBudget::fit_to_limit() { resize(slots_for(soft_descriptor_limit())); }

void DescriptorBudget::resize(std::size_t slots) {
  const std::int64_t wanted = static_cast<std::int64_t>(slots);
  // The exchange yields the size this call replaces, so concurrent resizes each apply their own
  // difference. Shrinking from 48 to 8 with 10 free leaves the free count at -30, and slots given
  // back repay that before any can be granted.
  const std::int64_t before = slots_.exchange(wanted, std::memory_order_relaxed);
  if (wanted > before) give_back(static_cast<std::size_t>(wanted - before));
  if (wanted < before) take_anyway(static_cast<std::size_t>(before - wanted));
}

// Stops at zero or below, so only take_anyway can drive the count negative.
bool DescriptorBudget::take_free() {
  std::int64_t n = free_.load(std::memory_order_relaxed);
  while (n > 0)
    if (free_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) return true;
  return false;
}

bool DescriptorBudget::try_take() {
  // With waiters in line a newcomer is refused even if a slot is free, so it does not overtake
  // them.
  if (waiting_.load(std::memory_order_seq_cst) != 0) return false;
  return take_free();
}

bool DescriptorBudget::try_take_spare() {
  if (waiting_.load(std::memory_order_seq_cst) != 0) return false;
  // At least half the slots must remain free afterwards: with 768 slots, 385 free allows a take
  // and 384 does not.
  const std::int64_t keep = slots_.load(std::memory_order_relaxed) / 2;
  std::int64_t n = free_.load(std::memory_order_relaxed);
  while (n - 1 >= keep && n > 0)
    if (free_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) return true;
  return false;
}

void DescriptorBudget::take_anyway(std::size_t n) {
  free_.fetch_sub(static_cast<std::int64_t>(n), std::memory_order_acq_rel);
}

void DescriptorBudget::give_back(std::size_t n) {
  free_.fetch_add(static_cast<std::int64_t>(n), std::memory_order_seq_cst);
  // A waiter that joined after this read takes the slot itself (queue, after counting itself).
  if (waiting_.load(std::memory_order_seq_cst) == 0) return;
  std::vector<Completion> granted;
  {
    MutexLock lock(mutex_);
    granted = grant_in_line();
  }
  post_all(std::move(granted));
}

void DescriptorBudget::add_idle_holder(std::weak_ptr<IdleDescriptors> holder) {
  // The sweep runs only at sizes 16, 32, 64 and so on, which keeps its cost small per added
  // holder.
  MutexLock lock(mutex_);
  // Those gone are dropped now and then, so that the list follows the holders alive.
  if (holders_.size() >= 16 && (holders_.size() & (holders_.size() - 1)) == 0)
    holders_.erase(std::remove_if(holders_.begin(), holders_.end(), [](const auto& h) { return h.expired(); }),
                   holders_.end());
  holders_.push_back(std::move(holder));
}

void DescriptorBudget::queue(const std::shared_ptr<Waiter>& w, Completion completion) {
  std::vector<Completion> granted;
  std::vector<std::shared_ptr<IdleDescriptors>> ask;
  {
    MutexLock lock(mutex_);
    const bool first = line_.empty();
    // Stored before grant_in_line, which may move it out again within this same call.
    w->completion = std::move(completion);
    w->queued = true;
    w->place = line_.insert(line_.end(), w);
    waiting_.fetch_add(1, std::memory_order_seq_cst);
    granted = grant_in_line();
    // Holders are asked only when a line forms, not for each waiter that joins it.
    if (first && !line_.empty()) {
      for (const auto& h : holders_)
        if (auto held = h.lock()) ask.push_back(std::move(held));
    }
  }
  post_all(std::move(granted));
  // Called without the mutex, since a give_back from inside release_idle may lock it again.
  for (const auto& holder : ask) holder->release_idle();
}

Completion DescriptorBudget::withdraw(Waiter& w) {
  MutexLock lock(mutex_);
  // Already granted or withdrawn: the empty completion tells the caller there is nothing to post.
  if (!w.queued) return {};
  line_.erase(w.place);
  w.queued = false;
  waiting_.fetch_sub(1, std::memory_order_seq_cst);
  return std::move(w.completion);
}

bool DescriptorBudget::granted(const Waiter& w) {
  MutexLock lock(mutex_);
  return w.granted;
}

// The caller holds the mutex and posts the result after unlocking. The line is tested before
// take_free, so no slot is taken without a waiter to receive it.
std::vector<Completion> DescriptorBudget::grant_in_line() {
  std::vector<Completion> granted;
  while (!line_.empty() && take_free()) {
    std::shared_ptr<Waiter> w = std::move(line_.front());
    line_.pop_front();
    w->queued = false;
    w->granted = true;
    waiting_.fetch_sub(1, std::memory_order_seq_cst);
    granted.push_back(std::move(w->completion));
  }
  return granted;
}

asio::awaitable<bool> wait_for_descriptor(std::shared_ptr<DescriptorBudget> budget, asio::any_io_executor timers,
                                          std::chrono::milliseconds limit) {
  using Waiter = DescriptorBudget::Waiter;
  auto waiter = std::make_shared<Waiter>();
  asio::steady_timer timer(timers);
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
      [&](auto handler) {
        on_cancel(handler, [budget, weak = std::weak_ptr(waiter)](asio::cancellation_type) {
          auto w = weak.lock();
          if (!w) return;
          if (Completion c = budget->withdraw(*w)) c.post(asio::error::operation_aborted);
        });
        budget->queue(waiter, Completion(std::move(handler)));
        timer.expires_after(limit);
        timer.async_wait([budget, weak = std::weak_ptr(waiter)](std::error_code ec) {
          auto w = weak.lock();
          if (ec || !w) return;
          // A timeout completes without an error, so the wait returns false rather than throwing;
          // the granted flag tells the two apart.
          if (Completion c = budget->withdraw(*w)) c.post({});
        });
      },
      asio::use_awaitable);
  timer.cancel();
  co_return budget->granted(*waiter);
}

std::uint64_t soft_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;  // the usual default
  return limit.rlim_cur;
}

}  // namespace sorvane::runtime
