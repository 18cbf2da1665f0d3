#include "runtime/blocking.h"

#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/completion.h"
#include "runtime/runtime.h"

namespace sorvane::runtime {
namespace {

// One wait for one job. Whoever takes `completion` first (the job's end, the timer, a
// cancellation) settles the wait and records how; the others find it empty.
struct BlockingWait {
  explicit BlockingWait(asio::strand<asio::any_io_executor> s) : strand(s), timer(s) {}

  enum class Outcome { Pending, Finished, TimedOut };

  // Settles the wait with `outcome` unless it is settled already.
  void settle(Outcome outcome, std::error_code ec = {}) {
    Completion c;
    {
      std::lock_guard lock(mutex);
      if (!completion) return;
      result = outcome;
      c = std::move(completion);
    }
    c.post(ec);
  }

  void stop_timer(const std::shared_ptr<BlockingWait>& self) {
    asio::post(strand, [self] { self->timer.cancel(); });
  }

  std::mutex mutex;
  Completion completion;  // guarded by mutex; empty once settled
  Outcome result = Outcome::Pending;  // guarded by mutex
  std::exception_ptr failure;  // guarded by mutex: what the job threw

  // The timer is touched only on its strand.
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
};

}  // namespace

asio::awaitable<bool> run_blocking(UniqueFunction<void()> job, std::chrono::nanoseconds limit) {
  auto wait = std::make_shared<BlockingWait>(asio::make_strand(executor()));
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
      [&](auto handler) {
        on_cancel(handler, [weak = std::weak_ptr(wait)](asio::cancellation_type) {
          if (auto w = weak.lock()) {
            w->settle(BlockingWait::Outcome::Pending, asio::error::operation_aborted);
            w->stop_timer(w);
          }
        });
        {
          std::lock_guard lock(wait->mutex);
          wait->completion = Completion(std::move(handler));
        }
        asio::dispatch(wait->strand, [wait, limit] {
          wait->timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(limit));
          wait->timer.async_wait([wait](std::error_code ec) {
            if (!ec) wait->settle(BlockingWait::Outcome::TimedOut);
          });
        });
        // The pool runs the job and drops it before `done` runs: its captures go before the waiter
        // hears of it. What the job threw (a defect) is the waiter's to rethrow.
        post_blocking(std::move(job), [wait](std::exception_ptr failure) {
          {
            std::lock_guard lock(wait->mutex);
            wait->failure = std::move(failure);  // moved: this thread keeps no share of it
          }
          wait->settle(BlockingWait::Outcome::Finished);
          wait->stop_timer(wait);
        });
      },
      asio::use_awaitable);
  bool finished;
  std::exception_ptr failure;
  {
    std::lock_guard lock(wait->mutex);
    finished = wait->result == BlockingWait::Outcome::Finished;
    // Taken, not copied: the waiter alone holds the exception from now on, so the wait's last
    // reference (dropped on whichever thread) never frees the exception the waiter rethrows.
    if (finished) failure = std::exchange(wait->failure, nullptr);
  }
  if (failure) std::rethrow_exception(failure);
  co_return finished;
}

}  // namespace sorvane::runtime
