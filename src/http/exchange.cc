// The exchange operations (http/exchange.h): sending a request and reading its body, as
// coroutines, on libcurl's multi interface driven by events; and the Response they hand over
// (http/client.h), which closes its transfer when dropped.
//
// Where the rest lives (src/http/internal/):
//   pool.*               a client's pool (and HttpClient's members, which make and read it): its
//                        shards per runtime loop and per forked process
//   shard.*              one shard: a multi handle, its mutex, its transfers, libcurl's timer and
//                        the connections it keeps idle (read this first: it says who drives libcurl)
//   shard_sockets.cc     the shard's sockets, watched on the loop's reactor (the watch of one
//                        socket: socket_watch.h)
//   transfer.*           one request and its response on an easy handle
//   inline_watch.*       the fast path of a blocking call: a thread running work inline watches
//                        its transfer's sockets itself (a reader of the loop's path can skip it)
//   curl_library.*       libcurl, loaded on first use
//   trust_store.*, proxy_route.*, environment.h
//                        what a client reads when it is built
// and beside this file, text.h: the ASCII helpers of header names and URL schemes.
#include "http/exchange.h"

#include <algorithm>
#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/defect.h"
#include "base/text_buffer.h"
#include "http/internal/curl_library.h"
#include "http/internal/pool.h"
#include "http/internal/shard.h"
#include "http/text.h"
#include "http/internal/transfer.h"
#include "runtime/completion.h"
#include "runtime/descriptor_budget.h"

namespace sorvane::http {

Response::Response(std::shared_ptr<Transfer> transfer, std::uint16_t status, HeaderMap headers)
    : transfer_(std::move(transfer)), status_(status), headers_(std::move(headers)) {}

Response::Response(Response&& other) noexcept = default;

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    close();
    transfer_ = std::move(other.transfer_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
  }
  return *this;
}

Response::~Response() { close(); }

void Response::close() {
  if (!transfer_) return;
  if (transfer_->shard->stale()) {
    // Received by the process this one was forked from: its transfer runs on that process's
    // connection and is left to it, untouched.
    runtime::keep_forever(std::move(transfer_));
    return;
  }
  std::shared_ptr<Shard> shard = transfer_->shard;
  {
    Shard::PostingLock lock(*shard);
    if (!transfer_->finished) shard->detach(*transfer_, CURLE_ABORTED_BY_CALLBACK);
  }
  transfer_.reset();
}

namespace {

// When the wait `handler` stands for is cancelled: `f(shard, transfer)` with the shard's mutex held,
// if the transfer is still there.
template <class Handler, class F>
void on_cancel_locked(Handler& handler, const std::shared_ptr<Shard>& shard, const std::shared_ptr<Transfer>& t, F f) {
  runtime::on_cancel(handler, [shard, weak = std::weak_ptr<Transfer>(t), f = std::move(f)](asio::cancellation_type) {
    auto t = weak.lock();
    if (!t) return;
    Shard::PostingLock lock(*shard);
    f(*shard, *t);
  });
}

// Where a request goes: its shard, and whether one of the shard's idle connections is promised to
// it (Shard::claim_idle), which it will reuse. The promise lasts until the transfer is attached, or
// goes with the sender.
class Destination {
 public:
  Destination(std::shared_ptr<Shard> shard, bool reuses) : shard_(std::move(shard)), reuses_(reuses) {}
  ~Destination() { end_promise(); }
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;

