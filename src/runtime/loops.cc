// The runtime of one process: its loops, each driven by one thread of its own, the placements
// that name them, the tasks and timers that run on them, and the fork generation that tells a
// forked child to make a runtime of its own.
#include "runtime/internal.h"

#include <cxxabi.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "log/log.h"
#include "runtime/descriptor_budget.h"

namespace sorvane::runtime {

// ---- jobs and their completions ----

void report_unheard(std::string_view where, const std::exception_ptr& failure) noexcept {
  try {
    std::string text = "unknown exception";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
    }
    SORVANE_LOG_ERROR(log::kRuntime, "a failure on a runtime thread had no one to hear it",
                      {{"where", where}, {"error", text}});
  } catch (...) {
    // Reporting itself failed (no memory for the event): nothing is left to tell.
  }
}

void finish(Done done, std::exception_ptr failure, std::string_view where) {
  try {
    if (done) {
      done(std::move(failure));
    } else if (failure) {
      report_unheard(where, failure);
    }
  } catch (const abi::__forced_unwind&) {
    throw;  // the thread is being ended: let it unwind
  } catch (...) {
    report_unheard(where, std::current_exception());
  }
}

void run_job(UniqueFunction<void()> job, Done done, std::string_view where) {
  std::exception_ptr failure;
  try {
    job();
  } catch (const abi::__forced_unwind&) {
    throw;  // the thread is being ended (pthread_exit at interpreter shutdown): let it unwind
  } catch (...) {
    failure = std::current_exception();
  }
  job = nullptr;
  finish(std::move(done), std::move(failure), where);
}

// ---- a loop's reactor ----

int Loop::make_reactor() {
  if (reactor_made_.load(std::memory_order_acquire)) [[likely]]
    return 0;
  MutexLock lock(reactor_mutex_);
  if (reactor_made_.load(std::memory_order_relaxed)) return 0;
  try {
    // The context's first timer makes its reactor (and it stays for the context's life).
    asio::steady_timer first(context);
  } catch (const std::system_error& e) {
    return e.code().value() != 0 ? e.code().value() : EMFILE;
  }
  DescriptorBudget::process()->take_anyway(kReactorDescriptors);
  reactor_made_.store(true, std::memory_order_release);
  return 0;
}

// ---- the runtime of one process ----

std::size_t loops_for_cores(std::size_t cores) {
  if (cores < 8) return std::clamp<std::size_t>(cores, 2, 4);
  return std::min<std::size_t>(8, cores / 2 + 1);
}

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

std::size_t loop_count() {
  static const std::size_t count = loops_for_cores(usable_cores());
  return count;
}

thread_local Loop* t_loop = nullptr;  // the loop this thread runs, if it is a loop thread

std::atomic<std::uint64_t> g_fork_generation{0};

// Counts the forks from the moment the library is loaded: the child handler runs in the child
// alone, on the thread that called fork(), before fork() returns there.
const int g_fork_counter = ::pthread_atfork(nullptr, nullptr, [] {
  g_fork_generation.fetch_add(1, std::memory_order_relaxed);
});

// The runtime of one process (one fork generation): made on first need, never destroyed.
struct Runtime {
  explicit Runtime(std::uint64_t g) : generation(g) {
    for (std::size_t i = 0; i < loop_count(); ++i) loops.push_back(std::make_unique<Loop>(static_cast<std::uint32_t>(i)));
    // Each reactor now, so that no wait started later has to make one (a failure is tried again
    // when a loop is next needed: see Loop::make_reactor).
    for (auto& loop : loops) loop->make_reactor();
  }

  void start_threads() {
    for (auto& loop : loops) {
      std::thread([l = loop.get()] {
        pthread_setname_np(pthread_self(), "sorvane-loop");
        t_loop = l;
        for (;;) {
          try {
            l->context.run();
            return;
          } catch (const abi::__forced_unwind&) {
            throw;
          } catch (...) {
            // A handler threw that carried no completion of its own (the work the runtime starts
            // hands its failures to theirs); the loop keeps serving the others.
            report_unheard("runtime loop", std::current_exception());
          }
        }
      }).detach();
    }
  }

  const std::uint64_t generation;
  std::vector<std::unique_ptr<Loop>> loops;
  BlockingPool blocking;
};

std::atomic<Runtime*> g_runtime{nullptr};

// Made on first need in each process and never destroyed: it lives until the process ends, so no
// thread ever sees it torn down under its feet during interpreter shutdown. In a forked child the
// parent's runtime is left untouched (its threads do not exist there; its loops' descriptors are
// shared with the parent, whose loops they would disturb) and a new one is made.
Runtime& renew(Runtime* seen, std::uint64_t generation) {
  auto* fresh = new Runtime(generation);
  while (!g_runtime.compare_exchange_weak(seen, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
    if (seen && seen->generation == generation) {  // another thread of this process made it first
      delete fresh;  // its loops never ran
      return *seen;
    }
  }
  if (seen) keep_forever(std::shared_ptr<void>(seen, [](void*) {}));
  fresh->start_threads();
  return *fresh;
}

Runtime& instance() {
  const std::uint64_t generation = g_fork_generation.load(std::memory_order_relaxed);
  Runtime* current = g_runtime.load(std::memory_order_acquire);
  if (current && current->generation == generation) [[likely]]
    return *current;
  return renew(current, generation);
}

std::atomic<std::uint32_t> g_next_loop{0};

// What keep_forever keeps: a list only ever added to.
struct Kept {
  std::shared_ptr<void> state;
  Kept* next;
};
std::atomic<Kept*> g_kept{nullptr};

}  // namespace

