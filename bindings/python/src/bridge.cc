// The asyncio side of the bridge: futures made by the caller's running loop, a done callback that
// abandons the work when the caller cancels, and one bridge per loop through which finished work
// reaches its futures on the loop's own thread.
#include "bridge.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "json_stream.h"

namespace sorvane::py {

namespace {

// Admission of threads that take the interpreter lock from outside Python's own control. Passing
// it costs two atomic operations while the gate is open; only closing it takes a lock.
class ExitGate {
 public:
  // False once the gate is closed, for every thread but the one that closed it (the thread that
  // shuts the interpreter down keeps the lock); otherwise the caller is counted in until `leave`.
  bool enter() {
    inside_.fetch_add(1, std::memory_order_seq_cst);
    if (!closed_.load(std::memory_order_seq_cst)) return true;
    {
      std::lock_guard lock(mutex_);
      if (std::this_thread::get_id() == closer_) return true;
    }
    leave();
    return false;
  }

  void leave() {
    if (inside_.fetch_sub(1, std::memory_order_seq_cst) == 1 && closed_.load(std::memory_order_seq_cst)) {
      std::lock_guard lock(mutex_);
      drained_.notify_all();
    }
  }

  // In a forked child (its one thread, inside fork()): the threads counted in were the parent's.
  void forget_after_fork() { inside_.store(0, std::memory_order_relaxed); }

  // Closes the gate and waits (bounded, so a stuck thread cannot hang the exit) for the threads
  // inside to leave. Call without the interpreter lock: those threads are waiting for it.
  void close_and_drain() {
    std::unique_lock lock(mutex_);
    closer_ = std::this_thread::get_id();
    closed_.store(true, std::memory_order_seq_cst);
    drained_.wait_for(lock, std::chrono::seconds(10), [this] { return inside_.load() == 0; });
  }

