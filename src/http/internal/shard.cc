#include "http/internal/shard.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cerrno>
#include <climits>
#include <functional>
#include <string_view>

#include "http/internal/curl_library.h"
#include "http/internal/socket_watch.h"
#include "http/internal/transfer.h"
#include "http/internal/trust_store.h"
#include "http/limits.h"
#include "runtime/fork_close.h"

namespace sorvane::http {
namespace {

// The easy handles a shard keeps for its next requests whatever the load (more while a recent
// burst had more transfers at once: see peak_active).
constexpr std::size_t kSpareHandles = 32;

void free_spare_handle(Shard::SpareHandle& h) {
  curl().easy_cleanup(h.easy);
  h.kept.destroy();
}

// The most of a streamed body kept that its reader has not asked for yet.
constexpr std::size_t kHighWater = 64 * 1024;

// The descriptors a multi handle holds of its own: the socket pair it can be woken through.
constexpr std::size_t kMultiDescriptors = 2;

// libcurl's connection cache with no limit of its own on the connections it keeps: the budget
// bounds them, and the shard closes the idle ones (IdleConnections).
constexpr std::size_t kNoConnectionLimit = std::size_t{1} << 30;

}  // namespace

Shard::Shard(const Settings& s, TrustStore* t, const ProxyRoute& p, runtime::Placement loop,
             std::shared_ptr<runtime::DescriptorBudget> b)
    : settings(s), trust(t), proxy(p), home(loop), budget(std::move(b)), idle(s.idle_lifetime) {}

Shard::~Shard() {
  MutexLock lock(mutex);
  for (auto& [easy, t] : active) {
    curl().multi_remove_handle(multi, easy);
    t->attached = false;
    release_reservation(*t);
  }
  active.clear();
  if (multi) {
    curl().multi_cleanup(multi);  // closes the pooled connections (on_close_socket forgets them)
    budget->give_back(kMultiDescriptors);
  }
  forget_closed_connections();
  for (auto& [fd, w] : watches) forget(*w);
  watches.clear();
  if (timer) timer->cancel();
  if (idle_timer) idle_timer->cancel();
  for (SpareHandle& h : spare) free_spare_handle(h);
  for (auto& [completion, ec] : ready) completion.post(ec);
}

bool Shard::make_multi() {
  CURLM* m = curl().multi_init();
  if (!m) return false;
  budget->take_anyway(kMultiDescriptors);
  curl().multi_setopt(m, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  kept_limit = budget->contended() ? 1 : kNoConnectionLimit;
  curl().multi_setopt(m, CURLMOPT_MAXCONNECTS, static_cast<long>(kept_limit));
  curl().multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &Shard::on_socket);
  curl().multi_setopt(m, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
  curl().multi_setopt(m, CURLMOPT_TIMERFUNCTION, &Shard::on_timer);
  curl().multi_setopt(m, CURLMOPT_TIMERDATA, static_cast<void*>(this));
  multi = m;
  return true;
}

bool Shard::configure_handle(CURL* easy) {
  bool ok = set_timeouts(easy, settings.timeout);
  auto set = [&](CURLoption opt, auto value) { ok = ok && curl().easy_setopt(easy, opt, value) == CURLE_OK; };
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  // A kept connection idle longer than this is closed rather than used again.
  const auto idle = std::chrono::ceil<std::chrono::seconds>(settings.idle_lifetime).count();
  set(CURLOPT_MAXAGE_CONN, static_cast<long>(std::clamp<long long>(idle, 1, LONG_MAX)));
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl loads no roots of its own: every TLS context gets the process's shared store.
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_SSL_CTX_FUNCTION, &use_trust_store);
  set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(trust));
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADERFUNCTION, &Shard::on_header);
  set(CURLOPT_WRITEFUNCTION, &Shard::on_body);
  set(CURLOPT_CLOSESOCKETFUNCTION, &Shard::on_close_socket);
  set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
  set(CURLOPT_OPENSOCKETFUNCTION, &Shard::on_open_socket);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(easy));
  return ok;
}