  const std::shared_ptr<Shard>& shard() const { return shard_; }
  bool reuses() const { return reuses_; }
  void end_promise() {
    if (std::exchange(reuses_, false)) shard_->idle_claims.fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  std::shared_ptr<Shard> shard_;
  bool reuses_;
};

// A shard of this thread's line (its loop's, or its caller group's), with an idle connection
// promised when it has one (not to a request that goes out once more, on a new connection: `fresh`).
// When it has none, another shard that keeps one is better than a new connection (a handshake for
// the provider, a slot of the budget, perhaps a wait for one): the request reuses that connection,
// its events handled on that shard's loop; the loops' shards are asked first, this thread's loop's
// first. (Requests spread over the loops evenly, so this happens where one loop's share of a burst
// is a little more than the connections its share of the last one left it, or where a thread
// blocks on a call after awaitables.)
//
// A request on a loop takes a connection kept for the threads that block on calls only when the
// process has no descriptor to spare for one of its own. Such a connection stays on its callers'
// shard, whose lock a caller holds while it drives its exchange, and every later request that took
// it would be handled there, on that shard's loop, beside the caller: measured, awaitables that
// took the idle connections of earlier blocking calls ran a third slower.
Destination destination(HttpClient::Pool& pool, bool streamed, bool fresh) {
  std::shared_ptr<Shard> here = pool.shard_here(streamed);
  if (fresh) return Destination(std::move(here), false);
  {
    MutexLock lock(here->mutex);
    if (here->claim_idle()) return Destination(std::move(here), true);
  }
  const bool callers_lines = !runtime::on_worker_thread() || here->budget->available() < 1;
  for (std::shared_ptr<Shard>& other : pool.shards_with_idle(streamed, runtime::here(), callers_lines)) {
    if (other == here || runtime::ready_to_wait(other->home) != 0) continue;
    MutexLock lock(other->mutex);
    if (other->claim_idle()) return Destination(std::move(other), true);
  }
  return Destination(std::move(here), false);
}

// Parks the coroutine until the transfer makes progress (`ready` tells, with the mutex held,
// whether there is something to take already). With an idle limit, a timer ends the wait first
// when nothing arrives. A cancelled wait throws.
template <class Ready>
asio::awaitable<void> wait_for(const std::shared_ptr<Shard>& shard, const std::shared_ptr<Transfer>& t, Ready ready,
                               std::optional<std::chrono::nanoseconds> idle = std::nullopt) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
      [&](auto handler) {
        on_cancel_locked(handler, shard, t, [](Shard& s, Transfer& t) {
          s.mutex.assert_held();
          s.complete(t.take_waiter(), asio::error::operation_aborted);
        });
        Shard::PostingLock lock(*shard);
        if (ready(*t)) {
          shard->complete(runtime::Completion(std::move(handler)));
          return;
        }
        t->waiter = runtime::Completion(std::move(handler));
        shard->set_driver(*t);
        // Beyond a century the limit is no practical limit: leave the timer out.
        if (idle && *idle < std::chrono::hours(24 * 365 * 100)) {
          const std::uint64_t id = ++t->wait_id;
          t->timer = std::make_unique<asio::steady_timer>(shard->loop());
          t->timer->expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(*idle));
          t->timer->async_wait([shard, weak = std::weak_ptr<Transfer>(t), id](std::error_code ec) {
            if (ec) return;
            auto t = weak.lock();
            if (!t) return;
            Shard::PostingLock lock(*shard);
            if (t->wait_id != id || !t->waiter) return;
            t->idle_expired = true;
            shard->complete(t->take_waiter());
          });
        }
      },
      asio::use_awaitable);
}

}  // namespace

asio::awaitable<Result<Response, HttpError>> send(const HttpClient& client, Request request) {
  if (CurlLibrary::get() == nullptr) {
    if (auto loaded = load_library(); !loaded.ok()) {
      // No descriptor to load it with: the request could not be sent, as one that finds no
      // descriptor for its connection.
      if (const int os_error = loaded.error().os_error) co_return err(HttpError{sending_error(request.url, os_error)});
      co_return err(std::move(loaded).error());
    }
  }
  if (!starts_with_ci(request.url, "http://") && !starts_with_ci(request.url, "https://"))
    co_return err(HttpError{builder_error(request.url)});
  const std::chrono::milliseconds limit = request.timeout.value_or(client.settings().timeout);
  if (limit.count() <= 0) co_return err(HttpError{sending_error(request.url)});
  // The loop watches the connection and its timers: what it needs for that (its reactor) may not
  // be had when the process is out of descriptors.
  if (const int error = runtime::ready_to_wait(runtime::here())) co_return err(HttpError{sending_error(request.url, error)});

  const auto started = std::chrono::steady_clock::now();
  for (bool again = false;; again = true) {
    // The exchange's time, what is left of it when the request goes out again.
    std::chrono::milliseconds left =
        limit - std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (left.count() <= 0) co_return err(HttpError{sending_error(request.url)});
    Destination to = destination(*client.pool(), request.streamed, again);
    const std::shared_ptr<Shard>& shard = to.shard();
    auto t = std::make_shared<Transfer>(shard, shard->budget.get());
    std::shared_ptr<const ParsedUrl> parsed;
    {
      MutexLock lock(shard->mutex);
      shard->take_easy(*t);
      if (t->easy) parsed = shard->parsed_url(request.url);
    }
    if (!t->set_up(request, shard->proxy, std::move(parsed), again))
      co_return err(HttpError{builder_error(t->url.empty() ? request.url : t->url)});

    // A descriptor for the connection it may open, unless it reuses an idle one: waited for within
    // the exchange's time when the process's budget has none free. (A request that reuses none after
    // all, its connection found closed meanwhile, takes one anyway when its connection is opened.)
    if (to.reuses()) {
      // Nothing to take: the idle connection holds its slot already.
    } else if (shard->budget->try_take()) {
      t->reserved = true;
    } else {
      const auto asked = std::chrono::steady_clock::now();
      t->reserved = co_await runtime::wait_for_descriptor(shard->budget, shard->loop(), left);
      left -= std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
      // Out of time: the slot (when one came at the last moment) goes back with the transfer.
      if (!t->reserved || left.count() <= 0) co_return err(HttpError{sending_error(t->url)});
    }
    if (left != shard->settings.timeout) {
      if (!set_timeouts(t->easy, left)) co_return err(HttpError{builder_error(t->url)});
      t->own_timeout = true;
    }

    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
        [&](auto handler) {
          on_cancel_locked(handler, shard, t, [](Shard& s, Transfer& t) {
            s.mutex.assert_held();
            if (runtime::Completion c = t.take_waiter()) {
              s.detach(t, CURLE_ABORTED_BY_CALLBACK);
              s.complete(std::move(c), asio::error::operation_aborted);
            }
          });
          Shard::PostingLock lock(*shard);
          t->waiter = runtime::Completion(std::move(handler));
          shard->set_driver(*t);
          to.end_promise();  // from now on the transfer counts as the shard's (attach)
          shard->attach(t);
        },
        asio::use_awaitable);

    MutexLock lock(shard->mutex);
    if (t->head_ready) {
      std::uint16_t status = t->status;
      HeaderMap headers = std::move(t->headers);
      lock.unlock();
      co_return Response(std::move(t), status, std::move(headers));
    }
    if (!again && t->failed_on_kept_connection()) {
      // The provider had closed the kept connection (as servers close idle ones on their own
      // clock) and never answered: the same request goes out once more, on a new connection.
      request.url = std::move(t->url);
      request.body = std::move(t->body);
      continue;
    }
    const bool refused = t->result == CURLE_UNSUPPORTED_PROTOCOL || t->result == CURLE_URL_MALFORMAT;
    co_return err(HttpError{refused ? builder_error(t->url) : sending_error(t->url, t->open_errno)});
  }
}

