#include "async_call.h"

#include <mutex>
#include <optional>
#include <utility>

#include "base/mutex.h"
#include "asyncio_calls.h"
#include "json_stream.h"
#include "loop_bridge.h"
#include "watched_run.h"

namespace sorvane::py {
namespace {

// The one-shot cancel signal of an awaitable call. The done callback sends it (at most once) when
// the future is cancelled; sending cancels the task, which abandons the work where it waits. Any
// thread; its state is guarded by its own mutex.
class CancelSignal {
 public:
  // Also gives back the item of a stream step at once, so a step the caller starts next (a retry
  // after a timeout) finds it.
  void send() {
    std::shared_ptr<StepClaim> claim;
    std::shared_ptr<WatchedRun> watched;
    {
      MutexLock lock(mutex_);
      if (sent_) return;
      sent_ = true;
      if (task_) task_->cancel();
      claim = std::move(claim_);
      watched = watched_.lock();
    }
    if (claim) claim->give_back();
    if (watched) watched->abandon(/*cancel=*/true);
  }

  // The run on the caller's loop whose work the signal abandons (the loop's thread).
  void attach_watched(std::weak_ptr<WatchedRun> run) {
    MutexLock lock(mutex_);
    watched_ = std::move(run);
  }

  // The claim of the stream step whose future this signal watches.
  void attach_claim(std::shared_ptr<StepClaim> claim) {
    MutexLock lock(mutex_);
    claim_ = std::move(claim);
  }

  // The task whose work the signal abandons; a signal sent before the task existed cancels it now.
  void attach(runtime::TaskHandle task) {
    MutexLock lock(mutex_);
    task_ = std::move(task);
    if (sent_) task_->cancel();
  }

  bool sent() const {
    MutexLock lock(mutex_);
    return sent_;
  }

  // Counts the call in its loop's pending calls for as long as this signal lives: until its work
  // has ended and its future has been set (or its done callback has run). Returns
  // PendingCalls::count_in's peak.
  int count_in(std::shared_ptr<PendingCalls> pending) {
    pending_ = std::move(pending);
    return pending_->count_in();
  }
  ~CancelSignal() {
    if (pending_) pending_->count_out();
  }

 private:
  std::shared_ptr<PendingCalls> pending_;  // set once, before the signal is shared
  mutable Mutex mutex_;
  bool sent_ GUARDED_BY(mutex_) = false;
  std::optional<runtime::TaskHandle> task_ GUARDED_BY(mutex_);
  std::shared_ptr<StepClaim> claim_ GUARDED_BY(mutex_);
  std::weak_ptr<WatchedRun> watched_ GUARDED_BY(mutex_);
};

constexpr const char* kCancelCapsule = "_sorvane.cancel_signal";

// The done callback (loop thread, interpreter lock held).
PyObject* on_future_done(PyObject* self, PyObject* future) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const std::shared_ptr<CancelSignal>& signal =
        held_by<CancelSignal>(self, kCancelCapsule, "the done callback holds its cancel signal");
    if (future_is(future, method_names().cancelled)) signal->send();
    Py_RETURN_NONE;
  });
}

PyMethodDef kDoneCallback = {"_on_future_done", on_future_done, METH_O, nullptr};

}  // namespace

class AsyncCall {
 public:
  explicit AsyncCall(std::shared_ptr<LoopBridge> b) : bridge(std::move(b)) {}
  AsyncCall(const AsyncCall&) = delete;
  AsyncCall& operator=(const AsyncCall&) = delete;

  PendingFuture target;  // moved to the bridge with the outcome
  std::shared_ptr<LoopBridge> bridge;
  int pending_peak = 0;  // recent_pending_peak
  std::shared_ptr<CancelSignal> cancel = std::make_shared<CancelSignal>();
};

std::shared_ptr<AsyncCall> begin_async_call(PyObject* loop, PyObject** future_out) {
  std::shared_ptr<LoopBridge> bridge = loop_bridge_of(loop);
  if (!bridge) return nullptr;

  const MethodNames& names = method_names();
  auto call = std::make_shared<AsyncCall>(std::move(bridge));
  PyObject* future = call_method(loop, names.create_future);
  if (!future) return nullptr;
  PyObject* on_done = function_holding(&kDoneCallback, kCancelCapsule, call->cancel);
  call->target = PendingFuture(future, on_done);
  if (!on_done) return nullptr;
  PyObject* added = call_method(future, names.add_done_callback, on_done);
  if (!added) return nullptr;
  Py_DECREF(added);
  call->pending_peak = call->cancel->count_in(pending_calls(*call->bridge));

  *future_out = Py_NewRef(future);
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
    queue_outcome(*call->bridge, std::move(call->target), std::move(outcome));
  };
}

void attach_task(AsyncCall& call, runtime::TaskHandle task) { call.cancel->attach(std::move(task)); }

void settle_here(AsyncCall& call, Outcome outcome) { deliver_now(std::move(call.target), std::move(outcome)); }

void run_on_loop(AsyncCall& call, runtime::UniqueFunction<void()> run) { queue_on_loop(*call.bridge, std::move(run)); }

void attach_watched(AsyncCall& call, std::weak_ptr<WatchedRun> run) { call.cancel->attach_watched(std::move(run)); }

bool take_watch_room(AsyncCall& call) { return take_watch_room(*call.bridge); }

int recent_pending_peak(const AsyncCall& call) { return call.pending_peak; }

void give_watch_room(AsyncCall& call) { give_watch_room(*call.bridge); }

void attach_claim(AsyncCall& call, std::shared_ptr<StepClaim> claim) { call.cancel->attach_claim(std::move(claim)); }

}  // namespace sorvane::py