void Shard::take_easy(Transfer& t) {
  if (!spare.empty()) {
    SpareHandle& h = spare.back();
    t.easy = h.easy;
    t.kept = std::move(h.kept);
    spare.pop_back();
    return;
  }
  CURL* easy = curl().easy_init();
  if (easy && !configure_handle(easy)) {
    curl().easy_cleanup(easy);
    return;
  }
  t.easy = easy;
}

std::shared_ptr<const ParsedUrl> Shard::parsed_url(const std::string& url) {
  for (auto it = parsed_urls.begin(); it != parsed_urls.end();) {
    if (std::shared_ptr<const ParsedUrl> kept = it->lock()) {
      if (kept->text == url) return kept;
      ++it;
    } else {
      it = parsed_urls.erase(it);  // no handle points at it any more
    }
  }
  std::shared_ptr<const ParsedUrl> parsed = parse_url(url);
  if (parsed) parsed_urls.push_back(parsed);
  return parsed;
}

// ---- transfers ----

void Shard::after_curl() {
  for (int round = 0; multi && round < 8; ++round) {
    int running = 0;
    while (!broken.empty()) {
      int fd = broken.back();
      broken.pop_back();
      curl().multi_socket_action(multi, fd, CURL_CSELECT_ERR, &running);
    }
    // Bounded: should libcurl keep asking, the loop's timer (armed for now) takes over.
    for (int i = 0; i < 32 && run_timeouts_now; ++i) {
      run_timeouts_now = false;
      run_timeouts();
    }
    int left = 0;
    bool any = false;
    while (CURLMsg* msg = curl().multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;
      finish(easy, code);  // invalidates msg
      any = true;
    }
    if (!any && !run_timeouts_now && broken.empty()) break;
  }
  if (std::exchange(close_idle_due, false) && active.empty()) close_all_idle();
  arm_timer();
  publish_counts();
}

void Shard::publish_counts() {
  transfers_running.store(active.size(), std::memory_order_relaxed);
  connections_idle.store(idle.size(), std::memory_order_relaxed);
}

void Shard::action(int fd, int flags) {
  int running = 0;
  curl().multi_socket_action(multi, fd, flags, &running);
  after_curl();
}

void Shard::attach(const std::shared_ptr<Transfer>& t) {
  add_active(t);
  t->attached = true;
  if (!multi && !make_multi()) {
    finish(t->easy, CURLE_OUT_OF_MEMORY);
    return;
  }
  close_idle_due = false;
  keep_connections();
  if (curl().multi_add_handle(multi, t->easy) != CURLM_OK) {
    finish(t->easy, CURLE_FAILED_INIT);
    return;
  }
  after_curl();
}

void Shard::detach(Transfer& t, CURLcode code) {
  if (!t.attached) return;
  curl().multi_remove_handle(multi, t.easy);
  if (auto it = active.find(t.easy); it != active.end()) take_active(it);
  t.attached = false;
  release_reservation(t);
  account_closed_attempts(t);
  keep_connections();
  recycle(t);
  t.finished = true;
  t.result = code;
  complete(t.take_waiter());
  after_curl();
}

void Shard::finish(CURL* easy, CURLcode code) {
  auto it = active.find(easy);
  if (it == active.end()) return;
  std::shared_ptr<Transfer> t = take_active(it);
  if (multi) {
    gave_back_connection(*t);
    curl().multi_remove_handle(multi, easy);
  }
  t->attached = false;
  release_reservation(*t);
  account_closed_attempts(*t);
  keep_connections();
  if (code == CURLE_OK && !t->head_seen) {
    long status = 0;
    curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    publish_head(*t, static_cast<int>(status));
  }
  recycle(*t);
  t->finished = true;
  t->result = code;
  complete(t->take_waiter());
}

