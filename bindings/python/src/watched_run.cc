#include "watched_run.h"

#include <poll.h>

#include <exception>
#include <utility>
#include <vector>

namespace sorvane::py {

namespace {

// The runs that loops of this thread watch, in the order they began (those gone since, expired).
thread_local std::vector<std::weak_ptr<WatchedRun>> t_watched;

}  // namespace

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
  // The loop let go of its watch set with the work still waiting (it was closed): the runtime's loop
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
  std::shared_ptr<WatchSet> set = set_.lock();
  if (!set) {
    set = watch_set(*call_, loop_);
    if (!set) return false;  // a closed loop, or no descriptor for a set: the work goes on on the runtime's loop
    set_ = set;
  }
  for (const pollfd& p : fds) {
    for (short event : {static_cast<short>(POLLIN), static_cast<short>(POLLOUT)}) {
      if (!(p.events & event)) continue;
      if (!set->add(p.fd, event, shared_from_this())) return false;  // those added go with abandon()
      watched_.push_back(pollfd{p.fd, event, 0});
    }
  }
  return true;
}

void WatchedRun::remove_watches() {
  std::vector<pollfd> watched = std::move(watched_);
  watched_.clear();
  std::shared_ptr<WatchSet> set = set_.lock();
  if (!set) return;  // a closed loop has let go of them already
  for (const pollfd& p : watched) set->remove(p.fd, p.events);
}

}  // namespace sorvane::py
