#include "runtime/async_mutex.h"

#include <algorithm>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include "base/defect.h"
#include "runtime/async.h"
#include "runtime/completion.h"
#include "runtime/local_wait.h"

namespace sorvane::runtime {

struct AsyncMutex::Waiter {
  Completion completion;
};

namespace {

// A state of an earlier process is never touched again, nor destroyed: its lock may be held by a
// thread that does not exist here, and its waiters are coroutines of that process.
void keep_stale(AsyncMutex::State* state) {
  keep_forever(std::shared_ptr<void>(state, [](void*) {}));
}

}  // namespace

struct AsyncMutexAccess {
  using State = AsyncMutex::State;

  static Completion take_if_queued(State& s, const std::shared_ptr<AsyncMutex::Waiter>& w) {
    MutexLock lock(s.mutex);
    auto it = std::find(s.waiters.begin(), s.waiters.end(), w);
    if (it == s.waiters.end()) return {};  // already granted: the guard will release it
    s.waiters.erase(it);
    return std::move(w->completion);
  }

  static asio::awaitable<AsyncMutex::Guard> lock(AsyncMutex& m) {
    if (auto guard = m.try_lock()) co_return guard;
    State& s = m.state();
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
        [&s](auto handler) {
          auto waiter = std::make_shared<AsyncMutex::Waiter>();
          on_cancel(handler, [&s, weak = std::weak_ptr(waiter)](asio::cancellation_type) {
            if (auto w = weak.lock()) {
              if (Completion c = take_if_queued(s, w)) c.post(asio::error::operation_aborted);
            }
          });
          MutexLock lock(s.mutex);
          if (!s.locked) {
            // Released between the fast path and here: take it at once.
            s.locked = true;
            lock.unlock();
            Completion(std::move(handler)).post({});
            return;
          }
          waiter->completion = Completion(std::move(handler));
          s.waiters.push_back(std::move(waiter));
        },
        asio::use_awaitable);
    // Granted: ownership was handed over by the previous holder.
    co_return AsyncMutex::Guard(&s);
  }
};

AsyncMutex::~AsyncMutex() {
  State* s = current_.load(std::memory_order_acquire);
  if (s != &initial_) {
    if (s->generation == fork_generation()) {
      delete s;
    } else {
      keep_stale(s);
    }
  }
  if (initial_.generation != fork_generation() && !initial_.waiters.empty()) {
    // The waiters of the process that made the mutex: their handlers belong to that process's loops.
    auto waiters = std::make_shared<std::deque<std::shared_ptr<Waiter>>>(std::move(initial_.waiters));
    keep_forever(std::move(waiters));
  }
}

AsyncMutex::State& AsyncMutex::state() {
  State* s = current_.load(std::memory_order_acquire);
  const std::uint64_t generation = fork_generation();
  if (s->generation == generation) [[likely]]
    return *s;
  // Forked since the mutex was last used here: this process starts from a free mutex.
  auto* fresh = new State(generation);
  while (!current_.compare_exchange_weak(s, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
    if (s->generation == generation) {  // another thread of this process made it first
      delete fresh;
      return *s;
    }
  }
  if (s != &initial_) keep_stale(s);
  return *fresh;
}

AsyncMutexGuard::AsyncMutexGuard(State* state) : state_(state) {
  if (InlineContext* work = InlineContext::current()) {
    counted_in_ = work->held_mutexes();
    counted_in_->fetch_add(1, std::memory_order_relaxed);
  }
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  State& s = state();
  MutexLock lock(s.mutex);
  if (s.locked || !s.waiters.empty()) return Guard();
  s.locked = true;
  return Guard(&s);
}

void AsyncMutex::release(State* s) {
  // A hold taken before a fork is void in the child (the child's mutex is another state).
  if (s->generation != fork_generation()) return;
  Completion next;
  {
    MutexLock lock(s->mutex);
    SORVANE_ASSERT(s->locked, "an async mutex is released only by its holder");
    if (s->waiters.empty()) {
      s->locked = false;
      return;
    }
    // Hand the mutex straight to the longest waiter: it stays locked meanwhile, so a
    // newcomer cannot overtake the queue.
    next = std::move(s->waiters.front()->completion);
    s->waiters.pop_front();
  }
  next.post({});
}

asio::awaitable<AsyncMutex::Guard> lock(AsyncMutex& mutex) { return AsyncMutexAccess::lock(mutex); }

}  // namespace sorvane::runtime
