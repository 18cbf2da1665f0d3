// A mutex and its scoped lock, annotated for the compiler's lock checks (base/thread_annotations.h):
// std::mutex is the same lock, but the standard library's is not declared a capability, so
// members cannot name it in GUARDED_BY.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/thread_annotations.h"

namespace sorvane {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // Tells the lock checks that the mutex is held here (code that runs inside a call made with it
  // held, such as a library's callback); checks nothing at run time.
  void assert_held() const ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex from construction to destruction (or to unlock()); waits on a condition variable
// with it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets go of the mutex before the end of the scope (and takes it again).
  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }

  // Waits for `cv` with the mutex released meanwhile; held again on return. Callers loop on
  // their condition (a wake-up may be spurious).
  void wait(std::condition_variable& cv) { cv.wait(lock_); }
  template <class Rep, class Period>
  std::cv_status wait_for(std::condition_variable& cv, std::chrono::duration<Rep, Period> d) {
    return cv.wait_for(lock_, d);
  }
  // Waits until `done` holds (checked with the mutex held; it may read only what is not guarded
  // by it, the lock checks not seeing into it) or `d` passed: whether it holds.
  template <class Rep, class Period, class Done>
  bool wait_for(std::condition_variable& cv, std::chrono::duration<Rep, Period> d, Done done) {
    return cv.wait_for(lock_, d, std::move(done));
  }
  template <class Clock, class Duration>
  std::cv_status wait_until(std::condition_variable& cv, std::chrono::time_point<Clock, Duration> t) {
    return cv.wait_until(lock_, t);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace sorvane
