// The shard's sockets, watched on its loop's reactor: the part of the shard (shard.h) that keeps a
// SocketWatch (socket_watch.h) for each socket libcurl asks about and hands its events to libcurl.
#include "http/internal/shard.h"

#include <curl/curl.h>

#include <asio/error.hpp>

#include "http/internal/curl_library.h"
#include "http/internal/inline_watch.h"
#include "http/internal/socket_watch.h"
#include "http/internal/transfer.h"

namespace sorvane::http {

void Shard::update_watch(Transfer* t, int fd, int what) {
  if (what == CURL_POLL_REMOVE) {
    if (t && t->sock == fd) t->sock = -1;
    auto it = watches.find(fd);
    // A connection can be kept only once a response came on it. One given up before that (its
    // transfer removed while connecting) is closed, and libcurl does not always close such a socket
    // through our close callback: a registration kept for it would be taken for the next socket
    // that gets its number.
    const bool may_be_kept = !t || t->head_seen;
    if (it != watches.end() && it->second->kept_across_transfers && may_be_kept) {
      // A kept-alive connection between transfers: its registration stays for the next one.
      it->second->want = 0;
      it->second->borrower.reset();
      went_idle(fd);
      return;
    }
    forget_fd(fd);
    return;
  }
  auto [it, added] = watches.try_emplace(fd);
  if (!added) idle.remove(fd);  // a kept connection, used again
  if (added) {
    it->second = std::make_shared<SocketWatch>(fd);
    // A connection's socket (opened through on_open_socket), not libcurl's resolver pipe.
    it->second->kept_across_transfers = connections.count(fd) != 0;
  } else if (it->second->reactor && !it->second->kept_across_transfers) {
    // libcurl's idea of this number changed. It may be another socket by now (libcurl closes its
    // resolver's wake-up socket without telling), which the reactor's registration would not
    // cover: register afresh.
    auto fresh = std::make_shared<SocketWatch>(fd);
    fresh->borrower = std::move(it->second->borrower);
    fresh->kept_across_transfers = connections.count(fd) != 0;
    forget(*it->second);
    it->second = std::move(fresh);
  }
  std::shared_ptr<SocketWatch> w = it->second;
  w->want = what & (CURL_POLL_IN | CURL_POLL_OUT);
  if (t) {
    t->sock = fd;
    if (connections.count(fd)) {  // a connection (not libcurl's resolver pipe)
      t->used_connection = true;
      // A kept connection, reused: the slot reserved for a new one goes back at once.
      if (t->sockets_opened == 0) release_reservation(*t);
    }
  }
  if (lent_to_inline(w, t)) return;
  arm_reactor(w);
}

// libcurl reports a socket only when the sockets a transfer waits on change between its calls: a
// transfer that reuses a kept connection and gets its whole reply within one call (a quick server,
// a small reply) is never reported, and neither is the connection going back to the cache. Its
// idle clock still has to start afresh, or the connection would be closed a lifetime after an
// earlier use, just after it was used again. A connection reported for the transfer is told of by
// libcurl when no transfer waits on it any more (update_watch).
void Shard::gave_back_connection(Transfer& t) {
  if (t.used_connection) return;
  curl_socket_t fd = CURL_SOCKET_BAD;
  // The connection libcurl kept from the transfer; none when it closed it.
  if (curl().easy_getinfo(t.easy, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD) return;
  if (!connections.count(fd)) return;  // not a socket of this shard's
  auto [it, added] = watches.try_emplace(fd);
  if (added) {
    it->second = std::make_shared<SocketWatch>(fd);
    it->second->kept_across_transfers = true;
  }
  if (it->second->want) return;  // another transfer (multiplexed on it) waits on it
  went_idle(fd);
}

namespace {

// Takes the socket out of the reactor (libcurl owns the descriptor); pending waits complete as
// cancelled.
void drop_registration(SocketWatch& w) {
  if (!w.reactor) return;
  w.reactor->release();
  w.reactor.reset();
  w.armed_read = w.armed_write = w.watched_write = false;
}

}  // namespace

void Shard::arm_reactor(const std::shared_ptr<SocketWatch>& w) {
  if (!w->alive || w->borrower) return;
  const bool read = (w->want & CURL_POLL_IN) && !w->armed_read;
  const bool write = (w->want & CURL_POLL_OUT) && !w->armed_write;
  if (!read && !write) return;
  // Once the reactor has watched a socket for writing it keeps asking for that too, and it re-arms
  // its interest with every wait: a socket that can take data (nearly always) then wakes the loop
  // at once, for nothing, each time a wait for reading is armed (for each request on a kept
  // connection). So a socket that waited to write (while it connected, say) and now waits only to
  // read, with no wait pending, is registered afresh, for reading (once per connection).
  if (w->reactor && w->watched_write && !write && !w->armed_write && !w->armed_read) drop_registration(*w);
  if (!w->reactor) {
    auto d = std::make_unique<asio::posix::stream_descriptor>(loop());
    std::error_code ec;
    d->assign(w->fd, ec);
    if (ec) {
      // Not something the reactor can watch: libcurl hears of the failure after this call.
      broken.push_back(w->fd);
      return;
    }
    w->reactor = std::move(d);
  }
  auto on_ready = [weak = weak_from_this(), w](bool reading, std::error_code ec) {
    auto shard = weak.lock();
    if (!shard) return;
    PostingLock lock(*shard);
    if (!w->alive) return;  // forgotten (or registered afresh as a new watch)
    (reading ? w->armed_read : w->armed_write) = false;
    if (w->borrower || !w->want) return;  // its inline watcher handles it, or libcurl keeps it idle
    if (ec != asio::error::operation_aborted) {
      int flags = reading ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
      if (ec) flags |= CURL_CSELECT_ERR;
      shard->action(w->fd, flags);
    }
    shard->arm_reactor(w);
    shard->after_curl();  // reports a socket the reactor refused
  };
  if (read) {
    w->armed_read = true;
    w->reactor->async_wait(asio::posix::stream_descriptor::wait_read,
                           [on_ready](std::error_code ec) mutable { on_ready(true, ec); });
  }
  if (write) {
    w->armed_write = true;
    w->watched_write = true;
    w->reactor->async_wait(asio::posix::stream_descriptor::wait_write,
                           [on_ready](std::error_code ec) mutable { on_ready(false, ec); });
  }
}

void Shard::forget(SocketWatch& w) {
  w.alive = false;
  drop_registration(w);
  // A thread that watches it in a loop of its own (an asyncio loop) takes its watch off now,
  // before the number can come back as another socket.
  if (w.borrower && !w.borrower->on_owner_thread()) w.borrower->wake();
  w.borrower.reset();
}

void Shard::forget_fd(int fd) {
  auto it = watches.find(fd);
  if (it == watches.end()) return;
  std::shared_ptr<SocketWatch> w = std::move(it->second);
  watches.erase(it);
  idle.remove(fd);
  forget(*w);
}

}  // namespace sorvane::http