void Shard::add_active(const std::shared_ptr<Transfer>& t) {
  if (spare_active.empty()) {
    active.emplace(t->easy, t);
  } else {
    ActiveMap::node_type node = std::move(spare_active.back());
    spare_active.pop_back();
    node.key() = t->easy;
    node.mapped() = t;
    active.insert(std::move(node));
  }
  peak_active = std::max(peak_active, active.size());
}

std::shared_ptr<Transfer> Shard::take_active(ActiveMap::iterator it) {
  ActiveMap::node_type node = active.extract(it);
  std::shared_ptr<Transfer> t = std::move(node.mapped());
  spare_active.push_back(std::move(node));
  return t;
}

void Shard::publish_head(Transfer& t, int status) {
  release_reservation(t);  // it has its connection: one opened for it, or a kept one it reuses
  t.head_seen = true;
  t.head_ready = true;
  t.let_go_of_sent_body();
  t.status = static_cast<std::uint16_t>(std::clamp(status, 0, 65535));
  t.headers = std::move(t.block_headers);
  if (const std::string* cl = t.headers.first("content-length")) t.content_length = std::atoll(cl->c_str());
  complete(t.take_waiter());
}

// Keeps a finished transfer's easy handle for the next request (unless libcurl sent its request
// again itself: see Transfer::recycle_handle).
void Shard::recycle(Transfer& t) {
  if (!t.easy) return;
  if (spare.size() < std::max(kSpareHandles, peak_active) && t.recycle_handle) {
    if (t.own_timeout) set_timeouts(t.easy, settings.timeout);
    // Keeps the shard's options (configure_handle), and what the handle keeps of this request.
    spare.push_back(SpareHandle{t.easy, std::move(t.kept)});
  } else {
    curl().easy_cleanup(t.easy);
  }
  t.easy = nullptr;
}

void Shard::trim_spare_handles() {
  peak_active = active.size() + idle.size();
  while (spare.size() > std::max(kSpareHandles, peak_active)) {
    free_spare_handle(spare.back());
    spare.pop_back();
  }
}

void Shard::unpause(Transfer& t) {
  if (t.attached) {
    curl().easy_pause(t.easy, CURLPAUSE_CONT);
    after_curl();
  }
}

// ---- connections ----

void Shard::release_reservation(Transfer& t) {
  if (std::exchange(t.reserved, false)) budget->give_back();
}

void Shard::account_closed_attempts(Transfer& t) {
  for (const auto& [fd, identity] : t.opened) {
    auto it = connections.find(fd);
    // Closed through the shard's callback, or counted again for a later socket of its number.
    if (it == connections.end() || it->second != identity) continue;
    if (runtime::still_open(fd, identity)) continue;  // the transfer's connection, kept or in use
    runtime::closed_elsewhere(fd, identity);
    drop_connection(fd);
  }
  t.opened.clear();
}

void Shard::drop_connection(int fd) {
  if (connections.erase(fd)) budget->give_back();
}

void Shard::forget_closed_connections() {
  for (const auto& [fd, identity] : connections) {
    runtime::closed_elsewhere(fd, identity);
    budget->give_back();
  }
  connections.clear();
}

void Shard::release_idle() {
  asio::post(loop(), [weak = weak_from_this()] {
    auto shard = weak.lock();
    if (!shard || shard->stale()) return;
    PostingLock lock(*shard);
    if (!shard->budget->contended()) return;  // served meanwhile
    shard->keep_connections();
    if (std::exchange(shard->close_idle_due, false) && shard->active.empty()) shard->close_all_idle();
  });
}

// While requests wait for descriptors the cache's limit is one: libcurl then closes every
// connection given back beside another (the one idle longest first; its descriptor goes to the
// first in line), and once no transfer runs the last idle ones are closed too (close_all_idle, when
// libcurl's call is over). Otherwise libcurl keeps every connection: each holds a slot of the
// budget, and the idle ones expire on their own clocks (close_expired).
void Shard::keep_connections() {
  if (!multi) return;
  const bool contended = budget->contended();
  const std::size_t wanted = contended ? 1 : kNoConnectionLimit;
  if (wanted != kept_limit) {
    kept_limit = wanted;
    curl().multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(wanted));
  }
  if (contended && active.empty()) close_idle_due = true;
}

