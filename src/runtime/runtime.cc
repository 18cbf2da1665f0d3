#include "runtime/runtime.h"

#include <cxxabi.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/defect.h"
#include "log/log.h"
#include "runtime/async.h"
#include "runtime/local_wait.h"

namespace sorvane::runtime {
namespace {

constexpr const char* kNestedBlock =
    "cannot block on the shared runtime from one of its own worker threads: a runtime cannot be started from "
    "within a runtime";

// A failure that no completion can take: reported, never dropped.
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

// Hands the end of a job to its completion (null: it returned). What the completion throws, or a
// failure without one, is reported.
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

// Runs `job`, then its completion, with its captures gone in between.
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

// Threads for blocking jobs: started when a job finds no idle thread, ended after a while
// without work.
class BlockingPool {
 public:
  void post(UniqueFunction<void()> job, Done done) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(Job{std::move(job), std::move(done)});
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

  struct Job {
    UniqueFunction<void()> work;
    Done done;
  };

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
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      run_job(std::move(job.work), std::move(job.done), "blocking pool");  // without the pool lock
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

std::size_t loop_count() {
  static const std::size_t count =
      std::max<std::size_t>(2, std::min<std::size_t>(4, std::thread::hardware_concurrency()));
  return count;
}

// One event loop: an I/O context (with the concurrency hint of a single thread, so finished
// operations are queued for that thread without waking anyone) and the thread that runs it.
struct Loop {
  explicit Loop(std::uint32_t i) : index(i) {}
  std::uint32_t index;
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(context)};
};

thread_local Loop* t_loop = nullptr;  // the loop this thread runs, if it is a loop thread

std::atomic<std::uint64_t> g_fork_generation{0};

// Counts the forks from the moment the library is loaded: the child handler runs in the child
// alone, on the thread that called fork(), before fork() returns there.
const int g_fork_counter = ::pthread_atfork(nullptr, nullptr, [] {
  g_fork_generation.fetch_add(1, std::memory_order_relaxed);
});

// The runtime of one process (one fork generation).
struct Runtime {
  explicit Runtime(std::uint64_t g) : generation(g) {
    for (std::size_t i = 0; i < loop_count(); ++i) loops.push_back(std::make_unique<Loop>(static_cast<std::uint32_t>(i)));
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

Loop& loop_at(Placement p) {
  Runtime& r = instance();
  return *r.loops[p.loop % r.loops.size()];
}

std::atomic<std::uint32_t> g_next_loop{0};

// What keep_forever keeps: a list only ever added to.
struct Kept {
  std::shared_ptr<void> state;
  Kept* next;
};
std::atomic<Kept*> g_kept{nullptr};

}  // namespace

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

void post_blocking(UniqueFunction<void()> job, Done done) { instance().blocking.post(std::move(job), std::move(done)); }

bool on_worker_thread() { return t_loop != nullptr; }

asio::any_io_executor executor(Placement loop) { return loop_at(loop).context.get_executor(); }

asio::any_io_executor executor() {
  if (t_loop) return t_loop->context.get_executor();
  return executor(next_placement());
}

void run_after(Placement loop, std::chrono::nanoseconds delay, UniqueFunction<void()> job, Done done) {
  auto timer = std::make_shared<asio::steady_timer>(loop_at(loop).context);
  timer->expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(std::max(delay, std::chrono::nanoseconds(0))));
  timer->async_wait([timer, job = std::move(job), done = std::move(done)](std::error_code) mutable {
    run_job(std::move(job), std::move(done), "runtime loop");
  });
}

// ---- tasks on a loop ----

struct TaskHandle::State {
  explicit State(asio::any_io_executor e) : ex(std::move(e)) {}
  State(asio::any_io_executor e, asio::cancellation_signal* s, std::shared_ptr<void> owner)
      : ex(std::move(e)), signal(s), keep(std::move(owner)) {}
  const std::uint64_t generation = fork_generation();  // the process whose loop runs the task
  asio::any_io_executor ex;                // where the task runs
  asio::cancellation_signal own;           // the signal of a spawned task
  asio::cancellation_signal* signal = &own;  // emitted only on `ex`
  std::shared_ptr<void> keep;              // the owner of `*signal`, when it is not `own`
};

void TaskHandle::cancel() const {
  // A task of the process this one was forked from does not run here: nothing to cancel, and its
  // loop is not to be touched.
  if (!state_ || state_->generation != fork_generation()) return;
  asio::post(state_->ex, [state = state_] { state->signal->emit(asio::cancellation_type::all); });
}

TaskHandle spawn(Placement loop, asio::awaitable<void> work, UniqueFunction<void(std::exception_ptr)> done) {
  auto state = std::make_shared<TaskHandle::State>(executor(loop));
  auto slot = state->signal->slot();
  asio::co_spawn(state->ex, std::move(work),
                 asio::bind_cancellation_slot(slot, [state, done = std::move(done)](std::exception_ptr e) mutable {
                   // `state` keeps the signal alive for as long as the task may use it.
                   finish(std::move(done), std::move(e), "spawned task");
                 }));
  return TaskHandle(std::move(state));
}

TaskHandle spawn(asio::awaitable<void> work, UniqueFunction<void(std::exception_ptr)> done) {
  return spawn(next_placement(), std::move(work), std::move(done));
}

asio::awaitable<void> sleep_for(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(duration));
  co_await timer.async_wait(asio::use_awaitable);
}

// ---- work on the calling thread ----

void Waker::wake() const {
  if (context_) context_->wake();
}

namespace {

// The thread's wake-up descriptor, shared by every inline run of the thread; it outlives the thread
// for as long as a late waker still holds it, so a late write never reaches a reused number. A
// forked child makes its own: the inherited one is the parent's too (a wake-up written by one
// process could be read, and so lost, by the other).
struct WakeFd {
  WakeFd() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    SORVANE_ASSERT(fd >= 0, "the thread gets a wake-up descriptor");
  }
  ~WakeFd() { ::close(fd); }
  void signal() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  }
  void drain() const {
    std::uint64_t value;
    [[maybe_unused]] ssize_t n = ::read(fd, &value, sizeof value);
  }
  int fd;
  const std::uint64_t generation = fork_generation();
};

