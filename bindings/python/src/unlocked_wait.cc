#include "unlocked_wait.h"

#include <pthread.h>

#include <atomic>
#include <thread>

#include "exit_gate.h"

namespace sorvane::py {
namespace {

std::atomic<unsigned long> g_main_thread{0};

[[noreturn]] void park_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// Takes the interpreter lock back on a thread that released it for a wait.
void retake_lock(PyThreadState* state, int count) {
  {
    ExitGatePass pass;
    if (!pass.admitted()) park_forever();
    PyEval_RestoreThread(state);
  }
  gil_count() = count;
}

}  // namespace

bool remember_main_thread() {
  PyObject* threading = PyImport_ImportModule("threading");
  if (!threading) return false;
  PyObject* main = PyObject_CallMethod(threading, "main_thread", nullptr);
  Py_DECREF(threading);
  if (!main) return false;
  PyObject* ident = PyObject_GetAttrString(main, "ident");
  Py_DECREF(main);
  if (!ident) return false;
  const unsigned long value = PyLong_AsUnsignedLong(ident);
  Py_DECREF(ident);
  if (PyErr_Occurred()) return false;
  g_main_thread.store(value, std::memory_order_relaxed);
  // In a forked child, inside fork(), on the one thread it has: the thread that forked, which the
  // child's Python takes as its main thread.
  static const int registered = ::pthread_atfork(nullptr, nullptr, [] {
    g_main_thread.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
  });
  (void)registered;
  return true;
}

bool on_main_thread() { return PyThread_get_thread_ident() == g_main_thread.load(std::memory_order_relaxed); }

UnlockedWait::UnlockedWait() : saved_count_(gil_count()) {
  gil_count() = 0;
  state_ = PyEval_SaveThread();
}

UnlockedWait::~UnlockedWait() {
  retake_lock(state_, saved_count_);
  apply_pending_releases();
  if (raised_[0]) PyErr_Restore(raised_[0], raised_[1], raised_[2]);
}

bool UnlockedWait::signal_raised() {
  retake_lock(state_, saved_count_);
  const bool raised = PyErr_CheckSignals() < 0;
  if (raised) PyErr_Fetch(&raised_[0], &raised_[1], &raised_[2]);
  gil_count() = 0;
  state_ = PyEval_SaveThread();
  return raised;
}

}  // namespace sorvane::py
