#include "loop_bridge.h"

#include <sys/eventfd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/no_destructor.h"
#include "asyncio_calls.h"
#include "exit_gate.h"
#include "json_stream.h"
#include "runtime/descriptor_budget.h"
#include "runtime/runtime.h"
#include "runtime/wake_fd.h"

namespace sorvane::py {
namespace {

// Finished work of one call, waiting for its loop; or something to run there (`run` set).
struct Pending {
  PendingFuture target;
  Outcome outcome;
  runtime::UniqueFunction<void()> run;
};

}  // namespace

class LoopBridge : public std::enable_shared_from_this<LoopBridge> {
 public:
  // The bridge registered for `loop`, or a new one (see loop_bridge_of).
  static std::shared_ptr<LoopBridge> of(PyObject* loop);

  ~LoopBridge() {
    release_later(loop_ref_);
    release_later(reader_);
    MutexLock lock(mutex_);  // the last reference: nobody waits for it
    wake_.reset();  // a parent's is left to the parent to close (and to count)
  }

  // Made in the process this one was forked from: its descriptor is that process's too (a write
  // from here would wake that loop, a read could take its wake-up), its queue and lock are that
  // process's. Such a bridge is never used here, nor destroyed (keep_forever).
  bool stale() const { return generation_ != runtime::fork_generation(); }

  // Any thread, no interpreter lock needed.
  void push(Pending pending) {
    bool watch = false;
    bool call_soon = false;
    std::shared_ptr<const runtime::WakeFd> wake;
    {
      MutexLock lock(mutex_);
      queue_.push_back(std::move(pending));
      if (queue_.size() == 1) {
        if (wake_) {
          wake = wake_;
        } else {
          call_soon = !descriptor_made_ && !gone_;
        }
        if (!watching_) watch = watching_ = true;
        waiting_since_ = std::chrono::steady_clock::now();
      }
    }
    // After the queue: the reader takes the wake-ups before the queue (drain), so an outcome queued
    // after it has taken the queue always has a wake-up of its own still to come.
    if (wake) wake->signal();
    if (call_soon) {
      runtime::post_blocking([self = shared_from_this()] { self->call_reader_soon(); }, watch_done());
    }
    if (watch) arm_watch(std::chrono::seconds(1));
  }

  // Runs the loop watches itself (watched_run.h).
  std::atomic<int> watched_runs{0};

  const std::shared_ptr<PendingCalls> pending_calls = std::make_shared<PendingCalls>();

  // The wake-up descriptor, -1 once the loop has gone.
  int descriptor() {
    MutexLock lock(mutex_);
    return wake_ ? wake_->fd() : -1;
  }

 private:
  explicit LoopBridge(int fd, std::shared_ptr<runtime::DescriptorBudget> budget)
      : descriptor_made_(fd >= 0),
        // An event loop the process is forked with may still watch the number in the child.
        wake_(fd < 0 ? nullptr
                     : std::make_shared<runtime::WakeFd>(fd, std::move(budget),
                                                         runtime::WakeFd::InForkedChild::kLeftOpen)) {}

  // The reader callback, and the callback of the weak reference to the loop (loop thread,
  // interpreter lock held).
  static PyObject* on_readable(PyObject* self, PyObject*);
  static PyObject* on_loop_gone(PyObject* self, PyObject*);
  static constexpr const char* kCapsule = "_sorvane.loop_bridge";
  static PyMethodDef kOnReadable;
  static PyMethodDef kOnLoopGone;

  // The loop has gone: nothing more is delivered through the descriptor (interpreter lock held).
  void detach() {
    // The reader held for calls through the loop holds the bridge in turn: let go of it.
    Py_CLEAR(reader_);
    MutexLock lock(mutex_);
    close_descriptor();
    gone_ = true;
  }

  // On the blocking pool, for a bridge without a descriptor: has the loop call the reader. A loop
  // that cannot take the call (closed, or gone) drops the outcomes waiting, as the watch does.
  void call_reader_soon() {
    with_loop([this](PyObject* loop) {
      PyObject* called =
          loop == Py_None || !reader_ ? nullptr : call_method(loop, method_names().call_soon_threadsafe, reader_);
      if (called) {
        Py_DECREF(called);
        return;
      }
      PyErr_Clear();
      drop_waiting();
    });
  }

  // On the blocking pool: runs `f` with the interpreter lock held, given the loop (borrowed; None
  // once it has gone). When the interpreter is going away `f` does not run, and the Python objects
  // of the outcomes waiting are left alone for good.
  template <class F>
  void with_loop(F&& f) {
    ExitGatePass pass;
    if (!pass.admitted()) {
      MutexLock lock(mutex_);
      for (Pending& p : queue_) p.target.forget();
      return;
    }
    // Let go of however the scope is left: a failure here goes on to the job's completion.
    struct Held {
      PyGILState_STATE gil = PyGILState_Ensure();
      ~Held() { PyGILState_Release(gil); }
    } held;
    GilEntry entry;
    f(PyWeakref_GetObject(loop_ref_));
  }

