// Waiting without the interpreter lock: a blocking method releases the lock while its work runs on
// the calling thread, and on the interpreter's main thread lets Python's signal handlers run
// during the wait, as a Python call does.
#pragma once

#include <chrono>
#include <optional>

#include "binding.h"
#include "runtime/async.h"

namespace sorvane::py {

// Notes the interpreter's main thread (the one that runs signal handlers), as the threading
// module; a forked child takes the thread that forked as its main thread. Called once by the
// module's execution step (interpreter lock held); returns false with a Python error set.
bool remember_main_thread();

// True on the interpreter's main thread. Any thread.
bool on_main_thread();

// How often a blocking wait on the main thread lets Python run its signal handlers, at the least
// (a signal that interrupts the wait itself is handled at once).
inline constexpr std::chrono::milliseconds kSignalCheckInterval{50};

// Releases the interpreter lock for a wait and takes it back at the end of the scope, restoring
// this thread's entry count and applying the reference drops queued meanwhile. Made and destroyed
// on one thread, which holds the lock when it makes it. A thread that comes back after the
// interpreter has begun to shut down never returns to Python: it stays parked until the process
// ends (see exit_gate.h).
class UnlockedWait {
 public:
  UnlockedWait();
  // Takes the lock back; an exception raised by a signal handler during the wait is set again.
  ~UnlockedWait();
  UnlockedWait(const UnlockedWait&) = delete;
  UnlockedWait& operator=(const UnlockedWait&) = delete;

  // Runs `run` to its end on this thread. On the main thread the wait behaves as a Python call
  // does: Python's signal handlers run (with the lock taken back for them) at least every
  // kSignalCheckInterval and whenever a signal wakes the thread; when one raises (Ctrl-C:
  // KeyboardInterrupt), the work is abandoned as a cancelled awaitable's is, none is returned,
  // and the exception is raised at the end of this scope.
  template <class T>
  std::optional<T> finish(runtime::InlineRun<T>& run) {
    if (!on_main_thread()) return run.finish_here();
    runtime::Interrupt interrupt{kSignalCheckInterval, [this] { return signal_raised(); }};
    return run.finish_here(interrupt);
  }

 private:
  // With the lock taken back for the while: runs the pending signal handlers; true (the exception
  // kept for the end of the scope) when one raised.
  bool signal_raised();

  int saved_count_;
  PyThreadState* state_;
  PyObject* raised_[3] = {nullptr, nullptr, nullptr};  // type, value, traceback
};

}  // namespace sorvane::py
