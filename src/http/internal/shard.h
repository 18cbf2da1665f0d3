// One shard of a client's connection pool: a libcurl multi handle with its own connections,
// driven by events.
//
// A client keeps, for each runtime loop and for each group of the threads that run work inline
// (blocking callers), shards for whole exchanges and shards for streams, as many as the line's
// concurrency needs (http/internal/pool.h). A transfer goes to a shard of the line of the thread
// that starts it (its loop's on a loop thread, its group's otherwise), so work on a loop never
// waits for another loop's events or locks, blocking callers do not queue on one another's, and a
// thread that runs work inline keeps using the same connections.
//
// A shard has one mutex that serialises every libcurl call on it and on its transfers, and no
// thread of its own: libcurl is driven with curl_multi_socket_action by whoever has something to
// hand it:
//   - a coroutine that sends a request adds the transfer and lets libcurl start it at once, on the
//     coroutine's own thread (http/exchange.cc);
//   - the shard's loop watches the sockets libcurl asks about (socket callback -> an async wait on
//     the loop's reactor, http/internal/shard_sockets.cc) and libcurl's one timer (timer callback ->
//     one steady_timer), and hands each event to libcurl;
//   - a thread running work inline (block_on) that waits for a transfer watches that transfer's
//     socket itself while it sleeps, so the reply is read on the thread that waits for it and no
//     loop thread is involved (http/internal/inline_watch.cc; a reader of the loop's path can skip
//     it: a socket lent to an inline thread is simply not the loop's to watch meanwhile).
// The cost of an event follows the sockets that are ready, not the transfers that are open.
//
// libcurl's callbacks run with the mutex held; the completions they produce are collected and
// posted once it is released (PostingLock), so a resumed coroutine may call into the client again.
//
// Every descriptor a shard holds counts in the descriptor budget (runtime/descriptor_budget.h):
// each connection socket from its opening to its closing (libcurl opens and closes them through
// the shard's callbacks), and the multi handle's own wake-up pair while the multi handle exists
// (made at the first transfer, closed with the idle connections). A transfer reserves a slot
// before it is attached, for the connection it may open; the slot becomes that connection's when
// libcurl opens one for it, and goes back as soon as it is seen to reuse a kept one instead.
#pragma once

// A standard header first: Asio reads the standard library's configuration macros (aligned
// allocation among them) when it is first included, and every file must see the same choice.
#include <cstddef>

#include <curl/curl.h>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "http/client.h"
#include "http/internal/idle_connections.h"
#include "http/internal/proxy_route.h"
#include "http/internal/transfer.h"
#include "runtime/async.h"
#include "runtime/completion.h"
#include "runtime/descriptor_budget.h"

namespace sorvane::http {

class InlineWatcher;
class TrustStore;
struct SocketWatch;
struct Transfer;

using SteadyTime = std::chrono::steady_clock::time_point;

// Owned through shared_ptr: by the client's shard table, by each of its transfers, and for a
// moment by every timer and socket wait that fires (they hold a weak_ptr; so does the descriptor
// budget, which asks it to release its idle connections). Destroying it takes its transfers out,
// closes its connections and posts every completion still pending. A shard made in the process
// this one was forked from is never used nor destroyed here (stale()).
struct Shard : runtime::IdleDescriptors, std::enable_shared_from_this<Shard> {
  // A completion gathered under the mutex, with what it is posted with.
  using ReadyCompletion = std::pair<runtime::Completion, std::error_code>;

  Shard(const Settings& settings, TrustStore* trust, const ProxyRoute& proxy, runtime::Placement home,
        std::shared_ptr<runtime::DescriptorBudget> budget);
  ~Shard() override;

  // runtime::IdleDescriptors: requests wait for descriptors; on the shard's loop, its idle
  // connections are closed (all at once when no transfer runs, else as transfers end).
  void release_idle() override;