bool Shard::claim_idle() {
  if (idle.size() <= idle_claims.load(std::memory_order_relaxed)) return false;
  idle_claims.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void Shard::went_idle(int fd) {
  idle.went_idle(fd, std::chrono::steady_clock::now());
  arm_idle_timer();
}

// A kept connection idle for its whole lifetime is closed now, not when libcurl next looks at its
// cache (which an idle shard never does): libcurl has no call that closes one connection, so it is
// shut down (both ways: the provider sees it closed at once) and forgotten here; libcurl never uses
// a connection it finds dead, and closes its descriptor (through on_close_socket) when it next looks
// at its cache. Once no transfer runs and none is left idle, the multi handle is closed, which
// closes every descriptor at once.
void Shard::close_expired() {
  for (int fd : idle.take_expired(std::chrono::steady_clock::now())) {
    ::shutdown(fd, SHUT_RDWR);
    forget_fd(fd);
  }
  if (active.empty() && idle.size() == 0) {
    close_all_idle();
    return;
  }
  trim_spare_handles();
  arm_idle_timer();
  publish_counts();
}

// Armed for the first idle lifetime to run out. A connection used again meanwhile is no longer
// idle, so when the timer ends, each connection's own lifetime is looked at again (close_expired).
void Shard::arm_idle_timer() {
  const std::optional<SteadyTime> due = idle.next_expiry();
  if (!due || (idle_timer_due && *idle_timer_due <= *due)) return;
  if (!idle_timer) idle_timer = std::make_unique<asio::steady_timer>(loop());
  idle_timer->expires_at(*due);  // a wait still armed completes as cancelled
  idle_timer_due = due;
  idle_timer->async_wait([weak = weak_from_this()](std::error_code ec) {
    if (ec) return;
    auto shard = weak.lock();
    if (!shard) return;
    PostingLock lock(*shard);
    shard->idle_timer_due.reset();
    shard->close_expired();
  });
}

void Shard::close_all_idle() {
  if (!multi) return;
  // libcurl has no call that closes idle connections alone; with no transfer running, closing
  // the multi handle closes exactly those. The next transfer makes a new one.
  curl().multi_cleanup(multi);  // on_close_socket forgets each socket and gives its slot back
  multi = nullptr;
  budget->give_back(kMultiDescriptors);
  forget_closed_connections();
  for (auto& [fd, w] : watches) forget(*w);
  watches.clear();
  idle.clear();
  trim_spare_handles();
  broken.clear();
  run_timeouts_now = false;
  timer_due.reset();
  timer_armed.reset();
  ++timer_gen;  // a wait still armed is ignored
  publish_counts();
}

// ---- libcurl's timer ----

void Shard::arm_timer() {
  if (!timer_due) return;  // a wait still armed finds nothing due and stops
  if (timer_armed && *timer_armed <= *timer_due) return;
  if (!timer) timer = std::make_unique<asio::steady_timer>(loop());
  timer->expires_at(*timer_due);  // a wait still armed completes as cancelled and is ignored
  timer_armed = timer_due;
  const std::uint64_t gen = ++timer_gen;
  timer->async_wait([weak = weak_from_this(), gen](std::error_code) {
    auto shard = weak.lock();
    if (!shard) return;
    PostingLock lock(*shard);
    shard->on_timer_fired(gen);
  });
}

void Shard::on_timer_fired(std::uint64_t gen) {
  if (gen != timer_gen) return;
  timer_armed.reset();
  if (!timer_due) return;
  if (*timer_due > std::chrono::steady_clock::now()) {
    arm_timer();
    return;
  }
  run_timeouts();
  after_curl();
}

// Lets libcurl handle its expired timeouts. It then reports its next deadline afresh (none
// when it has none), so the one known so far is dropped.
void Shard::run_timeouts() {
  timer_due.reset();
  int running = 0;
  curl().multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
}

// ---- libcurl's callbacks (with the mutex held: they run inside a libcurl call) ----

size_t Shard::on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  Shard& shard = *t.shard;
  shard.mutex.assert_held();  // a libcurl call on the shard runs it
  const size_t len = size * count;
  t.answered = true;
  if (t.head_seen) return len;  // trailers are not kept
  if (t.take_head_line(std::string_view(data, len))) shard.publish_head(t, t.block_status);
  return len;
}

