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

// The main thread's ident as the threading module gives it, when that module is loaded already;
// otherwise as `_thread` gives it (Python 3.13 on), or else the thread importing this module, which
// is the thread threading itself would take for the main one were it imported now. Not importing
// threading here keeps it (and what it imports) off the start-up of a program that never uses it.
// Returns false with a Python error set.
bool main_thread_ident(unsigned long* out) {
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  PyObject* threading = modules ? PyDict_GetItemString(modules, "threading") : nullptr;  // borrowed
  PyObject* ident = nullptr;
  if (threading) {
    PyObject* main = PyObject_CallMethod(threading, "main_thread", nullptr);
    if (!main) return false;
    ident = PyObject_GetAttrString(main, "ident");
    Py_DECREF(main);
  } else {
    PyObject* thread = PyImport_ImportModule("_thread");  // built in, loaded with the interpreter
    if (!thread) return false;
    if (PyObject_HasAttrString(thread, "_get_main_thread_ident"))
      ident = PyObject_CallMethod(thread, "_get_main_thread_ident", nullptr);
    else
      ident = PyLong_FromUnsignedLong(PyThread_get_thread_ident());
    Py_DECREF(thread);
  }
  if (!ident) return false;
  *out = PyLong_AsUnsignedLong(ident);
  Py_DECREF(ident);
  return !PyErr_Occurred();
}

}  // namespace

bool remember_main_thread() {
  unsigned long value = 0;
  if (!main_thread_ident(&value)) return false;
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
