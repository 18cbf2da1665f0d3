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

  static void lock_all() {
    taken() = head().load(std::memory_order_acquire);
    for (ForkSafeMutex* m = taken(); m; m = m->next_) m->mutex_.lock();
  }

  static void unlock_all() {
    for (ForkSafeMutex* m = taken(); m; m = m->next_) m->mutex_.unlock();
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