std::shared_ptr<WakeFd> thread_wake_fd() {
  thread_local std::shared_ptr<WakeFd> fd;
  if (!fd || fd->generation != fork_generation()) [[unlikely]]
    fd = std::make_shared<WakeFd>();
  return fd;
}

}  // namespace

namespace detail {

// The state of one inline run. While the owner thread runs it, its work's handlers queue here and
// run on that thread; once it is handed over (or has ended), everything that still arrives goes
// to the loop.
struct InlineState final : InlineContext, std::enable_shared_from_this<InlineState> {
  InlineState(Placement p) : loop(p), context(&loop_at(p).context), wake_fd(thread_wake_fd()) {}

  // InlineContext
  LocalSource& source(const void* key, UniqueFunction<std::shared_ptr<LocalSource>()> make) override {
    for (auto& [k, s] : sources)
      if (k == key) return *s;
    sources.emplace_back(key, make());
    return *sources.back().second;
  }
  Waker waker() override { return Waker(shared_from_this()); }
  void wake() override {
    bool write = false;
    {
      std::lock_guard lock(mutex);
      if (!inline_mode) return;
      if (sleeping) {
        write = !wake_sent;
        wake_sent = true;
      } else {
        wake_requested = true;
      }
    }
    if (write) wake_fd->signal();
  }

