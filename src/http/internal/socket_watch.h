// The sockets libcurl asks a shard to watch, and their registrations with the loop's reactor.
//
// libcurl reports through its socket callback what to wait for on each socket (in, out, both, or
// nothing more: remove). A shard keeps one SocketWatch per socket number (Shard::watches) and waits
// for what it wants with an async wait on its loop's reactor; each event goes to libcurl
// (Shard::action). This header holds the watch of one socket; the shard's members that keep and
// arm them are in shard_sockets.cc.
//
// A kept-alive connection keeps its registration between transfers: libcurl removes its socket
// when a transfer ends and reports it again when the next one uses the connection, and registering
// afresh each time would cost three system calls per request. libcurl's own slot for a socket
// (curl_multi_assign) cannot carry such a registration: libcurl forgets the slot at every removal,
// while the connection stays open until our close callback. So the watches are kept by socket
// number, and the number must still name the registered socket when it comes back:
//   - a network socket is closed only through our close callback (Shard::on_close_socket), which
//     forgets its watch; the registration of such a socket stays while libcurl keeps it idle;
//   - except one whose transfer is removed while it connects: libcurl may close that one without
//     our callback (and report its removal after the close), so it is forgotten at its removal
//     (a connection can be kept only once a response came on it);
//   - any other socket (libcurl's resolver wake-up pipe, closed without our callback) is
//     registered afresh whenever libcurl reports its number again.
#pragma once

// A standard header first: Asio reads the standard library's configuration macros (aligned
// allocation among them) when it is first included, and every file must see the same choice.
#include <cstddef>

#include <asio/posix/stream_descriptor.hpp>
#include <memory>

namespace sorvane::http {

class InlineWatcher;

// One socket libcurl asked to have watched. Owned by its shard's `watches` (shared_ptr; a pending
// reactor wait holds one too). Every field is guarded by the mutex of the shard that made it.
//
// A socket that must be registered afresh gets a new SocketWatch, and the waits of the old one find
// it dead (`alive` false). The one registration made again in place drops the interest in writing
// (Shard::arm_reactor), when no wait of the watch is pending.
struct SocketWatch {
  explicit SocketWatch(int f) : fd(f) {}
  const int fd;
  int want = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits; none while libcurl keeps the socket idle
  bool alive = true;  // false once forgotten: its waits do nothing
  // A connection's socket (one libcurl opened through the shard's open callback): libcurl closes it
  // only through our close callback, so its registration stays valid while libcurl keeps it idle
  // between transfers (a kept-alive connection), whoever watched it (the loop or an inline thread).
  bool kept_across_transfers = false;
  bool armed_read = false;  // a wait is pending
  bool armed_write = false;
  bool watched_write = false;  // the registration includes writing (a wait for it was armed)
  std::unique_ptr<asio::posix::stream_descriptor> reactor;  // registered with the loop on first need
  // The inline thread watching it instead of the loop, while it does (http/internal/inline_watch.h).
  std::shared_ptr<InlineWatcher> borrower;
};

}  // namespace sorvane::http