  // Holds the shard's mutex; when released, posts the completions gathered under it (complete()),
  // so that no coroutine resumes while the mutex is held.
  class SCOPED_CAPABILITY PostingLock {
   public:
    explicit PostingLock(Shard& shard) ACQUIRE(shard.mutex) : shard_(shard), lock_(shard.mutex) {}
    ~PostingLock() RELEASE() {
      shard_.mutex.assert_held();
      if (shard_.ready.empty()) {
        lock_.unlock();
        return;
      }
      // The list is swapped for this thread's spare one, emptied but with its room, so that neither
      // side allocates again once both have grown. (Posting runs no handler here, but should a
      // lock be released inside another's posting, the inner one simply finds no spare list.)
      std::vector<ReadyCompletion> ready = std::move(spare_ready());
      ready.swap(shard_.ready);
      lock_.unlock();
      for (auto& [completion, ec] : ready) completion.post(ec);
      ready.clear();
      spare_ready() = std::move(ready);
    }
    PostingLock(const PostingLock&) = delete;
    PostingLock& operator=(const PostingLock&) = delete;

   private:
    // This thread's emptied list of completions, kept for the next release.
    static std::vector<ReadyCompletion>& spare_ready() {
      thread_local std::vector<ReadyCompletion> spare;
      return spare;
    }

    Shard& shard_;
    MutexLock lock_;
  };

  // Made in the process this one was forked from: its connections, sockets, timers and lock are
  // that process's. Nothing of it is used or destroyed here (HttpClient::Pool, Response::close).
  bool stale() const { return generation != runtime::fork_generation(); }

  asio::any_io_executor loop() const { return runtime::executor(home); }

  // ---- Everything below runs with `mutex` held. ----

  // Gathers `c` to be posted with `ec` when the mutex is released.
  void complete(runtime::Completion c, std::error_code ec = {}) REQUIRES(mutex) {
    if (c) ready.emplace_back(std::move(c), ec);
  }

  // -- transfers --

  // Gives `t` a configured easy handle: a spare one (with what it kept from its last request), or a
  // new one (none when libcurl cannot make one).
  void take_easy(Transfer& t) REQUIRES(mutex);

  // `url` parsed, shared by the shard's handles that point at it, and parsed again only once none
  // does (null when libcurl refuses it or has no URL API: see parse_url).
  std::shared_ptr<const ParsedUrl> parsed_url(const std::string& url) REQUIRES(mutex);

  // Lets go of the spare handles beyond what the connections still kept (and the transfers still
  // running) could use at once: called as idle connections close.
  void trim_spare_handles() REQUIRES(mutex);
  // Adds the transfer (holding its reservation, or none when it is to reuse a connection) to the
  // multi handle, made now if there is none, and lets libcurl start it.
  void attach(const std::shared_ptr<Transfer>& t) REQUIRES(mutex);
  // Takes a running transfer out of the pool (its connection is closed unless libcurl can keep
  // it), marking it finished with `code`.
  void detach(Transfer& t, CURLcode code) REQUIRES(mutex);
  // The status line and headers of `t` have arrived: the waiting sender may go on.
  void publish_head(Transfer& t, int status) REQUIRES(mutex);
  // Lets a transfer that the write callback paused take bytes again.
  void unpause(Transfer& t) REQUIRES(mutex);
  // Hands an event on `fd` to libcurl (CURL_CSELECT_* flags), then after_curl().
  void action(int fd, int flags) REQUIRES(mutex);
  // After every libcurl call: runs the timeouts libcurl asked to have run at once, finishes the
  // transfers that are done, and keeps the loop's timer in step with libcurl's.
  void after_curl() REQUIRES(mutex);

  // -- sockets: the loop's reactor (http/internal/shard_sockets.cc) --

  // libcurl's socket callback for `fd` (of transfer `t`, when libcurl names one): what to watch.
  void update_watch(Transfer* t, int fd, int what) REQUIRES(mutex);
  // Waits on the loop's reactor for what `w` wants (unless an inline thread watches it).
  void arm_reactor(const std::shared_ptr<SocketWatch>& w) REQUIRES(mutex);
  // Drops `w`'s registration and borrower; its pending waits do nothing.
  void forget(SocketWatch& w) REQUIRES(mutex);
  // Forgets the watch of socket `fd`, if any, and takes it out of `watches`.
  void forget_fd(int fd) REQUIRES(mutex);

  // -- sockets: lent to a thread running work inline (http/internal/inline_watch.cc) --