  // The loop is closed: the outcomes waiting for it are dropped silently, as a closed loop's own
  // futures are; a stream step's item goes back to its stream. Interpreter lock held.
  void drop_waiting() {
    std::vector<Pending> undeliverable;
    {
      MutexLock lock(mutex_);
      close_descriptor();
      gone_ = true;
      undeliverable.swap(queue_);
      watching_ = false;
    }
    for (Pending& p : undeliverable)
      if (p.outcome.claim) p.outcome.claim->give_back();
  }

  // The reader (loop thread, interpreter lock held).
  void drain() {
    // The wake-ups first, then the queue: an outcome queued in between is taken now and its wake-up
    // makes one more call of the reader, which finds nothing; one queued after the queue is taken
    // wakes the loop again. Neither system call is made under the lock.
    std::shared_ptr<const runtime::WakeFd> wake;
    {
      MutexLock lock(mutex_);
      wake = wake_;
    }
    if (wake) wake->drain();
    // The batch goes out in the room the last one had, and the queue gets the room back.
    std::vector<Pending> batch = std::move(spare_);
    {
      MutexLock lock(mutex_);
      batch.swap(queue_);
    }
    deliver_all(batch);
    batch.clear();
    if (batch.capacity() <= kKeptRoom) spare_ = std::move(batch);
  }

  void deliver_all(std::vector<Pending>& batch) {
    for (Pending& p : batch) {
      if (p.run) {
        run_here(p.run);
        continue;
      }
      deliver_now(std::move(p.target), std::move(p.outcome));
    }
  }

  // A queued run: what it throws is printed, and the rest of the batch still delivered.
  static void run_here(runtime::UniqueFunction<void()>& run) {
    try {
      run();
    } catch (...) {
      if (PyErr_Occurred()) PyErr_Clear();
      raise_panic(defect_text(std::current_exception()));
      PyErr_PrintEx(0);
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
        MutexLock lock(self->mutex_);
        self->watching_ = false;
      }
      std::rethrow_exception(failure);
    };
  }

  // On a runtime loop: have outcomes been waiting for the whole delay?
  void watch(std::chrono::nanoseconds delay) {
    std::chrono::nanoseconds left{0};
    {
      MutexLock lock(mutex_);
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
    bool watch_again = false;
    with_loop([&](PyObject* loop) {
      bool closed = loop == Py_None;
      if (!closed) {
        PyObject* answer = call_method(loop, method_names().is_closed);
        closed = answer && PyObject_IsTrue(answer) == 1;
        if (!answer) PyErr_Clear();
        Py_XDECREF(answer);
      }
      if (closed) {
        drop_waiting();
      } else {
        watch_again = true;  // a loop that is not running now: look again later
      }
    });
    if (watch_again) arm_watch(std::min<std::chrono::nanoseconds>(delay * 2, std::chrono::seconds(30)));
  }

  // Closed once no push is writing it.
  void close_descriptor() REQUIRES(mutex_) { wake_.reset(); }

  PyObject* loop_ref_ = nullptr;  // a weak reference to the loop; set once, by `of`
  // The reader callback, held for calls through the loop by a bridge without a descriptor (set by
  // `of`, let go of by `detach`; both with the interpreter lock held).
  PyObject* reader_ = nullptr;
  const std::uint64_t generation_ = runtime::fork_generation();
  const bool descriptor_made_;  // false: the process had none to give; the reader is called soon instead

  Mutex mutex_;
  // The wake-up descriptor, counted in the process's budget; null once the loop has gone (or without one).
  std::shared_ptr<runtime::WakeFd> wake_ GUARDED_BY(mutex_);
  bool gone_ GUARDED_BY(mutex_) = false;  // the loop has gone, or was found closed
  std::vector<Pending> queue_ GUARDED_BY(mutex_);
  // Room for the next batch: the last one's, emptied; the reader's alone (loop thread, interpreter
  // lock held). Kept up to kKeptRoom outcomes.
  static constexpr std::size_t kKeptRoom = 256;
  std::vector<Pending> spare_;
  std::chrono::steady_clock::time_point waiting_since_ GUARDED_BY(mutex_);  // when the queue last became non-empty
  bool watching_ GUARDED_BY(mutex_) = false;
};

PyMethodDef LoopBridge::kOnReadable = {"_on_results", LoopBridge::on_readable, METH_NOARGS, nullptr};
PyMethodDef LoopBridge::kOnLoopGone = {"_on_loop_gone", LoopBridge::on_loop_gone, METH_O, nullptr};

namespace {

// The bridges of the live loops, by loop; touched with the interpreter lock held. Never destroyed.
std::unordered_map<PyObject*, std::shared_ptr<LoopBridge>>& bridges() {
  static NoDestructor<std::unordered_map<PyObject*, std::shared_ptr<LoopBridge>>> map;
  return *map;
}

// Takes `bridge` out of the registry, if it is there.
void unregister(const std::shared_ptr<LoopBridge>& bridge) {
  for (auto it = bridges().begin(); it != bridges().end(); ++it) {
    if (it->second == bridge) {
      bridges().erase(it);
      break;
    }
  }
}

// Leaves a bridge of an earlier process alone for good, and out of the registry.
void retire(std::shared_ptr<LoopBridge> bridge) {
  unregister(bridge);
  runtime::keep_forever(std::move(bridge));
}

}  // namespace

PyObject* LoopBridge::on_readable(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const std::shared_ptr<LoopBridge>& bridge = held_by<LoopBridge>(self, kCapsule, "the reader holds its bridge");
    // A loop of the parent run again in a forked child still has the parent's reader: nothing of
    // this process comes through that descriptor, and reading it could take the parent's wake-up.
    if (!bridge->stale()) bridge->drain();
    Py_RETURN_NONE;
  });
}