 private:
  std::atomic<int> inside_{0};
  std::atomic<bool> closed_{false};
  std::mutex mutex_;  // guards `closer_`; the drain waits under it
  std::condition_variable drained_;
  std::thread::id closer_;
};

// Never destroyed: threads of the runtime may still pass it while the process exits.
ExitGate& exit_gate() {
  static ExitGate* gate = new ExitGate();
  return *gate;
}

[[noreturn]] void park_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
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
  PyObject* atexit = PyImport_ImportModule("atexit");
  if (!atexit) return false;
  PyObject* hook = PyCFunction_NewEx(&kCloseExitGate, nullptr, nullptr);
  PyObject* registered = hook ? PyObject_CallMethod(atexit, "register", "O", hook) : nullptr;
  Py_XDECREF(registered);
  Py_XDECREF(hook);
  Py_DECREF(atexit);
  return registered != nullptr;
}

namespace {

std::atomic<unsigned long> g_main_thread{0};

// In a forked child, inside fork(), on the one thread it has: the thread that forked, which the
// child's Python takes as its main thread. None of the parent's other threads is inside the gate.
void after_fork_in_child() {
  exit_gate().forget_after_fork();
  g_main_thread.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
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
  static const int registered = ::pthread_atfork(nullptr, nullptr, &after_fork_in_child);
  (void)registered;
  return true;
}

bool on_main_thread() { return PyThread_get_thread_ident() == g_main_thread.load(std::memory_order_relaxed); }

namespace {

// Takes the interpreter lock back on a thread that released it for a wait (see UnlockedWait).
void retake_lock(PyThreadState* state, int count) {
  if (!exit_gate().enter()) park_forever();
  PyEval_RestoreThread(state);
  exit_gate().leave();
  gil_count() = count;
}

}  // namespace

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

// ---- value converters ----

PyObject* text_to_py(std::string text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* optional_text_to_py(std::optional<std::string> text) {
  if (!text) Py_RETURN_NONE;
  return text_to_py(std::move(*text));
}

PyObject* stream_to_py(std::shared_ptr<SharedStream> stream) { return chat_stream_into_py(std::move(stream)); }

namespace {

// The one-shot cancel signal of an awaitable call. The done callback sends it (at most once) when
// the future is cancelled; sending cancels the task, which abandons the work where it waits.
class CancelSignal {
 public:
  // Also gives back the item of a stream step at once, so a step the caller starts next (a retry
  // after a timeout) finds it.
  void send() {
    std::shared_ptr<StepClaim> claim;
    {
      std::lock_guard lock(mutex_);
      if (sent_) return;
      sent_ = true;
      if (task_) task_->cancel();
      claim = std::move(claim_);
    }
    if (claim) claim->give_back();
  }

  // The claim of the stream step whose future this signal watches.
  void attach_claim(std::shared_ptr<StepClaim> claim) {
    std::lock_guard lock(mutex_);
    claim_ = std::move(claim);
  }

  // The task whose work the signal abandons; a signal sent before the task existed cancels it now.
  void attach(runtime::TaskHandle task) {
    std::lock_guard lock(mutex_);
    task_ = std::move(task);
    if (sent_) task_->cancel();
  }

  bool sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  bool sent_ = false;
  std::optional<runtime::TaskHandle> task_;
  std::shared_ptr<StepClaim> claim_;
};

TypeCell g_get_running_loop;
TypeCell g_async_panic;

PyObject* call_method(PyObject* obj, PyObject* name) { return PyObject_CallMethodObjArgs(obj, name, nullptr); }
PyObject* call_method(PyObject* obj, PyObject* name, PyObject* arg) {
  return PyObject_CallMethodObjArgs(obj, name, arg, nullptr);
}
PyObject* call_one(PyObject* callable, PyObject* arg) { return PyObject_CallFunctionObjArgs(callable, arg, nullptr); }

// Method names, interned once.
struct Names {
  PyObject* cancelled;
  PyObject* done;
  PyObject* cancel;
  PyObject* create_future;
  PyObject* add_done_callback;
  PyObject* remove_done_callback;
  PyObject* set_result;
  PyObject* set_exception;
  PyObject* add_reader;
  PyObject* is_closed;
};

Names& names() {
  static Names* n = [] {
    auto* made = new Names{
        PyUnicode_InternFromString("cancelled"),    PyUnicode_InternFromString("done"),
        PyUnicode_InternFromString("cancel"),       PyUnicode_InternFromString("create_future"),
        PyUnicode_InternFromString("add_done_callback"), PyUnicode_InternFromString("remove_done_callback"),
        PyUnicode_InternFromString("set_result"),
        PyUnicode_InternFromString("set_exception"), PyUnicode_InternFromString("add_reader"),
        PyUnicode_InternFromString("is_closed"),
    };
    SORVANE_ASSERT(made->cancelled && made->done && made->cancel && made->create_future && made->add_done_callback &&
                       made->remove_done_callback && made->set_result && made->set_exception && made->add_reader &&
                       made->is_closed,
                   "the bridge's method names can be made");
    return made;
  }();
  return *n;
}

constexpr const char* kPanicPrefix = "native task panicked: ";

constexpr const char* kAsyncPanicDoc =
    "A defect in the native work behind an awaitable (an internal invariant failed), set on its "
    "future. It derives from Exception, like every error an awaited future can carry.";

// `module.name`, looked up once and kept for the process. Borrowed reference, or null with a
// Python error set.
PyObject* module_function(TypeCell& cell, const char* module, const char* name) {
  return cell.get_or_init([&]() -> PyObject* {
    PyObject* mod = PyImport_ImportModule(module);
    if (!mod) return nullptr;
    PyObject* fn = PyObject_GetAttrString(mod, name);
    Py_DECREF(mod);
    return fn;
  });
}

// Takes the set Python error as an exception object (new reference) with its traceback attached.
// Null when no error is set.
PyObject* take_error_object() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (!type) return nullptr;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value && traceback) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return value;
}

// Asks `future.cancelled()`. An error in asking is printed and the future taken as not cancelled.
bool future_cancelled(PyObject* future) {
  PyObject* answer = call_method(future, names().cancelled);
  if (!answer) {
    PyErr_PrintEx(1);
    return false;
  }
  int truth = PyObject_IsTrue(answer);
  Py_DECREF(answer);
  if (truth < 0) {
    PyErr_PrintEx(1);
    return false;
  }
  return truth == 1;
}

// The value to set on a future: a new reference, never null. `*is_exception` tells which setter
// takes it. A failure to make the value makes its error the value.
PyObject* delivered_value(Outcome& outcome, bool* is_exception) {
  PyObject* value = nullptr;
  *is_exception = outcome.kind != Outcome::Kind::kValue;
  try {
    switch (outcome.kind) {
      case Outcome::Kind::kValue:
        value = outcome.make_value();
        break;
      case Outcome::Kind::kError: {
        PyObject* type = nullptr;
        PyObject* text = nullptr;
        if (native_error_arguments({std::move(outcome.text)}, &type, &text)) {
          value = call_one(type, text);
          Py_DECREF(type);
          Py_DECREF(text);
        }
        break;
      }
      case Outcome::Kind::kPanic:
      case Outcome::Kind::kAbandoned:
      case Outcome::Kind::kClaimed: {  // collected before a value is made
        PyObject* type = async_panic_type();
        std::string message = kPanicPrefix + (outcome.text.empty() ? std::string("unknown error") : outcome.text);
        PyObject* text = type ? PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                                     "replace")
                              : nullptr;
        if (text) {
          value = call_one(type, text);
          Py_DECREF(text);
        }
        break;
      }
    }
  } catch (const std::exception& e) {
    // A defect while making the value (the ChatStream type cannot be built, say).
    Py_CLEAR(value);
    Outcome panic;
    panic.kind = Outcome::Kind::kPanic;
    panic.text = e.what();
    return delivered_value(panic, is_exception);
  }
  if (value) return value;
  *is_exception = true;
  value = take_error_object();
  if (!value) {
    PyErr_SetString(PyExc_SystemError, "making the result of a native task failed without an error");
    value = take_error_object();
  }
  return value;
}

// The outcome of a stream step's item, collected from its claim.
Outcome claimed_outcome(StepClaim& claim) {
  std::optional<StepItem> item = claim.collect();
  if (!item) {
    Outcome missing;
    missing.kind = Outcome::Kind::kPanic;
    missing.text = "a finished stream step left no item for its caller";
    return missing;
  }
  return outcome_of(std::move(*item), optional_text_to_py);
}

// Asks `future.done()`. An error in asking is printed and the future taken as not done.
bool future_done(PyObject* future) {
  PyObject* answer = call_method(future, names().done);
  if (!answer) {
    PyErr_PrintEx(1);
    return false;
  }
  int truth = PyObject_IsTrue(answer);
  Py_DECREF(answer);
  if (truth < 0) {
    PyErr_PrintEx(1);
    return false;
  }
  return truth == 1;
}

// `future` refused what was meant for it; the error it raised is set. Unless it is done by now (set
// or cancelled from elsewhere: the error is then printed), it gets the panic exception saying so,
// with that error as its cause. Should it refuse that too, both errors are printed and the future
// is cancelled: it is never left pending.
void settle_undelivered(PyObject* future) {
  PyObject* reason = take_error_object();  // new reference, or null
  const bool done = future_done(future);
  if (!done) {
    std::string message = std::string(kPanicPrefix) + "its outcome could not be set on the future";
    PyObject* type = async_panic_type();
    PyObject* text = type ? PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace")
                          : nullptr;
    PyObject* fallback = text ? call_one(type, text) : nullptr;
    Py_XDECREF(text);
    if (fallback) {
      if (reason) PyException_SetCause(fallback, Py_NewRef(reason));
      PyObject* set = call_method(future, names().set_exception, fallback);
      Py_DECREF(fallback);
      if (set) {
        Py_DECREF(set);
        Py_XDECREF(reason);
        return;
      }
    }
    PyErr_PrintEx(1);  // why the fallback could not be made or set
  }
  if (reason) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(reason)), reason);
    Py_DECREF(reason);
    PyErr_PrintEx(1);
  }
  if (!done) {
    PyObject* cancelled = call_method(future, names().cancel);
    if (!cancelled) {
      PyErr_PrintEx(1);
    } else {
      Py_DECREF(cancelled);
    }
  }
}

