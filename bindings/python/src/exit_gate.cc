#include "exit_gate.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/mutex.h"
#include "base/no_destructor.h"

namespace sorvane::py {
namespace {

class ExitGate {
 public:
  // False once the gate is closed, for every thread but the one that closed it; otherwise the
  // caller is counted in until `leave`.
  bool enter() {
    inside_.fetch_add(1, std::memory_order_seq_cst);
    if (!closed_.load(std::memory_order_seq_cst)) return true;
    {
      MutexLock lock(mutex_);
      if (std::this_thread::get_id() == closer_) return true;
    }
    leave();
    return false;
  }

  void leave() {
    if (inside_.fetch_sub(1, std::memory_order_seq_cst) == 1 && closed_.load(std::memory_order_seq_cst)) {
      MutexLock lock(mutex_);
      drained_.notify_all();
    }
  }

  // In a forked child (its one thread, inside fork()): the threads counted in were the parent's.
  void forget_after_fork() { inside_.store(0, std::memory_order_relaxed); }

  // Closes the gate and waits (bounded) for the threads inside to leave. Call without the
  // interpreter lock: those threads are waiting for it.
  void close_and_drain() {
    MutexLock lock(mutex_);
    closer_ = std::this_thread::get_id();
    closed_.store(true, std::memory_order_seq_cst);
    lock.wait_for(drained_, std::chrono::seconds(10), [this] { return inside_.load() == 0; });
  }

 private:
  std::atomic<int> inside_{0};
  std::atomic<bool> closed_{false};
  Mutex mutex_;  // the drain waits under it
  std::condition_variable drained_;
  std::thread::id closer_ GUARDED_BY(mutex_);
};

// Never destroyed: threads of the runtime may still pass it while the process exits.
ExitGate& exit_gate() {
  static NoDestructor<ExitGate> gate;
  return *gate;
}

PyObject* close_exit_gate(PyObject*, PyObject*) {
  return guarded<PyObject*>(nullptr, [] {
    PyThreadState* state = PyEval_SaveThread();
    exit_gate().close_and_drain();
    PyEval_RestoreThread(state);
    Py_RETURN_NONE;
  });
}

PyMethodDef kCloseExitGate = {"_close_exit_gate", close_exit_gate, METH_NOARGS, nullptr};

}  // namespace

bool install_exit_gate() {
  // In a forked child, inside fork(), on the one thread it has: none of the parent's other threads
  // is inside the gate there.
  static const int registered = ::pthread_atfork(nullptr, nullptr, [] { exit_gate().forget_after_fork(); });
  (void)registered;
  PyObject* atexit = PyImport_ImportModule("atexit");
  if (!atexit) return false;
  PyObject* hook = PyCFunction_NewEx(&kCloseExitGate, nullptr, nullptr);
  PyObject* registered_hook = hook ? PyObject_CallMethod(atexit, "register", "O", hook) : nullptr;
  Py_XDECREF(registered_hook);
  Py_XDECREF(hook);
  Py_DECREF(atexit);
  return registered_hook != nullptr;
}

ExitGatePass::ExitGatePass() : admitted_(exit_gate().enter()) {}

ExitGatePass::~ExitGatePass() {
  if (admitted_) exit_gate().leave();
}

}  // namespace sorvane::py