Loop& loop_at(Placement p) {
  Runtime& r = instance();
  return *r.loops[p.loop % r.loops.size()];
}

BlockingPool& blocking_pool() { return instance().blocking; }

std::uint64_t fork_generation() { return g_fork_generation.load(std::memory_order_relaxed); }

void keep_forever(std::shared_ptr<void> state) {
  auto* kept = new Kept{std::move(state), g_kept.load(std::memory_order_relaxed)};
  while (!g_kept.compare_exchange_weak(kept->next, kept, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

void start() { instance(); }

std::size_t worker_count() { return instance().loops.size(); }

Placement next_placement() {
  return Placement{static_cast<std::uint32_t>(g_next_loop.fetch_add(1, std::memory_order_relaxed) % loop_count())};
}

Placement loop_for_task() {
  Runtime& r = instance();
  const std::size_t n = r.loops.size();
  for (std::size_t i = 0; i < n; ++i)
    if (r.loops[i]->tasks.load(std::memory_order_relaxed) < kLightLoad) return Placement{static_cast<std::uint32_t>(i)};
  const std::size_t first = g_next_loop.fetch_add(1, std::memory_order_relaxed) % n;
  std::size_t best = first;
  std::int64_t fewest = r.loops[first]->tasks.load(std::memory_order_relaxed);
  for (std::size_t k = 1; k < n; ++k) {
    const std::size_t i = (first + k) % n;
    const std::int64_t tasks = r.loops[i]->tasks.load(std::memory_order_relaxed);
    if (tasks < fewest) {
      fewest = tasks;
      best = i;
    }
  }
  return Placement{static_cast<std::uint32_t>(best)};
}

Placement here() {
  if (std::optional<Placement> inline_loop = inline_placement()) return *inline_loop;
  if (t_loop) return Placement{t_loop->index};
  thread_local const Placement mine = next_placement();
  return mine;
}

bool on_worker_thread() { return t_loop != nullptr; }

int ready_to_wait(Placement loop) { return loop_at(loop).make_reactor(); }

int ready_to_wait(const asio::any_io_executor& ex) {
  asio::execution_context& context = asio::query(ex, asio::execution::context);
  for (auto& loop : instance().loops)
    if (&loop->context == &context) return loop->make_reactor();
  return 0;  // a context of someone else's: Asio makes what it needs there
}

asio::any_io_executor executor(Placement loop) { return loop_at(loop).context.get_executor(); }

asio::any_io_executor executor() {
  if (t_loop) return t_loop->context.get_executor();
  return executor(next_placement());
}

void run_after(Placement loop, std::chrono::nanoseconds delay, UniqueFunction<void()> job, Done done) {
  if (const int error = ready_to_wait(loop)) {
    job = nullptr;
    finish(std::move(done), std::make_exception_ptr(std::system_error(error, std::generic_category())), "runtime loop");
    return;
  }
  auto timer = std::make_shared<asio::steady_timer>(loop_at(loop).context);
  timer->expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(std::max(delay, std::chrono::nanoseconds(0))));
  timer->async_wait([timer, job = std::move(job), done = std::move(done)](std::error_code) mutable {
    run_job(std::move(job), std::move(done), "runtime loop");
  });
}

// ---- tasks on a loop ----

void TaskHandle::cancel() const {
  // A task of the process this one was forked from does not run here: nothing to cancel, and its
  // loop is not to be touched.
  if (!state_ || state_->generation != fork_generation()) return;
  asio::post(state_->ex, [state = state_] { state->signal->emit(asio::cancellation_type::all); });
}

TaskHandle spawn(Placement loop, asio::awaitable<void> work, UniqueFunction<void(std::exception_ptr)> done) {
  Loop& runs_on = loop_at(loop);
  auto state = std::make_shared<TaskHandle::State>(runs_on.context.get_executor());
  auto slot = state->signal->slot();
  runs_on.tasks.fetch_add(1, std::memory_order_relaxed);
  asio::co_spawn(state->ex, std::move(work),
                 asio::bind_cancellation_slot(slot, [state, &runs_on, done = std::move(done)](std::exception_ptr e) mutable {
                   runs_on.tasks.fetch_sub(1, std::memory_order_relaxed);
                   // `state` keeps the signal alive for as long as the task may use it.
                   finish(std::move(done), std::move(e), "spawned task");
                 }));
  return TaskHandle(std::move(state));
}

TaskHandle spawn(asio::awaitable<void> work, UniqueFunction<void(std::exception_ptr)> done) {
  return spawn(next_placement(), std::move(work), std::move(done));
}

asio::awaitable<void> sleep_for(std::chrono::nanoseconds duration) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  if (const int error = ready_to_wait(ex)) throw std::system_error(error, std::generic_category());
  asio::steady_timer timer(ex);
  timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(duration));
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace sorvane::runtime