// Sets `outcome` on `future` (on its loop's thread). A cancelled future takes nothing: the value is
// never made (an open stream so dropped is closed unread). A future that refuses its outcome is
// settled all the same (settle_undelivered).
// `on_done`, when given, is the future's done callback, taken off first: once the result is
// delivered there is nothing left to cancel, and the loop is spared a callback per result.
void deliver(PyObject* future, Outcome& outcome, PyObject* on_done = nullptr) {
  if (outcome.kind == Outcome::Kind::kAbandoned) return;
  if (future_cancelled(future)) {
    if (outcome.claim) outcome.claim->give_back();
    return;
  }
  if (outcome.kind == Outcome::Kind::kClaimed) outcome = claimed_outcome(*outcome.claim);
  if (on_done) {
    PyObject* removed = call_method(future, names().remove_done_callback, on_done);
    if (!removed) {
      PyErr_PrintEx(1);
    } else {
      Py_DECREF(removed);
    }
  }
  bool is_exception = false;
  PyObject* value = delivered_value(outcome, &is_exception);
  if (value) {
    PyObject* done = call_method(future, is_exception ? names().set_exception : names().set_result, value);
    Py_DECREF(value);
    if (done) {
      Py_DECREF(done);
      return;
    }
  }
  settle_undelivered(future);
}