  // From the work's executor, on any thread.
  void push(UniqueFunction<void()> f) {
    if (t_current == this) {
      local.push_back(std::move(f));
      return;
    }
    bool write = false;
    {
      std::lock_guard lock(mutex);
      if (inline_mode) {
        remote.push_back(std::move(f));
        if (sleeping && !wake_sent) write = wake_sent = true;
      }
    }
    if (write) {
      wake_fd->signal();
    } else if (f) {
      asio::post(context->get_executor(), std::move(f));
    }
  }

  // Owner thread: runs what is queued until nothing is.
  void run_until_idle() {
    Running running(this);
    for (;;) {
      while (!local.empty()) {
        UniqueFunction<void()> f = std::move(local.front());
        local.pop_front();
        f();
      }
      std::lock_guard lock(mutex);
      if (remote.empty()) break;
      for (auto& f : remote) local.push_back(std::move(f));
      remote.clear();
    }
  }

  // Owner thread: sleeps until a handler arrives, a watched descriptor is ready, or `timeout_ms`
  // passes (never, for -1). True when a signal woke the thread.
  bool sleep(int timeout_ms) {
    fds.clear();
    fds.push_back(pollfd{wake_fd->fd, POLLIN, 0});
    counts.clear();
    for (auto& [key, s] : sources) {
      const std::size_t before = fds.size();
      s->collect(fds);
      counts.push_back(fds.size() - before);
    }
    {
      std::lock_guard lock(mutex);
      if (!remote.empty() || std::exchange(wake_requested, false)) return false;
      sleeping = true;
      wake_sent = false;
    }
    const int n = ::poll(fds.data(), fds.size(), timeout_ms);
    const bool signalled = n < 0 && errno == EINTR;
    {
      std::lock_guard lock(mutex);
      sleeping = false;
    }
    if (n <= 0) return signalled;  // nothing is ready: the results are not to be read
    if (fds[0].revents) wake_fd->drain();
    Running running(this);
    std::size_t at = 1;
    for (std::size_t i = 0; i < counts.size(); ++i) {
      if (counts[i]) sources[i].second->dispatch(fds.data() + at, counts[i]);
      at += counts[i];
    }
    return false;
  }

  // Owner thread: from now on the loop gets everything; the sources give back their descriptors.
  void retire(UniqueFunction<void(std::exception_ptr)> done_on_loop) {
    for (auto& [key, s] : sources) s->release();
    sources.clear();
    std::vector<UniqueFunction<void()>> moved;
    {
      std::lock_guard lock(mutex);
      inline_mode = false;
      done = std::move(done_on_loop);
      moved.swap(remote);
    }
    auto ex = context->get_executor();
    for (auto& f : local) asio::post(ex, std::move(f));
    local.clear();
    for (auto& f : moved) asio::post(ex, std::move(f));
  }

  // The work ended (on the owner thread, or on the loop after a hand-over).
  void on_end(std::exception_ptr e) {
    UniqueFunction<void(std::exception_ptr)> callback;
    {
      std::lock_guard lock(mutex);
      finished = true;
      callback = std::move(done);
      // Handed over: the callback gets the exception; else the owner takes it (take_failure).
      if (!callback) failure = std::move(e);
    }
    if (callback) callback(std::move(e));
  }

  static thread_local InlineState* t_current;

  // Marks the owner thread as running this state's handlers for a scope, however it is left (a
  // handler that throws leaves it with the exception, which reaches the waiting caller).
  struct Running {
    explicit Running(InlineState* s) : outer(std::exchange(t_current, s)) {}
    ~Running() { t_current = outer; }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    InlineState* outer;
  };

  Placement loop;
  asio::io_context* context;
  std::shared_ptr<WakeFd> wake_fd;
  asio::cancellation_signal signal;  // touched only by the work's handlers

  // Owner thread only.
  std::deque<UniqueFunction<void()>> local;
  std::vector<std::pair<const void*, std::shared_ptr<LocalSource>>> sources;
  std::vector<pollfd> fds;
  std::vector<std::size_t> counts;

