// An asynchronous mutex that grants waiters in the order in which they asked.
//
// Holding it across waits is the point: a stream step keeps it while it waits for
// upstream data, and steps queued behind it are served first come, first served.
// Locking is a coroutine operation (runtime::lock in runtime/async.h); this header
// stays free of Asio so that types holding a mutex can be declared anywhere.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace sorvane::runtime {

class AsyncMutex {
 public:
  // Ownership of the mutex; releasing it (destruction or reset) hands it to the
  // longest-waiting coroutine, if any.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(other.mutex_) { other.mutex_ = nullptr; }
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        reset();
        mutex_ = other.mutex_;
        other.mutex_ = nullptr;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { reset(); }

    explicit operator bool() const { return mutex_ != nullptr; }
    void reset() {
      if (mutex_) std::exchange(mutex_, nullptr)->unlock();
    }

   private:
    friend class AsyncMutex;
    friend struct AsyncMutexAccess;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
  };

  struct Waiter;  // a queued lock request (defined with the coroutine side)

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  // Takes the mutex when it is free and nobody waits; never waits itself.
  Guard try_lock();

  // Number of coroutines queued for the mutex.
  std::size_t waiting() const;

 private:
  friend struct AsyncMutexAccess;
  void unlock();

  mutable std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace sorvane::runtime