std::string defect_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "";
  }
}

Outcome panic_outcome(std::string text) {
  Outcome outcome;
  outcome.kind = Outcome::Kind::kPanic;
  outcome.text = std::move(text);
  return outcome;
}

class LoopBridge;

}  // namespace

// ---- one awaitable call ----

class AsyncCall {
 public:
  AsyncCall() : cancel(std::make_shared<CancelSignal>()) {}
  AsyncCall(const AsyncCall&) = delete;
  AsyncCall& operator=(const AsyncCall&) = delete;
  // Runtime threads may drop the last reference without the interpreter lock; the Python objects
  // are then released the next time binding code holds it.
  ~AsyncCall() {
    release_later(on_done);
    release_later(future);
  }

  // Left alone for good (the interpreter is shutting down).
  void forget_python_objects() { future = on_done = nullptr; }

  PyObject* future = nullptr;
  PyObject* on_done = nullptr;  // the future's done callback
  std::shared_ptr<LoopBridge> bridge;
  std::shared_ptr<CancelSignal> cancel;
};

namespace {

// Finished work of one call, waiting for its loop.
struct Pending {
  std::shared_ptr<AsyncCall> call;
  Outcome outcome;
};

// Where finished work meets one asyncio loop. Runtime threads queue outcomes without the
// interpreter lock; the first one into an empty queue writes the wake-up descriptor, which the loop
// watches (add_reader); the reader, on the loop's thread, sets every queued future in one pass.
//
// A loop that stops draining (closed with work in flight) is noticed by a watch that runs while
// outcomes wait: after a second without progress it asks Python, from the blocking pool, whether
// the loop is closed; if so the waiting outcomes are dropped without a word (their futures can
// never be awaited), a stream step's item going back to its stream, and the descriptor is closed.
class LoopBridge : public std::enable_shared_from_this<LoopBridge> {
 public:
  // The bridge of `loop` (interpreter lock held): made, and its reader added, on first use. A
  // borrowed pointer owned by the registry, or null with a Python error set.
  static LoopBridge* of(PyObject* loop);

  ~LoopBridge() {
    release_later(loop_ref_);
    close_descriptor();
  }

  // Made in the process this one was forked from: its descriptor is that process's too (a write
  // from here would wake that loop, a read could take its wake-up), its queue and lock are that
  // process's. Such a bridge is never used here, nor destroyed (keep_forever).
  bool stale() const { return generation_ != runtime::fork_generation(); }