asio::awaitable<Result<WholeBody, HttpError>> read_body(Response& response, std::size_t max_bytes) {
  std::shared_ptr<Transfer> t = response.transfer();
  std::shared_ptr<Shard> shard = t ? t->shard : nullptr;
  SORVANE_ASSERT(t != nullptr, "a response body is read from a live response");
  // A forked child never reads from its parent's connection: the body is lost to it.
  if (shard->stale()) co_return err(HttpError{std::string(kBodyError)});
  {
    Shard::PostingLock lock(*shard);
    if (!t->whole) {
      t->whole = true;
      t->limit = max_bytes;
      if (t->inbox.size() > max_bytes) {
        // More than wanted arrived before the body was asked for.
        t->inbox.resize(max_bytes);
        t->cut = true;
        if (!t->finished) shard->detach(*t, CURLE_WRITE_ERROR);
      } else if (t->content_length > 0 && static_cast<std::size_t>(t->content_length) > t->inbox.size()) {
        // Room for the whole body at once: this thread's spare room when it is large enough, else
        // exactly the body's size (a string's own reserve would at least double what it holds).
        const std::size_t whole = std::min({static_cast<std::size_t>(t->content_length), max_bytes, std::size_t{64} << 20});
        std::string room = take_text_buffer();
        if (room.capacity() < whole) {
          give_back_text_buffer(std::move(room));  // kept for a shorter text
          std::string().swap(room);
        }
        room.reserve(whole);
        room.append(t->inbox);
        t->inbox.swap(room);
      }
    }
    if (std::exchange(t->paused, false)) shard->unpause(*t);
  }
  co_await wait_for(shard, t, [](Transfer& t) { return t.finished; });
  MutexLock lock(shard->mutex);
  if (t->cut) co_return WholeBody{std::move(t->inbox), true};
  if (t->result != CURLE_OK) co_return err(HttpError{std::string(kBodyError)});
  co_return WholeBody{std::move(t->inbox), false};
}

asio::awaitable<BodyPiece> next_piece(Response& response, std::optional<std::chrono::nanoseconds> idle_timeout) {
  std::shared_ptr<Transfer> t = response.transfer();
  std::shared_ptr<Shard> shard = t ? t->shard : nullptr;
  SORVANE_ASSERT(t != nullptr, "a response body is read from a live response");
  if (shard->stale()) {
    // A forked child never reads from its parent's connection: the rest of the body is lost to it.
    BodyPiece piece;
    piece.kind = BodyPiece::Kind::Failed;
    piece.error = HttpError{std::string(kBodyError)};
    co_return piece;
  }
  for (bool waited = false;; waited = true) {
    {
      Shard::PostingLock lock(*shard);
      BodyPiece piece;
      if (!t->inbox.empty()) {
        piece.kind = BodyPiece::Kind::Data;
        piece.data.swap(t->inbox);
        if (std::exchange(t->paused, false)) shard->unpause(*t);
        co_return piece;
      }
      if (t->finished) {
        piece.kind = t->result == CURLE_OK ? BodyPiece::Kind::End : BodyPiece::Kind::Failed;
        if (t->result != CURLE_OK) piece.error = HttpError{std::string(kBodyError)};
        co_return piece;
      }
      if (waited && std::exchange(t->idle_expired, false)) {
        piece.kind = BodyPiece::Kind::IdleTimeout;
        co_return piece;
      }
      t->idle_expired = false;
    }
    co_await wait_for(shard, t, [](Transfer& t) { return !t.inbox.empty() || t.finished; }, idle_timeout);
  }
}

}  // namespace sorvane::http
