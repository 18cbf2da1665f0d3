#include "watched_run.h"

#include <poll.h>

#include <exception>
#include <utility>
#include <vector>

#include "asyncio_calls.h"

namespace sorvane::py {

namespace {

// The runs that loops of this thread watch, in the order they began (those gone since, expired).
thread_local std::vector<std::weak_ptr<WatchedRun>> t_watched;

}  // namespace

PyMethodDef WatchedRun::kOnReadable = {"_on_readable", WatchedRun::on_readable, METH_O, nullptr};
PyMethodDef WatchedRun::kOnWritable = {"_on_writable", WatchedRun::on_writable, METH_O, nullptr};

void WatchedRun::start(PyObject* loop, std::shared_ptr<AsyncCall> call, std::unique_ptr<Work> work) {
  std::shared_ptr<WatchedRun> run(new WatchedRun(loop, std::move(call), std::move(work)));
  std::weak_ptr<WatchedRun> weak = run;
  // A step the work asks for from another thread runs on the loop through the bridge. A run
  // that is gone by then (finished, handed over, its loop closed) needs none. The work keeps this
  // for as long as it lives, so it holds the call weakly: the call holds the work once it is handed
  // over (its cancel signal holds the task).
  run->work_->drive([weak, call = std::weak_ptr<AsyncCall>(run->call_)] {
    if (std::shared_ptr<AsyncCall> c = call.lock()) {
      run_on_loop(*c, [weak] {
        if (std::shared_ptr<WatchedRun> r = weak.lock()) r->on_ready(-1, 0);
      });
    }
  });
  attach_watched(*run->call_, weak);
  std::erase_if(t_watched, [](const std::weak_ptr<WatchedRun>& w) { return w.expired(); });
  t_watched.push_back(weak);
  run->advance();
}

void WatchedRun::hand_over_this_threads() {
  if (t_watched.empty()) [[likely]]
    return;
  std::vector<std::weak_ptr<WatchedRun>> runs = std::move(t_watched);
  t_watched.clear();
  for (const std::weak_ptr<WatchedRun>& w : runs) {
    std::shared_ptr<WatchedRun> run = w.lock();
    // A run of the process this one was forked from is that process's to hand over.
    if (run && run->generation_ == runtime::fork_generation()) run->abandon(false);
  }
}

WatchedRun::~WatchedRun() {
  if (!work_) return;
  if (generation_ != runtime::fork_generation()) {
    // The parent's work: neither used nor destroyed here (that would touch the parent's locks).
    runtime::keep_forever(std::shared_ptr<Work>(std::move(work_)));
    runtime::keep_forever(std::move(call_));
    return;
  }
  // The loop let go of its watches with the work still waiting (it was closed): the runtime's loop
  // takes the work over, and its outcome goes the usual road.
  std::unique_ptr<Work> work = release_work();
  attach_task(*call_, work->hand_over(call_));
}

std::unique_ptr<WatchedRun::Work> WatchedRun::release_work() {
  give_watch_room(*call_);
  return std::move(work_);
}

void WatchedRun::abandon(bool cancel) {
  if (!work_) return;
  std::shared_ptr<WatchedRun> keep = shared_from_this();  // a watch taken off may hold the last reference
  remove_watches();
  std::unique_ptr<Work> work = release_work();
  runtime::TaskHandle task = work->hand_over(call_);
  if (cancel) {
    task.cancel();
  } else {
    attach_task(*call_, std::move(task));
  }
}

void WatchedRun::on_ready(int fd, short revents) {
  if (!work_) return;  // a step asked for before the work finished or was handed over
  std::shared_ptr<WatchedRun> keep = shared_from_this();
  remove_watches();
  if (step(fd, revents)) advance();
}

bool WatchedRun::step(int fd, short revents) {
  try {
    work_->step(fd, revents);
    return true;
  } catch (...) {
    // A handler of the work failed outside the work's own frame: the work is lost, and the
    // future gets the panic.
    release_work();
    settle_here(*call_, panic_outcome(defect_text(std::current_exception())));
    return false;
  }
}

void WatchedRun::advance() {
  for (;;) {
    if (work_->finished()) {
      Outcome outcome;
      try {
        outcome = work_->outcome();
      } catch (...) {
        outcome = panic_outcome(defect_text(std::current_exception()));
      }
      release_work();  // the sockets go back to the runtime's loop before the caller goes on
      settle_here(*call_, std::move(outcome));
      return;
    }
    const std::vector<pollfd>* fds = work_->watch();
    if (!fds) {  // something arrived meanwhile: run it first
      if (!step(-1, 0)) return;
      continue;
    }
    // Work that waits on nothing this thread watches (a timer alone; or the process had no
    // descriptor to spare for this thread, so the runtime's loop watches the sockets), or that
    // holds a lock others may wait for, goes on there.
    if (fds->empty() || work_->holds_mutexes() || !add_watches(*fds)) abandon(false);
    return;
  }
}

bool WatchedRun::add_watches(const std::vector<pollfd>& fds) {
  const MethodNames& names = method_names();
  PyObject* readable = nullptr;
  PyObject* writable = nullptr;
  bool ok = true;
  for (const pollfd& p : fds) {
    PyObject* fd = PyLong_FromLong(p.fd);
    if (!fd) {
      ok = false;
      break;
    }
    for (short event : {static_cast<short>(POLLIN), static_cast<short>(POLLOUT)}) {
      if (!(p.events & event)) continue;
      PyObject*& callback = event == POLLIN ? readable : writable;
      if (!callback) callback = function_holding(event == POLLIN ? &kOnReadable : &kOnWritable, kCapsule,
                                                 shared_from_this());
      PyObject* added =
          callback ? PyObject_CallMethodObjArgs(loop_, event == POLLIN ? names.add_reader : names.add_writer, fd,
                                                callback, fd, nullptr)
                   : nullptr;
      if (!added) {
        ok = false;
        break;
      }
      Py_DECREF(added);
      watched_.push_back(pollfd{p.fd, event, 0});
    }
    Py_DECREF(fd);
    if (!ok) break;
  }
  Py_XDECREF(readable);  // the loop holds them while they watch
  Py_XDECREF(writable);
  if (!ok) PyErr_Clear();  // a closed loop: the work goes on on the runtime's loop instead
  return ok;
}

void WatchedRun::remove_watches() {
  const MethodNames& names = method_names();
  std::vector<pollfd> watched = std::move(watched_);
  watched_.clear();
  for (const pollfd& p : watched) {
    PyObject* fd = PyLong_FromLong(p.fd);
    PyObject* removed = fd ? call_method(loop_, p.events == POLLIN ? names.remove_reader : names.remove_writer, fd)
                           : nullptr;
    Py_XDECREF(fd);
    if (removed) {
      Py_DECREF(removed);
    } else {
      PyErr_Clear();  // a closed loop has let go of them already
    }
  }
}

PyObject* WatchedRun::on_socket(PyObject* self, PyObject* fd, short revents) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    std::shared_ptr<WatchedRun> run = held_by<WatchedRun>(self, kCapsule, "the watch holds its run");
    if (run->generation_ != runtime::fork_generation()) Py_RETURN_NONE;
    const long number = PyLong_AsLong(fd);
    if (number == -1 && PyErr_Occurred()) return nullptr;
    run->on_ready(static_cast<int>(number), revents);
    Py_RETURN_NONE;
  });
}

PyObject* WatchedRun::on_readable(PyObject* self, PyObject* fd) { return on_socket(self, fd, POLLIN); }

PyObject* WatchedRun::on_writable(PyObject* self, PyObject* fd) { return on_socket(self, fd, POLLOUT); }

}  // namespace sorvane::py