  mutable std::mutex mutex;  // guards what follows
  std::vector<UniqueFunction<void()>> remote;
  bool inline_mode = true;
  bool sleeping = false;
  bool wake_sent = false;
  bool wake_requested = false;
  bool finished = false;
  std::exception_ptr failure;
  UniqueFunction<void(std::exception_ptr)> done;
};

thread_local InlineState* InlineState::t_current = nullptr;

}  // namespace detail

InlineContext* InlineContext::current() { return detail::InlineState::t_current; }

Placement here() {
  if (detail::InlineState* inline_work = detail::InlineState::t_current) return inline_work->loop;
  if (t_loop) return Placement{t_loop->index};
  thread_local const Placement mine = next_placement();
  return mine;
}

namespace {

// The executor of inline work: handlers queue on the owner thread while it runs the work, and go
// to the loop afterwards. I/O objects and timers the work creates belong to the loop's context.
class InlineExecutor {
 public:
  explicit InlineExecutor(std::shared_ptr<detail::InlineState> state) : state_(std::move(state)) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept { return *state_->context; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  InlineExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

  template <class F>
  void execute(F&& f) const {
    state_->push(UniqueFunction<void()>(std::forward<F>(f)));
  }

  friend bool operator==(const InlineExecutor& a, const InlineExecutor& b) noexcept { return a.state_ == b.state_; }
  friend bool operator!=(const InlineExecutor& a, const InlineExecutor& b) noexcept { return a.state_ != b.state_; }

 private:
  std::shared_ptr<detail::InlineState> state_;
};

static_assert(asio::execution::is_executor<InlineExecutor>::value);

}  // namespace

namespace detail {

InlineWork::InlineWork(asio::awaitable<void> work, Placement loop) {
  SORVANE_ASSERT(t_loop == nullptr && InlineState::t_current == nullptr, kNestedBlock);
  state_ = std::make_shared<InlineState>(loop);
  asio::co_spawn(InlineExecutor(state_), std::move(work),
                 asio::bind_cancellation_slot(state_->signal.slot(),
                                              [state = state_](std::exception_ptr e) { state->on_end(std::move(e)); }));
  state_->run_until_idle();
}

InlineWork::~InlineWork() {
  // Work that was neither finished here nor handed over goes on without an owner. Work that
  // finished without a retirement (it ended while it first ran, before any sleep) still gives its
  // sources back: a wait it began and gave up may have left a descriptor watched by this thread
  // alone, which no loop would then watch for the rest of that descriptor's transfer.
  if (!state_) return;
  bool retired;
  {
    std::lock_guard lock(state_->mutex);
    retired = !state_->inline_mode;
  }
  if (!retired) state_->retire(nullptr);
}

bool InlineWork::finished() const {
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

std::exception_ptr InlineWork::take_failure() {
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->failure, nullptr);
}

void InlineWork::run_to_end() {
  while (!finished()) {
    state_->sleep(-1);
    state_->run_until_idle();
  }
  state_->retire(nullptr);
}

bool InlineWork::run_to_end(Interrupt& interrupt) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point next_ask = Clock::now() + interrupt.every;
  while (!finished()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_ask - Clock::now()).count();
    const bool signalled = state_->sleep(static_cast<int>(std::clamp<decltype(left)>(left, 0, 60'000)));
    const Clock::time_point now = Clock::now();
    if (signalled || now >= next_ask) {
      if (interrupt.requested()) {
        hand_over(nullptr).cancel();
        return false;
      }
      next_ask = now + interrupt.every;
    }
    state_->run_until_idle();
  }
  state_->retire(nullptr);
  return true;
}

TaskHandle InlineWork::hand_over(UniqueFunction<void(std::exception_ptr)> done) {
  state_->retire(std::move(done));
  // Cancelling emits the work's own signal on the work's executor (the loop, from now on).
  return TaskHandle(std::make_shared<TaskHandle::State>(InlineExecutor(state_), &state_->signal, state_));
}

}  // namespace detail

}  // namespace sorvane::runtime