  // Any thread, no interpreter lock needed.
  void push(Pending pending) {
    bool watch = false;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(pending));
      if (queue_.size() == 1) {
        if (fd_ >= 0) {
          const std::uint64_t one = 1;
          [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
        }
        if (!watching_) watch = watching_ = true;
        waiting_since_ = std::chrono::steady_clock::now();
      }
    }
    if (watch) arm_watch(std::chrono::seconds(1));
  }

  // The wake-up descriptor, -1 once the loop has gone.
  int descriptor() {
    std::lock_guard lock(mutex_);
    return fd_;
  }

  // The loop has gone (or is closed): nothing more is delivered through the descriptor.
  void detach() {
    std::lock_guard lock(mutex_);
    close_descriptor();
  }

  // The reader callback, and the callback of the weak reference to the loop.
  static PyObject* on_readable(PyObject* capsule, PyObject*);
  static PyObject* on_loop_gone(PyObject* capsule, PyObject*);

 private:
  LoopBridge(int fd, PyObject* loop_ref) : loop_ref_(loop_ref), fd_(fd) {}

  // The reader (loop thread, interpreter lock held).
  void drain() {
    std::vector<Pending> batch;
    {
      std::lock_guard lock(mutex_);
      if (fd_ >= 0) {
        std::uint64_t value;
        [[maybe_unused]] ssize_t n = ::read(fd_, &value, sizeof value);
      }
      batch.swap(queue_);
    }
    for (Pending& p : batch) {
      try {
        deliver(p.call->future, p.outcome, p.call->on_done);
      } catch (...) {
        // Delivering threw in C++ (no Python error tells of it): the future gets the panic, and
        // the rest of the batch is still delivered.
        if (PyErr_Occurred()) PyErr_Clear();
        try {
          Outcome panic = panic_outcome(defect_text(std::current_exception()));
          deliver(p.call->future, panic);
        } catch (...) {
          if (PyErr_Occurred()) PyErr_Clear();
          PyErr_SetString(PyExc_SystemError, "the outcome of a native task could not be delivered");
          settle_undelivered(p.call->future);
        }
      }
    }
  }

  void arm_watch(std::chrono::nanoseconds delay) {
    runtime::run_after(runtime::Placement{}, delay, [self = shared_from_this(), delay]() { self->watch(delay); },
                       watch_done());
  }

  // The end of one step of the watch. A step that failed leaves no watch armed: the next outcome
  // queued arms a new one (the outcomes queued meanwhile still reach their loop's reader), and the
  // failure goes on to the runtime, which reports it.
  runtime::Done watch_done() {
    return [self = shared_from_this()](std::exception_ptr failure) {
      if (!failure) return;
      {
        std::lock_guard lock(self->mutex_);
        self->watching_ = false;
      }
      std::rethrow_exception(failure);
    };
  }

