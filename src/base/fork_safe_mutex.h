// A process-wide mutex that fork() never leaves locked in the child.
//
// A child process has only the thread that called fork(); a mutex that another thread held at
// that moment would stay locked in the child for ever. fork() waits for each ForkSafeMutex until
// no thread holds it (a pthread_atfork prepare handler takes them all), and releases them again
// on both sides once the child exists.
//
// For mutexes that live as long as the process (the handlers cannot be taken back: make them with
// `new` and never delete them) and are held briefly, never across a wait for something the forking
// thread may hold (the Python interpreter lock), and never while taking another ForkSafeMutex.
#pragma once

#include "base/mutex.h"

namespace sorvane {

// Taken like any Mutex (MutexLock), and named the same way by the lock annotations.
class CAPABILITY("mutex") ForkSafeMutex : public Mutex {
 public:
  ForkSafeMutex();
  ForkSafeMutex(const ForkSafeMutex&) = delete;
  ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

 private:
  friend struct ForkSafeMutexes;
  ~ForkSafeMutex() = default;  // never destroyed: fork() may take it at any time

  ForkSafeMutex* next_ = nullptr;  // the one registered before it
};

}  // namespace sorvane