PyObject* LoopBridge::on_loop_gone(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const std::shared_ptr<LoopBridge>& bridge =
        held_by<LoopBridge>(self, kCapsule, "the weak reference's callback holds its bridge");
    if (bridge->stale()) {
      retire(bridge);
      Py_RETURN_NONE;
    }
    bridge->detach();
    unregister(bridge);
    Py_RETURN_NONE;
  });
}

std::shared_ptr<LoopBridge> LoopBridge::of(PyObject* loop) {
  auto found = bridges().find(loop);
  if (found != bridges().end()) {
    if (!found->second->stale()) return found->second;
    // The bridge the parent made for this loop, which the child runs again: the child makes its own.
    retire(found->second);
  }

  // The wake-up descriptor, counted in the process's budget; none when the process has none left.
  const std::shared_ptr<runtime::DescriptorBudget>& budget = runtime::DescriptorBudget::process();
  budget->take_anyway(1);
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) budget->give_back();
  std::shared_ptr<LoopBridge> bridge(new LoopBridge(fd, budget));
  // The registry entry goes with the loop: a weak reference whose callback removes it.
  PyObject* gone = function_holding(&kOnLoopGone, kCapsule, bridge);
  if (!gone) return nullptr;
  bridge->loop_ref_ = PyWeakref_NewRef(loop, gone);
  Py_DECREF(gone);
  if (!bridge->loop_ref_) return nullptr;
  PyObject* reader = function_holding(&kOnReadable, kCapsule, bridge);
  if (!reader) return nullptr;
  if (fd >= 0) {
    PyObject* fd_obj = PyLong_FromLong(fd);
    PyObject* added =
        fd_obj ? PyObject_CallMethodObjArgs(loop, method_names().add_reader, fd_obj, reader, nullptr) : nullptr;
    Py_XDECREF(fd_obj);
    if (!added) {
      Py_DECREF(reader);
      return nullptr;
    }
    Py_DECREF(added);
  }
  if (fd < 0) {
    bridge->reader_ = reader;  // the bridge's own reference, for calls through the loop
  } else {
    Py_DECREF(reader);  // the loop holds it
  }
  bridges().emplace(loop, bridge);
  return bridge;
}

std::shared_ptr<LoopBridge> loop_bridge_of(PyObject* loop) { return LoopBridge::of(loop); }

void deliver_now(PendingFuture target, Outcome outcome) {
  try {
    deliver(target.future(), outcome, target.on_done());
  } catch (...) {
    // Delivering threw in C++ (no Python error tells of it): the future gets the panic (and the
    // rest of a batch is still delivered).
    if (PyErr_Occurred()) PyErr_Clear();
    try {
      Outcome panic = panic_outcome(defect_text(std::current_exception()));
      deliver(target.future(), panic);
    } catch (...) {
      if (PyErr_Occurred()) PyErr_Clear();
      PyErr_SetString(PyExc_SystemError, "the outcome of a native task could not be delivered");
      settle_undelivered(target.future());
    }
  }
}

bool take_watch_room(LoopBridge& bridge) {
  if (bridge.watched_runs.fetch_add(1, std::memory_order_relaxed) < kWatchedRunsPerLoop) return true;
  bridge.watched_runs.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

void give_watch_room(LoopBridge& bridge) { bridge.watched_runs.fetch_sub(1, std::memory_order_relaxed); }

std::shared_ptr<PendingCalls> pending_calls(LoopBridge& bridge) { return bridge.pending_calls; }

void queue_outcome(LoopBridge& bridge, PendingFuture target, Outcome outcome) {
  bridge.push(Pending{std::move(target), std::move(outcome), nullptr});
}

void queue_on_loop(LoopBridge& bridge, runtime::UniqueFunction<void()> run) {
  bridge.push(Pending{PendingFuture(), Outcome(), std::move(run)});
}

#ifdef SORVANE_BINDING_TEST_HOOKS
int loop_bridge_descriptor(PyObject* loop) {
  auto found = bridges().find(loop);
  return found == bridges().end() ? -1 : found->second->descriptor();
}

int loop_watched_runs(PyObject* loop) {
  auto found = bridges().find(loop);
  return found == bridges().end() ? -1 : found->second->watched_runs.load();
}
#endif

}  // namespace sorvane::py