  // On a runtime loop: have outcomes been waiting for the whole delay?
  void watch(std::chrono::nanoseconds delay) {
    std::chrono::nanoseconds left{0};
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        watching_ = false;
        return;
      }
      left = delay - (std::chrono::steady_clock::now() - waiting_since_);
      if (left <= std::chrono::nanoseconds(0)) {
        runtime::post_blocking([self = shared_from_this(), delay]() { self->check_loop(delay); }, watch_done());
        return;
      }
    }
    runtime::run_after(runtime::Placement{}, left, [self = shared_from_this(), delay]() { self->watch(delay); },
                       watch_done());
  }

  // On the blocking pool: takes the interpreter lock and looks at the loop. The results waiting for
  // a closed loop are dropped silently, as a closed loop's own futures are; a stream step's item
  // goes back to its stream.
  void check_loop(std::chrono::nanoseconds delay) {
    if (!exit_gate().enter()) {
      // The interpreter is going away: leave the Python objects alone for good.
      std::lock_guard lock(mutex_);
      for (Pending& p : queue_) p.call->forget_python_objects();
      return;
    }
    bool watch_again = false;
    {
      // Let go of however the scope is left: a failure here goes on to the watch's completion.
      struct Held {
        PyGILState_STATE gil = PyGILState_Ensure();
        ~Held() {
          PyGILState_Release(gil);
          exit_gate().leave();
        }
      } held;
      GilEntry entry;
      PyObject* loop = PyWeakref_GetObject(loop_ref_);  // borrowed; None once the loop is gone
      bool closed = loop == Py_None;
      if (!closed) {
        PyObject* answer = call_method(loop, names().is_closed);
        closed = answer && PyObject_IsTrue(answer) == 1;
        if (!answer) PyErr_Clear();
        Py_XDECREF(answer);
      }
      std::vector<Pending> undeliverable;
      {
        std::lock_guard lock(mutex_);
        if (closed) {
          close_descriptor();
          undeliverable.swap(queue_);
          watching_ = false;
        } else {
          watch_again = true;  // a loop that is not running now: look again later
        }
      }
      for (Pending& p : undeliverable)
        if (p.outcome.claim) p.outcome.claim->give_back();
    }
    if (watch_again) arm_watch(std::min<std::chrono::nanoseconds>(delay * 2, std::chrono::seconds(30)));
  }

  void close_descriptor() {  // mutex held (or the last reference)
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  PyObject* loop_ref_;  // a weak reference to the loop
  const std::uint64_t generation_ = runtime::fork_generation();

  std::mutex mutex_;  // guards what follows
  int fd_;            // the wake-up descriptor; -1 once the loop has gone
  std::vector<Pending> queue_;
  std::chrono::steady_clock::time_point waiting_since_;  // when the queue last became non-empty
  bool watching_ = false;
};

constexpr const char* kBridgeCapsule = "_sorvane.loop_bridge";

// The bridges of the live loops, by loop; touched with the interpreter lock held.
std::unordered_map<PyObject*, std::shared_ptr<LoopBridge>>& bridges() {
  static auto* map = new std::unordered_map<PyObject*, std::shared_ptr<LoopBridge>>();
  return *map;
}

void drop_bridge_capsule(PyObject* capsule) {
  delete static_cast<std::shared_ptr<LoopBridge>*>(PyCapsule_GetPointer(capsule, kBridgeCapsule));
}

// Leaves a bridge of an earlier process alone for good, and out of the registry.
void retire(std::shared_ptr<LoopBridge> bridge) {
  for (auto it = bridges().begin(); it != bridges().end(); ++it) {
    if (it->second == bridge) {
      bridges().erase(it);
      break;
    }
  }
  runtime::keep_forever(std::move(bridge));
}

PyObject* LoopBridge::on_readable(PyObject* capsule, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    auto* bridge = static_cast<std::shared_ptr<LoopBridge>*>(PyCapsule_GetPointer(capsule, kBridgeCapsule));
    SORVANE_ASSERT(bridge != nullptr, "the reader holds its bridge");
    // A loop of the parent run again in a forked child still has the parent's reader: nothing of
    // this process comes through that descriptor, and reading it could take the parent's wake-up.
    if (!(*bridge)->stale()) (*bridge)->drain();
    Py_RETURN_NONE;
  });
}

PyObject* LoopBridge::on_loop_gone(PyObject* capsule, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    auto* bridge = static_cast<std::shared_ptr<LoopBridge>*>(PyCapsule_GetPointer(capsule, kBridgeCapsule));
    SORVANE_ASSERT(bridge != nullptr, "the weak reference's callback holds its bridge");
    if ((*bridge)->stale()) {
      retire(*bridge);
      Py_RETURN_NONE;
    }
    (*bridge)->detach();
    for (auto it = bridges().begin(); it != bridges().end(); ++it) {
      if (it->second == *bridge) {
        bridges().erase(it);
        break;
      }
    }
    Py_RETURN_NONE;
  });
}

PyMethodDef kOnReadable = {"_on_results", LoopBridge::on_readable, METH_NOARGS, nullptr};
PyMethodDef kOnLoopGone = {"_on_loop_gone", LoopBridge::on_loop_gone, METH_O, nullptr};

