// The exit gate: admission of threads that take the interpreter lock on their own, closed when the
// interpreter begins to shut down.
//
// Threads that take the lock from outside Python's own control (a blocking method coming back
// from its wait, the loop bridge's check on a loop that stopped draining its results) must not do
// so once the interpreter is shutting down: taking it then would end such a thread in the middle
// of C++ code. An `atexit` callback closes the gate, after letting the threads already inside
// finish (a bounded wait, so a stuck thread cannot hang the exit). The gate lives for the whole
// process; a forked child starts with nobody inside.
#pragma once

#include "binding.h"

namespace sorvane::py {

// Registers the `atexit` callback that closes the gate. Called once by the module's execution step
// (interpreter lock held); returns false with a Python error set.
bool install_exit_gate();

// One thread's pass through the gate, for the lifetime of the object: admitted while the gate is
// open (the thread then counts as inside until the pass is destroyed), refused once it is closed,
// except on the thread that closed it (the one shutting the interpreter down, which keeps the
// lock). Any thread, no interpreter lock needed; two atomic operations while the gate is open.
class ExitGatePass {
 public:
  ExitGatePass();
  ~ExitGatePass();
  ExitGatePass(const ExitGatePass&) = delete;
  ExitGatePass& operator=(const ExitGatePass&) = delete;

  // False when the interpreter is going away: the thread must leave Python alone for good.
  bool admitted() const { return admitted_; }

 private:
  bool admitted_;
};

}  // namespace sorvane::py
