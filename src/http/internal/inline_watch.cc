/*
 * Moves the polling of a shard's sockets between the loop's reactor and the poll() of a thread
 * that runs work inline. set_driver ties a transfer to its thread's watcher, claim lends a socket,
 * collect and dispatch carry wanted events to poll() and results back to libcurl, and release
 * returns the sockets to the reactor. A watch's borrower decides who polls it; the watcher's own
 * list may be out of date, so it is checked against that under the shard's mutex.
 */
#include "http/internal/inline_watch.h"

#include <curl/curl.h>
#include <poll.h>

#include <algorithm>

#include "http/internal/shard.h"
#include "http/internal/socket_watch.h"
#include "http/internal/transfer.h"

namespace sorvane::http {

void InlineWatcher::add(int fd) {
  // A socket number comes back when libcurl asks again for a kept-alive connection.
  if (std::find(fds_.begin(), fds_.end(), fd) == fds_.end()) fds_.push_back(fd);
}

void InlineWatcher::collect(std::vector<pollfd>& out) {
  std::shared_ptr<Shard> shard = shard_.lock();
  if (!shard) return;
  MutexLock lock(shard->mutex);
  // Compacts the list in place: of 5, 7, 9 with 7 no longer ours, 9 moves to index 1 and two
  // remain.
  std::size_t kept = 0;
  for (int fd : fds_) {
    auto it = shard->watches.find(fd);
    if (it == shard->watches.end() || it->second->borrower.get() != this) continue;  // gone, or not ours
    fds_[kept++] = fd;
    const int want = it->second->want;
    short events = 0;
    if (want & CURL_POLL_IN) events |= POLLIN;
    if (want & CURL_POLL_OUT) events |= POLLOUT;
    if (events) out.push_back(pollfd{fd, events, 0});
  }
  fds_.resize(kept);
}

void InlineWatcher::dispatch(const pollfd* fds, std::size_t count) {
  std::shared_ptr<Shard> shard = shard_.lock();
  if (!shard) return;
  Shard::PostingLock lock(*shard);
  for (std::size_t i = 0; i < count; ++i) {
    const short r = fds[i].revents;
    if (!r) continue;
    // Looked up afresh each time, since the action for an earlier descriptor can make libcurl drop
    // this one.
    auto it = shard->watches.find(fds[i].fd);
    if (it == shard->watches.end() || it->second->borrower.get() != this) continue;
    int flags = 0;
    // A hang-up counts as readable, so that libcurl reads what is left and meets the end of the
    // stream.
    if (r & (POLLIN | POLLHUP)) flags |= CURL_CSELECT_IN;
    if (r & POLLOUT) flags |= CURL_CSELECT_OUT;
    if (r & (POLLERR | POLLNVAL)) flags |= CURL_CSELECT_ERR;
    shard->action(fds[i].fd, flags);
  }
}

void InlineWatcher::release() {
  std::shared_ptr<Shard> shard = shard_.lock();
  if (!shard) return;
  Shard::PostingLock lock(*shard);
  // From here lent_to_inline lends this watcher nothing more, though transfers may still hold it
  // as their driver.
  active_ = false;
  for (int fd : fds_) {
    auto it = shard->watches.find(fd);
    if (it == shard->watches.end() || it->second->borrower.get() != this) continue;
    std::shared_ptr<SocketWatch> w = it->second;
    w->borrower.reset();
    shard->arm_reactor(w);
  }
  fds_.clear();
  shard->after_curl();  // reports any socket the reactor refused
}

// ---- the shard's side ----

void Shard::set_driver(Transfer& t) {
  runtime::InlineContext* context = runtime::InlineContext::current();
  if (!context) {
    t.driver.reset();
    return;
  }
  runtime::LocalSource* source = context->source(this, [&]() -> std::shared_ptr<runtime::LocalSource> {
    return std::make_shared<InlineWatcher>(weak_from_this(), context->waker());
  });
  if (!source) {  // the thread watches nothing itself (it has no wake-up descriptor): the loop does
    t.driver.reset();
    return;
  }
  t.driver = static_cast<InlineWatcher*>(source)->shared_from_this();
  if (t.sock >= 0) {
    auto it = watches.find(t.sock);
    if (it != watches.end() && !it->second->borrower) claim(it->second, t.driver);
  }
}

bool Shard::lent_to_inline(const std::shared_ptr<SocketWatch>& w, Transfer* t) {
  // A loan already made stands, even when `t` has another driver.
  if (!w->borrower && t && t->driver && t->driver->active()) claim(w, t->driver);
  if (!w->borrower) return false;
  // Its watcher polls it with the events collected before it slept: make it collect again.
  if (!w->borrower->on_owner_thread()) w->borrower->wake();
  return true;
}

void Shard::claim(const std::shared_ptr<SocketWatch>& w, const std::shared_ptr<InlineWatcher>& by) {
  w->borrower = by;
  by->add(w->fd);
  if (!by->on_owner_thread()) by->wake();
}

}  // namespace sorvane::http
