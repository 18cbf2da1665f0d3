// Work on the calling thread (InlineRun and block_on of runtime/async.h): the work's handlers run
// on the thread that started it while that thread runs it, and the thread sleeps in poll() on its
// own wake-up descriptor while the work waits, watching the descriptors that lower layers lend it
// (runtime/local_wait.h). A thread that gets no wake-up descriptor (the process's descriptor budget
// keeps the rest for connections) sleeps on a condition variable and watches nothing itself.
// Handing the work over moves everything that still arrives to its loop.
#include "runtime/internal.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/defect.h"
#include "runtime/descriptor_budget.h"
#include "runtime/local_wait.h"
#include "runtime/wake_fd.h"

namespace sorvane::runtime {
namespace {

constexpr const char* kNestedBlock =
    "cannot block on the shared runtime from one of its own worker threads: a runtime cannot be started from "
    "within a runtime";

// The thread's wake-up descriptor, shared by every inline run of the thread and made on first need;
// it outlives the thread for as long as a late waker still holds it. Null when the budget spares
// none now (the next inline run asks again) or the process has none left. A forked child makes its
// own: the inherited one is the parent's too (a wake-up written by one process could be read, and
// so lost, by the other), and the child closed its copy when it forked.
std::shared_ptr<WakeFd> thread_wake_fd() {
  thread_local std::shared_ptr<WakeFd> fd;
  if (fd && fd->made_here()) [[likely]]
    return fd;
  fd.reset();
  const std::shared_ptr<DescriptorBudget>& budget = DescriptorBudget::process();
  if (!budget->try_take_spare()) return nullptr;
  const int made = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (made < 0) {
    budget->give_back();
    return nullptr;
  }
  fd = std::make_shared<WakeFd>(made, budget, WakeFd::InForkedChild::kClosed);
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
  LocalSource* source(const void* key, UniqueFunction<std::shared_ptr<LocalSource>()> make) override {
    if (!wake_fd) return nullptr;  // nothing is polled here: the loop watches the work's descriptors
    for (auto& [k, s] : sources)
      if (k == key) return s.get();
    sources.emplace_back(key, make());
    return sources.back().second.get();
  }
  Waker waker() override { return Waker(shared_from_this()); }
  std::shared_ptr<std::atomic<int>> held_mutexes() override {
    return std::shared_ptr<std::atomic<int>>(shared_from_this(), &mutexes_held);
  }
  void wake() override {
    bool rouse = false;
    {
      MutexLock lock(mutex);
      if (!inline_mode) return;
      if (sleeping) {
        rouse = !wake_sent;
        wake_sent = true;
      } else {
        wake_requested = true;
      }
    }
    if (rouse) rouse_sleeper();
  }

  // Wakes the owner from its sleep (once wake_sent was set for it).
  void rouse_sleeper() {
    if (rouse) {
      rouse();
    } else if (wake_fd) {
      wake_fd->signal();
    } else {
      MutexLock lock(mutex);  // so the notification cannot fall between the sleeper's check and its wait
      roused.notify_one();
    }
  }

  // From the work's executor, on any thread.
  void push(UniqueFunction<void()> f) {
    if (t_current == this) {
      local.push_back(std::move(f));
      return;
    }
    bool rouse = false;
    {
      MutexLock lock(mutex);
      if (inline_mode) {
        remote.push_back(std::move(f));
        if (sleeping && !wake_sent) rouse = wake_sent = true;
      }
    }
    if (rouse) {
      rouse_sleeper();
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
      MutexLock lock(mutex);
      if (remote.empty()) break;
      for (auto& f : remote) local.push_back(std::move(f));
      remote.clear();
    }
  }

  // Owner thread: sleeps until a handler arrives, a watched descriptor is ready, or `timeout_ms`
  // passes (never, for -1). True when a signal woke the thread.
  bool sleep(int timeout_ms) {
    if (!wake_fd) return sleep_on_condition(timeout_ms);
    fds.clear();
    fds.push_back(pollfd{wake_fd->fd(), POLLIN, 0});
    if (!collect_and_doze()) return false;
    const int n = ::poll(fds.data(), fds.size(), timeout_ms);
    const bool signalled = n < 0 && errno == EINTR;
    {
      MutexLock lock(mutex);
      sleeping = false;
    }
    if (n <= 0) return signalled;  // nothing is ready: the results are not to be read
    if (fds[0].revents) wake_fd->drain();
    dispatch_from(1);
    return false;
  }

  // Owner thread: appends the sources' descriptors to `fds` and marks the owner asleep, so that
  // what arrives from now on wakes it; false (and not asleep) when something has arrived already.
  bool collect_and_doze() {
    counts.clear();
    for (auto& [key, s] : sources) {
      const std::size_t before = fds.size();
      s->collect(fds);
      counts.push_back(fds.size() - before);
    }
    MutexLock lock(mutex);
    if (!remote.empty() || std::exchange(wake_requested, false)) return false;
    sleeping = true;
    wake_sent = false;
    return true;
  }

  // Owner thread: hands the sources the results of their descriptors, `fds` from `at` on.
  void dispatch_from(std::size_t at) {
    Running running(this);
    for (std::size_t i = 0; i < counts.size(); ++i) {
      if (counts[i]) sources[i].second->dispatch(fds.data() + at, counts[i]);
      at += counts[i];
    }
  }

  // ---- driven by the owner's own event loop (InlineRun::drive) ----

  const std::vector<pollfd>* watch() {
    fds.clear();
    return collect_and_doze() ? &fds : nullptr;
  }

  void step(int fd, short revents) {
    {
      MutexLock lock(mutex);
      sleeping = false;
    }
    if (fd >= 0) {
      bool any = false;
      for (pollfd& p : fds) {
        p.revents = p.fd == fd ? static_cast<short>(revents & (p.events | POLLERR | POLLHUP | POLLNVAL)) : 0;
        any = any || p.revents;
      }
      if (any) dispatch_from(0);
    }
    run_until_idle();
  }

  // Owner thread, without a wake-up descriptor: the same sleep on the condition variable (a signal
  // does not cut it short: the caller's interrupt is asked when it ends).
  bool sleep_on_condition(int timeout_ms) {
    MutexLock lock(mutex);
    if (!remote.empty() || std::exchange(wake_requested, false)) return false;
    sleeping = true;
    wake_sent = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!wake_sent) {
      if (timeout_ms < 0) {
        lock.wait(roused);
      } else if (lock.wait_until(roused, until) == std::cv_status::timeout) {
        break;
      }
    }
    sleeping = false;
    return false;
  }