  // Makes `t` driven by the inline work running on this thread, if any, or by the loop.
  void set_driver(Transfer& t) REQUIRES(mutex);
  // True when `w` is watched by an inline thread rather than the loop (lent now to `t`'s inline
  // driver if it has one); the inline thread is told to look at it again.
  bool lent_to_inline(const std::shared_ptr<SocketWatch>& w, Transfer* t) REQUIRES(mutex);
  void claim(const std::shared_ptr<SocketWatch>& w, const std::shared_ptr<InlineWatcher>& by) REQUIRES(mutex);

  // -- connections kept idle, and their expiry --

  // Keeps libcurl's connection cache open to every connection the shard holds (each holds a slot of
  // the budget, and the idle ones expire on their own: `idle`). While requests wait for
  // descriptors, it keeps none: each connection given back beside another is closed, and once no
  // transfer runs every idle one is.
  void keep_connections() REQUIRES(mutex);
  // libcurl took the kept connection `fd` back idle: its idle lifetime starts now.
  void went_idle(int fd) REQUIRES(mutex);
  // The transfer `t` is done (before it leaves the multi handle): the connection libcurl kept from
  // it went idle now, unless another transfer uses it (see shard_sockets.cc).
  void gave_back_connection(Transfer& t) REQUIRES(mutex);
  // Promises one of the idle connections that no transfer has been promised yet to a transfer about
  // to be attached, which will reuse it and so needs no slot of the budget for a connection of its
  // own; false when there is none. The promise ends when the transfer is attached (or never is:
  // IdleClaim in exchange.cc).
  bool claim_idle() REQUIRES(mutex);
  // Gives back the slot the transfer reserved for a connection, if it still holds it.
  void release_reservation(Transfer& t) REQUIRES(mutex);
  // The transfer ended: the sockets opened for it that libcurl closed without a word (connection
  // attempts it gave up on) give their slots back.
  void account_closed_attempts(Transfer& t) REQUIRES(mutex);
  // Forgets the connection socket `fd` (closed now, or found closed) and gives its slot back.
  void drop_connection(int fd) REQUIRES(mutex);
  // libcurl closed every connection (its multi handle is gone): those it closed without a word are
  // forgotten too.
  void forget_closed_connections() REQUIRES(mutex);

  // How many transfers the shard runs, and how many of its connections are idle, as of its last
  // call into libcurl: read without the mutex when a transfer picks its shard (HttpClient::Pool).
  std::atomic<std::size_t> transfers_running{0};
  std::atomic<std::size_t> connections_idle{0};
  // The idle connections promised to transfers not attached yet (claim_idle); ended without the
  // mutex by a transfer abandoned before it was attached.
  std::atomic<std::size_t> idle_claims{0};

  // ---- Immutable after construction. ----
  const Settings settings;
  TrustStore* const trust;  // process-lifetime
  const ProxyRoute proxy;   // the client's, as read when it was built
  const runtime::Placement home;
  const std::uint64_t generation = runtime::fork_generation();
  const std::shared_ptr<runtime::DescriptorBudget> budget;  // the process's (a test's own)

  // Guards every member below, every libcurl call on `multi` and its easy handles, and every
  // Transfer of this shard (and SocketWatch, and InlineWatcher's state: the lock checks cannot
  // name another object's mutex there, so those say it in words).
  Mutex mutex;

  CURLM* multi GUARDED_BY(mutex) = nullptr;  // made by the first transfer, after each close_all_idle
  using ActiveMap = std::unordered_map<CURL*, std::shared_ptr<Transfer>>;
  ActiveMap active GUARDED_BY(mutex);  // the transfers attached to `multi`
  // Nodes of `active` whose transfers left, used again for the next ones (no allocation per request).
  std::vector<ActiveMap::node_type> spare_active GUARDED_BY(mutex);
  // The sockets libcurl asked to have watched, by descriptor number (see socket_watch.h for why
  // by number).
  std::unordered_map<int, std::shared_ptr<SocketWatch>> watches GUARDED_BY(mutex);
  // Configured easy handles kept for the next requests, each with what it kept of its last one.
  struct SpareHandle {
    CURL* easy;
    HandleKeeps kept;
  };
  std::vector<SpareHandle> spare GUARDED_BY(mutex);
  std::vector<std::weak_ptr<const ParsedUrl>> parsed_urls GUARDED_BY(mutex);  // see parsed_url
  // The most transfers attached at once since the kept connections were last looked at: as many
  // spare handles are kept (at least kSpareHandles), so that a burst like the last one makes none.
  std::size_t peak_active GUARDED_BY(mutex) = 0;
  std::vector<int> broken GUARDED_BY(mutex);  // sockets the reactor refused, reported to libcurl as failed
  // Posted when the mutex is released.
  std::vector<ReadyCompletion> ready GUARDED_BY(mutex);

