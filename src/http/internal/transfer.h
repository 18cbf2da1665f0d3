// One request and its response on a libcurl easy handle: the request's options, the head and body
// as libcurl hands them over, and the one coroutine waiting for it. The transfer is what its shard
// drives (http/internal/shard.h): the shard's header and write callbacks fill it in and wake the
// waiting coroutine.
//
// Streamed bodies are pulled: the write callback keeps at most about kHighWater bytes (shard.cc)
// that the reader has not asked for and pauses the transfer beyond that; taking the bytes resumes
// it. A body read whole is kept up to its reader's limit, and the transfer ends there.
#pragma once

// A standard header first: Asio reads the standard library's configuration macros (aligned
// allocation among them) when it is first included, and every file must see the same choice.
#include <cstddef>

#include <curl/curl.h>

#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/defect.h"
#include "http/client.h"
#include "http/internal/proxy_route.h"
#include "runtime/completion.h"
#include "runtime/descriptor_budget.h"

namespace sorvane::http {

class InlineWatcher;
struct Shard;

// A URL parsed by libcurl (its URL handle), shared by the easy handles of one shard that point at
// it. libcurl parses a URL given as text on every request and prints it back out; a parsed one it
// only reads (it copies it when a request starts), always under its shard's lock.
struct ParsedUrl {
  ParsedUrl(CURLU* h, std::string t) : handle(h), text(std::move(t)) {}
  ParsedUrl(const ParsedUrl&) = delete;
  ParsedUrl& operator=(const ParsedUrl&) = delete;
  ~ParsedUrl();

  CURLU* const handle;
  const std::string text;
};

// `url` parsed as libcurl parses a URL given as text (with the same flags); null when it refuses
// it, or when this libcurl has no URL API.
std::shared_ptr<const ParsedUrl> parse_url(const std::string& url);

// What an easy handle keeps from the request it served last, so that the next request it serves
// sets again only what differs. libcurl copies every string option it is given, so a request that
// would set the same again leaves them as they are.
struct HandleKeeps {
  HandleKeeps() = default;
  // One owner at a time: moving leaves nothing behind to free twice. Moved only into one that
  // owns nothing (a new transfer's, a new spare handle's).
  HandleKeeps(HandleKeeps&& other) noexcept { *this = std::move(other); }
  HandleKeeps& operator=(HandleKeeps&& other) noexcept {
    SORVANE_ASSERT(!header_list && !url, "kept options are moved only where none are kept");
    header_list = std::exchange(other.header_list, nullptr);
    url = std::move(other.url);
    proxy_set = std::exchange(other.proxy_set, nullptr);
    no_proxy_set = std::exchange(other.no_proxy_set, nullptr);
    return *this;
  }
  HandleKeeps(const HandleKeeps&) = delete;
  HandleKeeps& operator=(const HandleKeeps&) = delete;

  curl_slist* header_list = nullptr;  // the header list the handle points to
  std::shared_ptr<const ParsedUrl> url;  // the parsed URL it points to; null when it was given text
  // The proxy options (pointers to the shard's strings or to constants).
  const char* proxy_set = nullptr;
  const char* no_proxy_set = nullptr;

  // Frees what it owns, once the easy handle that points to it is gone.
  void destroy();
};

// Owned through shared_ptr: by its shard while attached (Shard::active), by the Response that
// reads it, and by the coroutine sending it; cancellation handlers and timers hold a weak_ptr.
// Destroying it frees its easy handle (when not recycled) and gives back a reservation still held.
// Nothing here calls into the shard: the shard drives its transfers, never the other way round.
struct Transfer {
  // `budget` is the shard's (which the shard keeps alive as long as the transfer).
  Transfer(std::shared_ptr<Shard> s, runtime::DescriptorBudget* b) : shard(std::move(s)), budget(b) {}
  ~Transfer();

