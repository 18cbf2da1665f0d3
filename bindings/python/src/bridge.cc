// The asyncio side of the bridge: futures made by the caller's running loop, a done callback that
// abandons the work when the caller cancels, and the delivery of results from the runtime's
// delivery thread through the loop's `call_soon_threadsafe`.
#include "bridge.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace sorvane::py {

namespace {

// Admission of threads that take the interpreter lock from outside Python's own control.
class ExitGate {
 public:
  // False once the gate is closed, for every thread but the one that closed it (the thread that
  // shuts the interpreter down keeps the lock); otherwise the caller is counted in until `leave`.
  bool enter() {
    std::lock_guard lock(mutex_);
    if (closed_ && std::this_thread::get_id() != closer_) return false;
    ++inside_;
    return true;
  }

  void leave() {
    std::lock_guard lock(mutex_);
    if (--inside_ == 0) drained_.notify_all();
  }

  // Closes the gate and waits (bounded, so a stuck delivery cannot hang the exit) for the threads
  // inside to leave. Call without the interpreter lock: those threads are waiting for it.
  void close_and_drain() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    closer_ = std::this_thread::get_id();
    drained_.wait_for(lock, std::chrono::seconds(10), [this] { return inside_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable drained_;
  bool closed_ = false;
  std::thread::id closer_;
  int inside_ = 0;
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

UnlockedWait::UnlockedWait() : saved_count_(gil_count()) {
  gil_count() = 0;
  state_ = PyEval_SaveThread();
}

UnlockedWait::~UnlockedWait() {
  if (!exit_gate().enter()) park_forever();
  PyEval_RestoreThread(state_);
  exit_gate().leave();
  gil_count() = saved_count_;
  apply_pending_releases();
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
  void send() {
    std::lock_guard lock(mutex_);
    if (sent_) return;
    sent_ = true;
    if (task_) task_->cancel();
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
};

TypeCell g_get_running_loop;
TypeCell g_copy_context;
TypeCell g_completer;
TypeCell g_async_panic;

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
  PyObject* answer = PyObject_CallMethod(future, "cancelled", nullptr);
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

// ---- the completer ----

// Called on the loop's thread with (future, setter, value): sets the value unless the future has
// been cancelled meanwhile, so a cancelled future is never set.
PyObject* complete(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    if (nargs != 3) {
      PyErr_Format(PyExc_TypeError, "complete() takes 3 positional arguments but %zd were given", nargs);
      return nullptr;
    }
    PyObject* answer = PyObject_CallMethod(args[0], "cancelled", nullptr);
    if (!answer) return nullptr;
    int cancelled = PyObject_IsTrue(answer);
    Py_DECREF(answer);
    if (cancelled < 0) return nullptr;
    if (cancelled) Py_RETURN_NONE;
    PyObject* result = PyObject_CallFunctionObjArgs(args[1], args[2], nullptr);
    if (!result) return nullptr;
    Py_DECREF(result);
    Py_RETURN_NONE;
  });
}

PyMethodDef kCompleter = {"_complete", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(complete)),
                          METH_FASTCALL, nullptr};

PyObject* completer() {
  return g_completer.get_or_init([] { return PyCFunction_NewEx(&kCompleter, nullptr, nullptr); });
}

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
    release_later(future);
    release_later(context);
    release_later(loop);
  }

  void forget_python_objects() { future = context = loop = nullptr; }

  // The caller's task locals: the running loop and a copy of the current context.
  PyObject* loop = nullptr;
  PyObject* context = nullptr;
  PyObject* future = nullptr;
  std::shared_ptr<CancelSignal> cancel;
};

PyObject* async_panic_type() {
  return g_async_panic.get_or_init([] {
    return PyErr_NewExceptionWithDoc("_sorvane.TaskPanicError", kAsyncPanicDoc, PyExc_Exception, nullptr);
  });
}

std::shared_ptr<AsyncCall> begin_async_call(PyObject** future_out) {
  PyObject* get_running_loop = module_function(g_get_running_loop, "asyncio", "get_running_loop");
  if (!get_running_loop) return nullptr;
  PyObject* copy_context = module_function(g_copy_context, "contextvars", "copy_context");
  if (!copy_context) return nullptr;

  auto call = std::make_shared<AsyncCall>();
  call->loop = PyObject_CallNoArgs(get_running_loop);  // RuntimeError outside a running loop
  if (!call->loop) return nullptr;
  call->context = PyObject_CallNoArgs(copy_context);
  if (!call->context) return nullptr;
  call->future = PyObject_CallMethod(call->loop, "create_future", nullptr);
  if (!call->future) return nullptr;

  PyObject* callback = make_done_callback(call->cancel);
  if (!callback) return nullptr;
  PyObject* added = PyObject_CallMethod(call->future, "add_done_callback", "O", callback);
  Py_DECREF(callback);
  if (!added) return nullptr;
  Py_DECREF(added);

  *future_out = Py_NewRef(call->future);
  return call;
}