// A function bound to a capsule that holds `bridge`.
PyObject* bound_to(PyMethodDef* def, const std::shared_ptr<LoopBridge>& bridge) {
  auto* held = new std::shared_ptr<LoopBridge>(bridge);
  PyObject* capsule = PyCapsule_New(held, kBridgeCapsule, drop_bridge_capsule);
  if (!capsule) {
    delete held;
    return nullptr;
  }
  PyObject* fn = PyCFunction_NewEx(def, capsule, nullptr);
  Py_DECREF(capsule);
  return fn;
}

LoopBridge* LoopBridge::of(PyObject* loop) {
  auto found = bridges().find(loop);
  if (found != bridges().end()) {
    if (!found->second->stale()) return found->second.get();
    // The bridge the parent made for this loop, which the child runs again: the child makes its own.
    retire(found->second);
  }

  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    return nullptr;
  }
  std::shared_ptr<LoopBridge> bridge(new LoopBridge(fd, nullptr));
  // The registry entry goes with the loop: a weak reference whose callback removes it.
  PyObject* gone = bound_to(&kOnLoopGone, bridge);
  if (!gone) return nullptr;
  bridge->loop_ref_ = PyWeakref_NewRef(loop, gone);
  Py_DECREF(gone);
  if (!bridge->loop_ref_) return nullptr;
  PyObject* reader = bound_to(&kOnReadable, bridge);
  if (!reader) return nullptr;
  PyObject* fd_obj = PyLong_FromLong(fd);
  PyObject* added = fd_obj ? PyObject_CallMethodObjArgs(loop, names().add_reader, fd_obj, reader, nullptr) : nullptr;
  Py_XDECREF(fd_obj);
  Py_DECREF(reader);
  if (!added) return nullptr;
  Py_DECREF(added);
  bridges().emplace(loop, bridge);
  return bridge.get();
}

// ---- the done callback ----

constexpr const char* kCancelCapsule = "_sorvane.cancel_signal";

void drop_cancel_capsule(PyObject* capsule) {
  delete static_cast<std::shared_ptr<CancelSignal>*>(PyCapsule_GetPointer(capsule, kCancelCapsule));
}

PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    auto* signal = static_cast<std::shared_ptr<CancelSignal>*>(PyCapsule_GetPointer(capsule, kCancelCapsule));
    SORVANE_ASSERT(signal != nullptr, "the done callback holds its cancel signal");
    if (future_cancelled(future)) (*signal)->send();
    Py_RETURN_NONE;
  });
}

PyMethodDef kDoneCallback = {"_on_future_done", on_future_done, METH_O, nullptr};

PyObject* make_done_callback(std::shared_ptr<CancelSignal> signal) {
  auto* held = new std::shared_ptr<CancelSignal>(std::move(signal));
  PyObject* capsule = PyCapsule_New(held, kCancelCapsule, drop_cancel_capsule);
  if (!capsule) {
    delete held;
    return nullptr;
  }
  PyObject* callback = PyCFunction_NewEx(&kDoneCallback, capsule, nullptr);
  Py_DECREF(capsule);
  return callback;
}

}  // namespace

#ifdef SORVANE_BINDING_TEST_HOOKS
int loop_bridge_descriptor(PyObject* loop) {
  auto found = bridges().find(loop);
  return found == bridges().end() ? -1 : found->second->descriptor();
}
#endif

PyObject* async_panic_type() {
  return g_async_panic.get_or_init([] {
    return PyErr_NewExceptionWithDoc("_sorvane.TaskPanicError", kAsyncPanicDoc, PyExc_Exception, nullptr);
  });
}

PyObject* running_loop() {
  PyObject* get_running_loop = module_function(g_get_running_loop, "asyncio", "get_running_loop");
  if (!get_running_loop) return nullptr;
  PyObject* loop = PyObject_CallNoArgs(get_running_loop);  // RuntimeError outside a running loop
  if (!loop) return nullptr;
  Py_DECREF(loop);  // the running loop outlives this call
  return loop;
}

