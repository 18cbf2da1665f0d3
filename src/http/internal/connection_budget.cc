/*
 * Hands connection slots to transfers, queueing those that find none free. wait_for_slot puts a
 * Waiter in line, and a grant, the timer or a cancellation ends the wait: whichever takes it out
 * of line under the mutex gets its completion, so it is posted once. The locked methods return
 * completions instead of posting them, which keeps posting outside the mutex. The last two
 * functions derive a slot count from the descriptor limit.
 */
#include "http/internal/connection_budget.h"

#include <sys/resource.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "http/client.h"

namespace sorvane::http {

std::vector<runtime::Completion> ConnectionBudget::queue(const std::shared_ptr<Waiter>& w, runtime::Completion completion) {
  MutexLock lock(mutex_);
  w->completion = std::move(completion);
  w->queued = true;
  w->place = line_.insert(line_.end(), w);
  // Counted before looking for a free slot: give_back adds its slot and then reads this count, so
  // in the reverse order a slot could come back in between, see no waiter and leave this one in
  // line.
  waiting_.fetch_add(1, std::memory_order_seq_cst);
  return grant_in_line();
}

runtime::Completion ConnectionBudget::withdraw(Waiter& w) {
  MutexLock lock(mutex_);
  if (!w.queued) return {};
  line_.erase(w.place);
  w.queued = false;
  waiting_.fetch_sub(1, std::memory_order_seq_cst);
  return std::move(w.completion);
}

bool ConnectionBudget::granted(const Waiter& w) {
  MutexLock lock(mutex_);
  return w.granted;
}

std::vector<runtime::Completion> ConnectionBudget::grant_waiting() {
  MutexLock lock(mutex_);
  return grant_in_line();
}

std::vector<runtime::Completion> ConnectionBudget::grant_in_line() {
  std::vector<runtime::Completion> granted;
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

asio::awaitable<bool> wait_for_slot(std::shared_ptr<ConnectionBudget> budget, asio::any_io_executor timers,
                                    std::chrono::milliseconds limit) {
  auto waiter = std::make_shared<ConnectionBudget::Waiter>();
  asio::steady_timer timer(timers);
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
      [&](auto handler) {
        runtime::on_cancel(handler, [budget, weak = std::weak_ptr(waiter)](asio::cancellation_type) {
          auto w = weak.lock();
          if (!w) return;
          if (runtime::Completion c = budget->withdraw(*w)) c.post(asio::error::operation_aborted);
        });
        post_all(budget->queue(waiter, runtime::Completion(std::move(handler))));
        timer.expires_after(limit);
        timer.async_wait([budget, weak = std::weak_ptr(waiter)](std::error_code ec) {
          auto w = weak.lock();
          if (ec || !w) return;
          // Running out of time completes without an error, just as a grant does; the granted flag
          // read at the end tells them apart.
          if (runtime::Completion c = budget->withdraw(*w)) c.post({});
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

std::size_t connection_limit(std::uint64_t descriptor_limit, std::size_t shards) {
  constexpr std::uint64_t kFewest = 8;
  // Far beyond what any process holds: the same as no limit, and safe to count with.
  const std::uint64_t limit = std::min<std::uint64_t>(descriptor_limit, std::uint64_t{1} << 30);
  const std::uint64_t kept_aside = std::max<std::uint64_t>(64, limit / 4) + shards * (kIdlePerShard + 1);
  // Compared by adding, since the unsigned subtraction would wrap for a small limit. A limit of
  // 1024 keeps 256 aside plus the shards' share; a limit of 64 is used up by the minimum of 64, so
  // the result is 8.
  return static_cast<std::size_t>(limit >= kept_aside + kFewest ? limit - kept_aside : kFewest);
}

}  // namespace sorvane::http