  // libcurl's timer.
  bool run_timeouts_now GUARDED_BY(mutex) = false;
  std::optional<SteadyTime> timer_due GUARDED_BY(mutex);  // libcurl's deadline
  std::optional<SteadyTime> timer_armed GUARDED_BY(mutex);  // the deadline of the loop's armed wait
  std::uint64_t timer_gen GUARDED_BY(mutex) = 0;  // counts armed waits, so a superseded one is ignored
  std::unique_ptr<asio::steady_timer> timer GUARDED_BY(mutex);

  // Connections.
  std::size_t kept_limit GUARDED_BY(mutex) = 0;  // the multi handle's CURLMOPT_MAXCONNECTS
  // The connection sockets libcurl holds open, by number: the identity each was opened with
  // (runtime/fork_close.h). Each holds a slot of the budget. libcurl closes a connection attempt it
  // gives up on (a connect that timed out or was abandoned, the loser of two tried at once) without
  // calling the shard: such a socket is found gone later (account_closed_attempts).
  std::unordered_map<int, std::uint64_t> connections GUARDED_BY(mutex);
  bool close_idle_due GUARDED_BY(mutex) = false;  // close_all_idle once libcurl's call is over
  // The kept connections no transfer uses, each with the time it went idle.
  IdleConnections idle GUARDED_BY(mutex);
  // The idle timer: armed for the first idle lifetime to run out (its end, while a wait is armed).
  std::optional<SteadyTime> idle_timer_due GUARDED_BY(mutex);
  std::unique_ptr<asio::steady_timer> idle_timer GUARDED_BY(mutex);

 private:
  // Sets transfers_running and connections_idle from the shard's own account.
  void publish_counts() REQUIRES(mutex);
  // Makes the multi handle (its wake-up pair taken from the budget); false when libcurl cannot.
  bool make_multi() REQUIRES(mutex);
  // With no transfer running: closes the multi handle, which closes every idle connection (libcurl
  // has no call that closes idle connections alone), and forgets their sockets.
  void close_all_idle() REQUIRES(mutex);
  // Sets the options every request of the shard shares, once per easy handle (a recycled handle
  // keeps them). False when libcurl refuses one.
  bool configure_handle(CURL* easy) REQUIRES(mutex);
  void finish(CURL* easy, CURLcode code) REQUIRES(mutex);
  // Enters `t` into `active`, and takes the transfer at `it` out of it.
  void add_active(const std::shared_ptr<Transfer>& t) REQUIRES(mutex);
  std::shared_ptr<Transfer> take_active(ActiveMap::iterator it) REQUIRES(mutex);
  void recycle(Transfer& t) REQUIRES(mutex);
  void arm_timer() REQUIRES(mutex);
  void on_timer_fired(std::uint64_t gen) REQUIRES(mutex);
  void run_timeouts() REQUIRES(mutex);
  // Closes the idle connections whose lifetime has run out, and arms the idle timer for the next.
  void close_expired() REQUIRES(mutex);
  void arm_idle_timer() REQUIRES(mutex);

  // libcurl's callbacks (the shard is their user data; for on_open_socket the easy handle, for
  // on_header and on_body the Transfer).
  static size_t on_header(char* data, size_t size, size_t count, void* user);
  static size_t on_body(char* data, size_t size, size_t count, void* user);
  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* user, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* user);
  static int on_close_socket(void* user, curl_socket_t fd);
  static curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address);
};

}  // namespace sorvane::http
