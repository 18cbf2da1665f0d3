#include "runtime/runtime.h"

#include <cxxabi.h>

#include <pthread.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/defect.h"
#include "runtime/async.h"

namespace sorvane::runtime {
namespace {

thread_local bool t_worker = false;

// Threads for blocking jobs: started when a job finds no idle thread, ended after a while
// without work. Deliveries to Python are short, so a few threads usually suffice.
class BlockingPool {
 public:
  void post(UniqueFunction<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    // Idle threads count as waiting until they wake, so queued jobs beyond them need new
    // threads. At the cap, a job waits for the next thread that frees up.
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

 private:
  static constexpr std::size_t kMaxThreads = 64;
  static constexpr auto kIdleLimit = std::chrono::seconds(10);

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      while (jobs_.empty()) {
        ++idle_;
        bool woken = cv_.wait_for(lock, kIdleLimit, [this] { return !jobs_.empty(); });
        --idle_;
        if (!woken) {
          --threads_;
          return;
        }
      }
      UniqueFunction<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (const abi::__forced_unwind&) {
        throw;  // the thread is being ended (pthread_exit at interpreter shutdown): let it unwind
      } catch (...) {
        // A job reports its own failures; nothing may escape and end the thread.
      }
      job = nullptr;  // run the job's destructors without the pool lock
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<UniqueFunction<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

struct Runtime {
  Runtime()
      : workers(std::max<std::size_t>(2, std::min<std::size_t>(4, std::thread::hardware_concurrency()))),
        context(static_cast<int>(workers)),
        guard(asio::make_work_guard(context)) {
    for (std::size_t i = 0; i < workers; ++i) {
      std::thread([this] {
        pthread_setname_np(pthread_self(), "sorvane-worker");
        t_worker = true;
        for (;;) {
          try {
            context.run();
            return;
          } catch (...) {
            // A completion callback threw; the worker keeps serving the others.
          }
        }
      }).detach();
    }
  }

  std::size_t workers;
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  BlockingPool blocking;
};

// Built on first use and never destroyed: it lives until the process ends, so no thread
// ever sees it torn down under its feet during interpreter shutdown.
Runtime& instance() {
  static Runtime* runtime = new Runtime();
  return *runtime;
}

}  // namespace

void start() { instance(); }

std::size_t worker_count() { return instance().workers; }

void post_blocking(UniqueFunction<void()> job) { instance().blocking.post(std::move(job)); }

bool on_worker_thread() { return t_worker; }

asio::any_io_executor executor() { return instance().context.get_executor(); }

struct TaskHandle::State {
  explicit State(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal signal;  // touched only on the strand
};

void TaskHandle::cancel() const {
  if (!state_) return;
  asio::post(state_->strand, [state = state_] { state->signal.emit(asio::cancellation_type::all); });
}

TaskHandle spawn(asio::awaitable<void> work, UniqueFunction<void(std::exception_ptr)> done) {
  auto state = std::make_shared<TaskHandle::State>(asio::make_strand(instance().context));
  auto slot = state->signal.slot();
  asio::co_spawn(state->strand, std::move(work),
                 asio::bind_cancellation_slot(
                     slot, [state, done = std::move(done)](std::exception_ptr e) mutable {
                       // `state` keeps the signal alive for as long as the task may use it.
                       if (done) done(std::move(e));
                     }));
  return TaskHandle(std::move(state));
}

void block_on_void(asio::awaitable<void> work) {
  SORVANE_ASSERT(!t_worker,
                 "cannot block on the shared runtime from one of its own worker threads: a runtime "
                 "cannot be started from within a runtime");
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  std::exception_ptr failure;
  asio::co_spawn(asio::make_strand(instance().context), std::move(work), [&](std::exception_ptr e) {
    std::lock_guard lock(m);
    failure = std::move(e);
    finished = true;
    cv.notify_one();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return finished; });
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> sleep_for(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(duration));
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace sorvane::runtime