std::shared_ptr<AsyncCall> begin_async_call(PyObject** future_out) {
  PyObject* loop = running_loop();
  if (!loop) return nullptr;
  LoopBridge* bridge = LoopBridge::of(loop);
  if (!bridge) return nullptr;

  auto call = std::make_shared<AsyncCall>();
  call->bridge = bridge->shared_from_this();
  call->future = call_method(loop, names().create_future);
  if (!call->future) return nullptr;

  call->on_done = make_done_callback(call->cancel);
  if (!call->on_done) return nullptr;
  PyObject* added = call_method(call->future, names().add_done_callback, call->on_done);
  if (!added) return nullptr;
  Py_DECREF(added);

  *future_out = Py_NewRef(call->future);
  return call;
}

runtime::UniqueFunction<void(std::exception_ptr)> completion_for(std::shared_ptr<AsyncCall> call,
                                                                 runtime::UniqueFunction<Outcome()> finish) {
  return [call = std::move(call), finish = std::move(finish)](std::exception_ptr failure) mutable noexcept {
    Outcome outcome;
    try {
      if (!failure) {
        outcome = finish();
      } else if (call->cancel->sent()) {
        outcome.kind = Outcome::Kind::kAbandoned;  // the work ended because it was cancelled
      } else {
        outcome = panic_outcome(defect_text(failure));
      }
      finish = nullptr;  // what is left of the work's result goes here, on the loop
    } catch (...) {
      // Making the outcome, or dropping what was left of the result, threw: that is the outcome.
      outcome = panic_outcome(defect_text(std::current_exception()));
    }
    std::shared_ptr<LoopBridge> bridge = call->bridge;
    bridge->push(Pending{std::move(call), std::move(outcome)});
  };
}

void attach_task(AsyncCall& call, runtime::TaskHandle task) { call.cancel->attach(std::move(task)); }

PyObject* done_future(PyObject* loop, Outcome outcome) {
  PyObject* future = call_method(loop, names().create_future);
  if (!future) return nullptr;
  deliver(future, outcome);
  return future;
}

}  // namespace sorvane::py

namespace sorvane::py {

using ClaimedRun = runtime::InlineRun<Result<std::shared_ptr<StepClaim>, std::string>>;

PyObject* block_on_stream_step(const std::shared_ptr<SharedStream>& stream) {
  auto claim = std::make_shared<StepClaim>();
  ClaimedRun run(next_chunk_claimed(stream, claim), stream->placement());
  if (run.finished()) {
    (void)run.take();  // a defect that ended the step is rethrown
  } else {
    bool interrupted = false;
    {
      UnlockedWait unlocked;
      interrupted = !unlocked.finish(run);
      if (interrupted) claim->give_back();
    }
    if (interrupted) return nullptr;  // the signal handler's exception is set
  }
  std::optional<StepItem> item = claim->collect();
  SORVANE_ASSERT(item.has_value(), "a finished stream step leaves its item for its caller");
  return result_to_py(std::move(*item), optional_text_to_py);
}

PyObject* start_awaitable_stream_step(const std::shared_ptr<SharedStream>& stream) {
  PyObject* event_loop = running_loop();
  if (!event_loop) return nullptr;
  auto claim = std::make_shared<StepClaim>();
  auto run = std::make_shared<ClaimedRun>(next_chunk_claimed(stream, claim), stream->placement());
  if (run->finished()) {
    Outcome outcome;
    try {
      (void)run->take();
      outcome = claimed_outcome(*claim);
    } catch (const std::exception& e) {
      outcome = panic_outcome(e.what());
    }
    return done_future(event_loop, std::move(outcome));
  }
  PyObject* future = nullptr;
  std::shared_ptr<AsyncCall> call = begin_async_call(&future);
  if (!call) {
    claim->give_back();  // the step goes on without a future (dropping `run` hands it over)
    return nullptr;
  }
  call->cancel->attach_claim(claim);
  AsyncCall& ref = *call;
  runtime::TaskHandle task = run->hand_over(completion_for(std::move(call), [run, claim]() mutable {
    (void)run->take();
    Outcome outcome;
    outcome.kind = Outcome::Kind::kClaimed;
    outcome.claim = std::move(claim);
    return outcome;
  }));
  attach_task(ref, std::move(task));
  return future;
}

}  // namespace sorvane::py
