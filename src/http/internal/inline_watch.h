// Sockets lent to a thread that runs work inline (block_on, runtime/local_wait.h): the fast path
// of a blocking call, which sends its request and reads the reply on its own thread.
//
// While such a thread waits for one of a shard's transfers (Transfer::driver), it watches that
// transfer's sockets itself in its poll() and hands their events to libcurl; the loop does not
// watch them meanwhile (SocketWatch::borrower). When the work ends, or moves to a loop, the
// sockets are handed back to the loop's reactor. Everything else about a socket (what libcurl
// wants, when it is forgotten) stays the shard's (http/internal/socket_watch.h).
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "runtime/local_wait.h"

namespace sorvane::http {

struct Shard;

// The sockets of one shard that one inline run watches itself. Made by the shard for the inline
// context of the thread that waits (one per context and shard, kept by the context until its work
// ends) and held by the transfers it drives and the sockets lent to it. It holds its shard weakly.
class InlineWatcher final : public runtime::LocalSource, public std::enable_shared_from_this<InlineWatcher> {
 public:
  InlineWatcher(std::weak_ptr<Shard> shard, runtime::Waker waker)
      : shard_(std::move(shard)), waker_(std::move(waker)), owner_(std::this_thread::get_id()) {}

  // ---- With the shard's mutex held. ----
  // False once the work ended or moved to a loop: it watches nothing more.
  bool active() const { return active_; }
  bool on_owner_thread() const { return std::this_thread::get_id() == owner_; }
  // Makes the owner collect its sockets again (any thread).
  void wake() const { waker_.wake(); }
  // Lists socket `fd` among those it watches (its shard's watch names this watcher its borrower).
  void add(int fd);

  // runtime::LocalSource, on the owner thread; each takes the shard's mutex.
  void collect(std::vector<pollfd>& out) override;
  void dispatch(const pollfd* fds, std::size_t count) override;
  void release() override;

 private:
  const std::weak_ptr<Shard> shard_;
  const runtime::Waker waker_;
  const std::thread::id owner_;
  bool active_ = true;    // guarded by the shard's mutex
  std::vector<int> fds_;  // the borrowed sockets, by number; guarded by the shard's mutex
};

}  // namespace sorvane::http