  // Owner thread: from now on the loop gets everything; the sources give back their descriptors.
  void retire(UniqueFunction<void(std::exception_ptr)> done_on_loop) {
    for (auto& [key, s] : sources) s->release();
    sources.clear();
    std::vector<UniqueFunction<void()>> moved;
    {
      MutexLock lock(mutex);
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
      MutexLock lock(mutex);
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
  std::shared_ptr<WakeFd> wake_fd;  // null: the owner sleeps on `roused` instead
  UniqueFunction<void()> rouse;     // set: driven by the owner's event loop, which `rouse` calls on
  std::atomic<int> mutexes_held{0};  // InlineContext::held_mutexes
  std::condition_variable roused;
  asio::cancellation_signal signal;  // touched only by the work's handlers

  // Owner thread only.
  std::deque<UniqueFunction<void()>> local;
  std::vector<std::pair<const void*, std::shared_ptr<LocalSource>>> sources;
  std::vector<pollfd> fds;
  std::vector<std::size_t> counts;

  mutable Mutex mutex;
  std::vector<UniqueFunction<void()>> remote GUARDED_BY(mutex);
  bool inline_mode GUARDED_BY(mutex) = true;
  bool sleeping GUARDED_BY(mutex) = false;
  bool wake_sent GUARDED_BY(mutex) = false;
  bool wake_requested GUARDED_BY(mutex) = false;
  bool finished GUARDED_BY(mutex) = false;
  std::exception_ptr failure GUARDED_BY(mutex);
  UniqueFunction<void(std::exception_ptr)> done GUARDED_BY(mutex);
};

thread_local InlineState* InlineState::t_current = nullptr;

}  // namespace detail

InlineContext* InlineContext::current() { return detail::InlineState::t_current; }

void Waker::wake() const {
  if (context_) context_->wake();
}

std::optional<Placement> inline_placement() {
  if (detail::InlineState* inline_work = detail::InlineState::t_current) return inline_work->loop;
  return std::nullopt;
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
  SORVANE_ASSERT(!on_worker_thread() && InlineState::t_current == nullptr, kNestedBlock);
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
    MutexLock lock(state_->mutex);
    retired = !state_->inline_mode;
  }
  if (!retired) state_->retire(nullptr);
}

bool InlineWork::finished() const {
  MutexLock lock(state_->mutex);
  return state_->finished;
}

std::exception_ptr InlineWork::take_failure() {
  MutexLock lock(state_->mutex);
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

void InlineWork::drive(UniqueFunction<void()> rouse) {
  // Set before the owner first dozes, under the lock that publishes `sleeping` to the wakers.
  MutexLock lock(state_->mutex);
  state_->rouse = std::move(rouse);
}

const std::vector<pollfd>* InlineWork::watch() { return state_->watch(); }

bool InlineWork::holds_mutexes() const { return state_->mutexes_held.load(std::memory_order_relaxed) > 0; }

void InlineWork::step(int fd, short revents) { state_->step(fd, revents); }

TaskHandle InlineWork::hand_over(UniqueFunction<void(std::exception_ptr)> done) {
  state_->retire(std::move(done));
  // Cancelling emits the work's own signal on the work's executor (the loop, from now on).
  return TaskHandle(std::make_shared<TaskHandle::State>(InlineExecutor(state_), &state_->signal, state_));
}

}  // namespace detail


}  // namespace sorvane::runtime