namespace {

// The value to set on the future: a new reference, never null. `*is_exception` tells which setter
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
          value = PyObject_CallFunctionObjArgs(type, text, nullptr);
          Py_DECREF(type);
          Py_DECREF(text);
        }
        break;
      }
      case Outcome::Kind::kPanic:
      case Outcome::Kind::kAbandoned: {
        PyObject* type = async_panic_type();
        std::string message = kPanicPrefix + outcome.text;
        PyObject* text = type ? PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                                     "replace")
                              : nullptr;
        if (text) {
          value = PyObject_CallFunctionObjArgs(type, text, nullptr);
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

// Schedules the completer on the future's loop. Returns false with a Python error set when the
// loop refuses (it has been closed, say).
bool schedule_completion(AsyncCall& call, PyObject* value, bool is_exception) {
  PyObject* complete_fn = completer();
  if (!complete_fn) return false;
  PyObject* setter = PyObject_GetAttrString(call.future, is_exception ? "set_exception" : "set_result");
  if (!setter) return false;
  PyObject* call_soon = PyObject_GetAttrString(call.loop, "call_soon_threadsafe");
  PyObject* args = call_soon ? PyTuple_Pack(4, complete_fn, call.future, setter, value) : nullptr;
  PyObject* kwargs = args ? Py_BuildValue("{s:O}", "context", Py_None) : nullptr;
  PyObject* handle = kwargs ? PyObject_Call(call_soon, args, kwargs) : nullptr;
  Py_XDECREF(handle);
  Py_XDECREF(kwargs);
  Py_XDECREF(args);
  Py_XDECREF(call_soon);
  Py_DECREF(setter);
  return handle != nullptr;
}

void deliver_locked(AsyncCall& call, Outcome& outcome) {
  if (outcome.kind == Outcome::Kind::kAbandoned) return;
  // A cancelled future takes nothing: the value is dropped (an open stream closes unread).
  if (future_cancelled(call.future)) return;
  bool is_exception = false;
  PyObject* value = delivered_value(outcome, &is_exception);
  if (!value) {
    PyErr_PrintEx(1);
    return;
  }
  if (!schedule_completion(call, value, is_exception)) PyErr_PrintEx(1);  // the future stays pending
  Py_DECREF(value);
}

// One finished call waiting for its delivery.
struct Pending {
  std::shared_ptr<AsyncCall> call;
  Outcome outcome;
};

// Hands finished results to Python from one long-lived thread. Worker threads only queue a result
// (a short mutex hold, never the interpreter lock); the delivery thread takes the interpreter lock
// once for everything queued meanwhile. Its Python thread state is made once and kept, so a
// delivery neither creates nor destroys one.
class Deliverer {
 public:
  void post(Pending pending) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
      wake = queue_.empty();
      queue_.push_back(std::move(pending));
    }
    if (wake) ready_.notify_one();
  }

 private:
  [[noreturn]] void run() {
    std::vector<Pending> batch;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        batch.swap(queue_);
      }
      deliver_batch(batch);
      // Undelivered values (a cancelled future's stream, say) are dropped here, without the lock.
      batch.clear();
    }
  }

  void deliver_batch(std::vector<Pending>& batch) {
    // Once the interpreter shuts down nothing is delivered, and the Python objects are left alone:
    // neither released nor queued, since the process is past the point of applying the queue.
    if (!exit_gate().enter()) {
      for (Pending& pending : batch) pending.call->forget_python_objects();
      return;
    }
    if (state_) {
      PyEval_RestoreThread(state_);
    } else {
      // Never released: the thread state made here stays with the thread for its whole life.
      PyGILState_Ensure();
    }
    {
      GilEntry entry;
      for (Pending& pending : batch) {
        try {
          deliver_locked(*pending.call, pending.outcome);
        } catch (const std::exception&) {
          // Failures are printed where they happen; nothing may end the delivery thread.
        }
        pending.call.reset();  // the future, loop and context go while the lock is held
      }
    }
    state_ = PyEval_SaveThread();
    exit_gate().leave();
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  bool started_ = false;
  std::vector<Pending> queue_;
  PyThreadState* state_ = nullptr;  // touched by the delivery thread only
};

// Never destroyed: worker threads may still queue results while the process exits.
Deliverer& deliverer() {
  static Deliverer* instance = new Deliverer();
  return *instance;
}

std::string defect_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::string text = e.what();
    return text.empty() ? "unknown error" : text;
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

void start_async_call(std::shared_ptr<AsyncCall> call, asio::awaitable<void> work,
                      runtime::UniqueFunction<Outcome()> finish) {
  std::shared_ptr<CancelSignal> cancel = call->cancel;
  runtime::TaskHandle task = runtime::spawn(
      std::move(work), [call = std::move(call), finish = std::move(finish)](std::exception_ptr failure) mutable {
        Outcome outcome;
        if (!failure) {
          outcome = finish();
        } else if (call->cancel->sent()) {
          outcome.kind = Outcome::Kind::kAbandoned;  // the work ended because it was cancelled
        } else {
          outcome.kind = Outcome::Kind::kPanic;
          outcome.text = defect_text(failure);
        }
        finish = nullptr;
        deliverer().post(Pending{std::move(call), std::move(outcome)});
      });
  cancel->attach(std::move(task));
}

}  // namespace sorvane::py