  // Sets the request's own options on the easy handle (not yet attached), taking the URL and body
  // out of `request` and going through `proxy` unless the request is direct, on a connection of
  // its own when `fresh` (else a kept one may serve); false when the request cannot be sent. Every
  // option a request may set is set each time, so nothing of the handle's previous request is
  // left. `parsed` is the request's URL as its shard keeps it parsed (Shard::parsed_url), or null:
  // the URL then goes as text, and libcurl refuses it when the request starts if it is malformed.
  // Before the transfer is shared: no lock needed.
  bool set_up(Request& request, const ProxyRoute& proxy, std::shared_ptr<const ParsedUrl> parsed,
              bool fresh = false);

  // After the transfer failed: true when it may be sent once more on a new connection, because it
  // failed on a kept connection (it opened none) before any byte of its reply arrived, the way a
  // connection the provider had just closed fails. (libcurl sends such a request again by itself
  // in the common cases; this covers the others: a failure while the body is sent, or a handle
  // whose own count of those resends is used up.)
  bool failed_on_kept_connection() const;

  // Once the reply's head has come: lets go of the request's body when libcurl has sent all of
  // it. Nothing sends it again from then on (a request goes out again only when no byte of its
  // reply came), and a stream may stay open for minutes, its request a long conversation.
  void let_go_of_sent_body();

  // Takes the parked completion (and stops its idle timer).
  runtime::Completion take_waiter() {
    if (timer) {
      timer->cancel();
      timer.reset();
    }
    return std::move(waiter);
  }

  // Takes one line of the response head as libcurl hands it over (a status line, a header, a
  // folded continuation, or the blank line that ends a block): true when it ended the final
  // response's head, whose status is then `block_status`. A 1xx block is dropped for the one after
  // it.
  bool take_head_line(std::string_view line);

  const std::shared_ptr<Shard> shard;  // the shard it belongs to
  runtime::DescriptorBudget* const budget;  // its shard's

  // ---- Every field below is guarded by `shard->mutex`. ----

  // The easy handle, and what it keeps from its previous request when it served one (a spare
  // handle of the shard), freed with the transfer unless the handle goes back to the shard.
  CURL* easy = nullptr;
  HandleKeeps kept;
  std::string url;
  std::string body;  // posted from here without a copy
  bool attached = false;
  // It holds a slot of its shard's budget for the connection it may open (from before it is
  // attached until a connection is opened for it, it is seen to reuse one, or it ends).
  bool reserved = false;
  bool own_timeout = false;  // the easy handle's timeouts are this request's, not the shard's
  int open_errno = 0;        // why libcurl could not open a socket for it, when it could not
  int sock = -1;             // the socket libcurl last reported for this transfer
  int sockets_opened = 0;    // connections libcurl opened for it
  std::vector<std::pair<int, std::uint64_t>> opened;  // their numbers and identities
  bool used_connection = false;  // libcurl reported a connection's socket for it
  bool answered = false;         // a byte of the reply (its head or body) arrived
  // The easy handle may serve another request. Not when libcurl opened a connection for it after
  // it had one: libcurl sent the request again by itself, and counts such resends on the handle for
  // its whole life (beyond five it gives up), so a handle that did is not kept.
  bool recycle_handle = true;
  std::shared_ptr<InlineWatcher> driver;  // the inline thread that waits for it, if any

  // The response head, gathered block by block (a 1xx block is dropped for the final one).
  int block_status = 0;
  HeaderMap block_headers;
  bool head_seen = false;
  bool head_ready = false;
  std::uint16_t status = 0;
  HeaderMap headers;
  long long content_length = -1;

  bool finished = false;
  CURLcode result = CURLE_OK;
  std::string inbox;      // body bytes not yet handed out
  bool whole = false;     // the reader takes the body whole: no pausing, woken at the end only
  std::size_t limit = 0;  // whole: the most of the body kept; beyond it the transfer is ended
  bool cut = false;       // whole: the body went on beyond `limit`
  bool paused = false;    // the write callback paused the transfer
  bool idle_expired = false;

  // The coroutine waiting for progress, and its idle timer.
  std::uint64_t wait_id = 0;  // counts waits with a timer, so a superseded timer is ignored
  runtime::Completion waiter;
  std::unique_ptr<asio::steady_timer> timer;
};

// Bounds every exchange of `easy` by `timeout`: the whole exchange, and connecting within it.
bool set_timeouts(CURL* easy, std::chrono::milliseconds timeout);

}  // namespace sorvane::http