size_t Shard::on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  Shard& shard = *t.shard;
  shard.mutex.assert_held();
  const size_t len = size * count;
  t.answered = true;
  if (!t.head_seen) {
    long code = 0;
    curl().easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    shard.publish_head(t, static_cast<int>(code));
  }
  if (!t.whole && t.inbox.size() >= kHighWater) {
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;  // curl keeps these bytes and hands them over again on resume
  }
  if (t.whole && len > t.limit - t.inbox.size()) {
    // The reader wants no more than this: keep the limit's worth and end the transfer here.
    t.inbox.append(data, t.limit - t.inbox.size());
    t.cut = true;
    return 0;  // libcurl ends the transfer (a write error) and closes its connection
  }
  if (t.whole) make_room(t.inbox, len, t.limit);
  t.inbox.append(data, len);
  if (!t.whole) shard.complete(t.take_waiter());
  return len;
}

int Shard::on_socket(CURL* easy, curl_socket_t fd, int what, void* user, void*) {
  auto& shard = *static_cast<Shard*>(user);
  shard.mutex.assert_held();  // a libcurl call on the multi handle runs it
  Transfer* t = nullptr;
  char* priv = nullptr;
  if (easy && curl().easy_getinfo(easy, CURLINFO_PRIVATE, &priv) == CURLE_OK) t = reinterpret_cast<Transfer*>(priv);
  shard.update_watch(t, fd, what);
  return 0;
}

int Shard::on_timer(CURLM*, long timeout_ms, void* user) {
  auto& shard = *static_cast<Shard*>(user);
  shard.mutex.assert_held();
  if (timeout_ms < 0) {
    shard.timer_due.reset();
  } else {
    shard.timer_due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (timeout_ms == 0) shard.run_timeouts_now = true;
  }
  return 0;
}

int Shard::on_close_socket(void* user, curl_socket_t fd) {
  auto& shard = *static_cast<Shard*>(user);
  shard.mutex.assert_held();
  if (shard.connections.count(fd)) {
    runtime::closing_here(fd);
    shard.drop_connection(fd);
  }
  shard.forget_fd(fd);
  return ::close(fd);
}

// Opens a connection's socket (for the easy handle `user`) as libcurl would, noting on its
// transfer why it could not. The socket takes the slot its transfer reserved (or one more, when
// the transfer has none left: a second connection for it), and is noted for a forked child to
// close.
curl_socket_t Shard::on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  const curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
  const int error = errno;
  char* priv = nullptr;
  if (curl().easy_getinfo(static_cast<CURL*>(user), CURLINFO_PRIVATE, &priv) != CURLE_OK || priv == nullptr)
    return fd;
  auto& t = *reinterpret_cast<Transfer*>(priv);
  if (fd == CURL_SOCKET_BAD) {
    t.open_errno = error;
    return fd;
  }
  Shard& shard = *t.shard;
  shard.mutex.assert_held();
  // A socket of this number that the shard still counts was closed by libcurl without a word.
  if (shard.connections.count(fd)) shard.drop_connection(fd);
  const std::uint64_t identity = runtime::close_in_forked_child(fd);
  shard.connections.emplace(fd, identity);
  ++t.sockets_opened;
  t.opened.emplace_back(fd, identity);
  if (t.used_connection) t.recycle_handle = false;  // libcurl sends the request again itself
  if (!std::exchange(t.reserved, false)) shard.budget->take_anyway(1);
  return fd;
}

}  // namespace sorvane::http
