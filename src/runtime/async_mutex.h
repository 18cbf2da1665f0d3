// An asynchronous mutex that grants waiters in the order in which they asked.
//
// Holding it across waits is the point: a stream step keeps it while it waits for
// upstream data, and steps queued behind it are served first come, first served.
// Locking is a coroutine operation (runtime::lock, declared in runtime/async.h); this header
// stays free of Asio so that types holding a mutex can be declared anywhere.
//
// After a fork the child starts from a free mutex: a holder or waiter of the process it was
// forked from is a coroutine that never runs in the child, so its hold and its place in the queue
// are void there (left as they are, never touched).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "base/defect.h"
#include "base/mutex.h"
#include "runtime/runtime.h"

namespace sorvane::runtime {

class AsyncMutexGuard;

// Named by the lock annotations like a Mutex; as it is taken by a co_await that the lock checks
// cannot follow, the holder says so with assert_held(guard).
class CAPABILITY("mutex") AsyncMutex {
 public:
  struct Waiter;  // a queued lock request (defined with the coroutine side)

  // The mutex as one process sees it.
  struct State {
    explicit State(std::uint64_t g) : generation(g) {}
    const std::uint64_t generation;  // fork_generation() of the process it belongs to
    Mutex mutex;
    bool locked GUARDED_BY(mutex) = false;
    std::deque<std::shared_ptr<Waiter>> waiters GUARDED_BY(mutex);
  };

  // Ownership of the mutex (defined below).
  using Guard = AsyncMutexGuard;

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  // Takes the mutex when it is free and nobody waits; never waits itself.
  Guard try_lock();

  // Tells the lock checks that `guard`, just taken from this mutex, holds it for the rest of the
  // scope.
  void assert_held(const Guard& guard) const ASSERT_CAPABILITY(this);

 private:
  friend class AsyncMutexGuard;
  friend struct AsyncMutexAccess;
  friend struct AsyncMutexTestPeer;  // the tests' view of the queue
  // This process's state: made afresh on first use after a fork.
  State& state();
  static void release(State* state);

  State initial_{fork_generation()};  // the state of the process that made the mutex
  std::atomic<State*> current_{&initial_};
};

// Ownership of an AsyncMutex; releasing it (destruction or reset) hands it to the
// longest-waiting coroutine, if any.
class AsyncMutexGuard {
 public:
  AsyncMutexGuard() = default;
  AsyncMutexGuard(AsyncMutexGuard&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)), counted_in_(std::move(other.counted_in_)) {}
  AsyncMutexGuard& operator=(AsyncMutexGuard&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::exchange(other.state_, nullptr);
      counted_in_ = std::move(other.counted_in_);
    }
    return *this;
  }
  AsyncMutexGuard(const AsyncMutexGuard&) = delete;
  AsyncMutexGuard& operator=(const AsyncMutexGuard&) = delete;
  ~AsyncMutexGuard() { reset(); }

  explicit operator bool() const { return state_ != nullptr; }
  void reset() {
    if (state_) AsyncMutex::release(std::exchange(state_, nullptr));
    if (counted_in_) std::exchange(counted_in_, nullptr)->fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  using State = AsyncMutex::State;
  friend class AsyncMutex;
  friend struct AsyncMutexAccess;
  // Taken by inline work (runtime/local_wait.h): counted among the mutexes it holds.
  explicit AsyncMutexGuard(State* state);
  State* state_ = nullptr;
  std::shared_ptr<std::atomic<int>> counted_in_;  // the count of the inline work that took it, if any
};

inline void AsyncMutex::assert_held(const Guard& guard) const {
  SORVANE_ASSERT(static_cast<bool>(guard), "an async mutex is held by the guard taken from it");
}

}  // namespace sorvane::runtime
