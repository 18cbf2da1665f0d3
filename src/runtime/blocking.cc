// The blocking pool, and the coroutine wait for one of its jobs (runtime/blocking.h).
#include "runtime/blocking.h"

#include <pthread.h>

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
#include <optional>
#include <thread>
#include <utility>

#include "runtime/completion.h"
#include "runtime/internal.h"
#include "runtime/runtime.h"

namespace sorvane::runtime {

// ---- the pool ----

void BlockingPool::post(UniqueFunction<void()> job, Done done) {
  MutexLock lock(mutex_);
  jobs_.push_back(Job{std::move(job), std::move(done)});
  // Idle threads count as waiting until they wake, so queued jobs beyond them need new threads.
  // At the cap, a job waits for the next thread that frees up.
  if (jobs_.size() > idle_ && threads_ < kMaxThreads) {
    ++threads_;
    std::thread([this] {
      pthread_setname_np(pthread_self(), "sorvane-block");
      run();
    }).detach();
  } else {
    cv_.notify_one();
  }
}

void BlockingPool::run() {
  MutexLock lock(mutex_);
  for (;;) {
    while (jobs_.empty()) {
      ++idle_;
      const auto until = std::chrono::steady_clock::now() + kIdleLimit;
      while (jobs_.empty() && lock.wait_until(cv_, until) == std::cv_status::no_timeout) {
      }
      const bool woken = !jobs_.empty();
      --idle_;
      if (!woken) {
        --threads_;
        return;
      }
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    run_job(std::move(job.work), std::move(job.done), "blocking pool");  // without the pool lock
    lock.lock();
  }
}

void post_blocking(UniqueFunction<void()> job, Done done) { blocking_pool().post(std::move(job), std::move(done)); }

// ---- waiting for a job from a coroutine ----

namespace {

// One wait for one job. Whoever takes `completion` first (the job's end, the timer, a
// cancellation) settles the wait and records how; the others find it empty.
struct BlockingWait {
  explicit BlockingWait(asio::strand<asio::any_io_executor> s) : strand(s) {}

  enum class Outcome { Pending, Finished, TimedOut };

  // Settles the wait with `outcome` unless it is settled already.
  void settle(Outcome outcome, std::error_code ec = {}) {
    Completion c;
    {
      MutexLock lock(mutex);
      if (!completion) return;
      result = outcome;
      c = std::move(completion);
    }
    c.post(ec);
  }

  void stop_timer(const std::shared_ptr<BlockingWait>& self) {
    asio::post(strand, [self] {
      if (self->timer) self->timer->cancel();
    });
  }

  Mutex mutex;
  Completion completion GUARDED_BY(mutex);  // empty once settled
  Outcome result GUARDED_BY(mutex) = Outcome::Pending;
  std::exception_ptr failure GUARDED_BY(mutex);  // what the job threw

  // The timer is made and touched only on its strand (none when the loop can hold no timer).
  asio::strand<asio::any_io_executor> strand;
  std::optional<asio::steady_timer> timer;
};

}  // namespace

asio::awaitable<bool> run_blocking(UniqueFunction<void()> job, std::chrono::nanoseconds limit) {
  asio::any_io_executor loop = executor();
  // Without a timer (the loop can hold none: the process is out of descriptors) the wait has no
  // limit of its own; every job is bounded by its own.
  const bool timed = ready_to_wait(loop) == 0;
  auto wait = std::make_shared<BlockingWait>(asio::make_strand(loop));
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
      [&](auto handler) {
        on_cancel(handler, [weak = std::weak_ptr(wait)](asio::cancellation_type) {
          if (auto w = weak.lock()) {
            w->settle(BlockingWait::Outcome::Pending, asio::error::operation_aborted);
            w->stop_timer(w);
          }
        });
        {
          MutexLock lock(wait->mutex);
          wait->completion = Completion(std::move(handler));
        }
        if (timed) {
          asio::dispatch(wait->strand, [wait, limit] {
            wait->timer.emplace(wait->strand);
            wait->timer->expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(limit));
            wait->timer->async_wait([wait](std::error_code ec) {
              if (!ec) wait->settle(BlockingWait::Outcome::TimedOut);
            });
          });
        }
        // The pool runs the job and drops it before `done` runs: its captures go before the waiter
        // hears of it. What the job threw (a defect) is the waiter's to rethrow.
        post_blocking(std::move(job), [wait](std::exception_ptr failure) {
          {
            MutexLock lock(wait->mutex);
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
    MutexLock lock(wait->mutex);
    finished = wait->result == BlockingWait::Outcome::Finished;
    // Taken, not copied: the waiter alone holds the exception from now on, so the wait's last
    // reference (dropped on whichever thread) never frees the exception the waiter rethrows.
    if (finished) failure = std::exchange(wait->failure, nullptr);
  }
  if (failure) std::rethrow_exception(failure);
  co_return finished;
}

}  // namespace sorvane::runtime
