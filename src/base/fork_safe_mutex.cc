#include "base/fork_safe_mutex.h"

#include <pthread.h>

#include <atomic>

namespace sorvane {

struct ForkSafeMutexes {
  // Every ForkSafeMutex made so far, newest first; entries are only ever added.
  static std::atomic<ForkSafeMutex*>& head() {
    static std::atomic<ForkSafeMutex*> list{nullptr};
    return list;
  }

  // The list as the prepare handler found it: a mutex added meanwhile was not taken, so it is not
  // released either. fork() runs its handlers one fork at a time.
  static ForkSafeMutex*& taken() {
    static ForkSafeMutex* first = nullptr;
    return first;
  }

  // Hand-over-hand across functions: beyond what the lock checks follow.
  static void lock_all() NO_THREAD_SAFETY_ANALYSIS {
    taken() = head().load(std::memory_order_acquire);
    for (ForkSafeMutex* m = taken(); m; m = m->next_) m->lock();
  }

  static void unlock_all() NO_THREAD_SAFETY_ANALYSIS {
    for (ForkSafeMutex* m = taken(); m; m = m->next_) m->unlock();
  }

  static void add(ForkSafeMutex* m) {
    // Registered once, when the first mutex is made (before any can be held).
    static const int registered = ::pthread_atfork(&lock_all, &unlock_all, &unlock_all);
    (void)registered;
    ForkSafeMutex* first = head().load(std::memory_order_relaxed);
    do {
      m->next_ = first;
    } while (!head().compare_exchange_weak(first, m, std::memory_order_release, std::memory_order_relaxed));
  }
};

ForkSafeMutex::ForkSafeMutex() { ForkSafeMutexes::add(this); }

}  // namespace sorvane
