// One request and its response on a libcurl easy handle: the request's options, the head and body
// as libcurl hands them over (header and write callbacks), and the one coroutine waiting for it.
//
// Streamed bodies are pulled: the write callback keeps at most about kHighWater bytes that the
// reader has not asked for and pauses the transfer beyond that; taking the bytes resumes it. A body
// read whole is kept up to its reader's limit, and the transfer ends there.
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

#include "http/client.h"
#include "runtime/completion.h"

namespace sorvane::http {

class InlineWatcher;
struct Shard;

// Owned through shared_ptr: by its shard while attached (Shard::active), by the Response that
// reads it, and by the coroutine sending it; cancellation handlers and timers hold a weak_ptr.
// Destroying it frees its easy handle (when not recycled) and gives back a slot still held.
struct Transfer {
  explicit Transfer(std::shared_ptr<Shard> s) : shard(std::move(s)) {}
  ~Transfer();

  // Sets the request's own options on the easy handle (not yet attached), taking the URL and body
  // out of `request`; false when the request cannot be sent. Every option a request may set is set
  // each time, so nothing of the handle's previous request is left. Before the transfer is shared:
  // no lock needed.
  bool set_up(Request& request);

  // Takes the parked completion (and stops its idle timer).
  runtime::Completion take_waiter() {
    if (timer) {
      timer->cancel();
      timer.reset();
    }
    return std::move(waiter);
  }

  // libcurl's header and write callbacks; `user` is the Transfer.
  static size_t on_header(char* data, size_t size, size_t count, void* user);
  static size_t on_body(char* data, size_t size, size_t count, void* user);

  const std::shared_ptr<Shard> shard;  // the shard it belongs to

  // ---- Every field below is guarded by `shard->mutex`. ----

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string url;
  std::string body;  // posted from here without a copy
  bool attached = false;
  bool holds_slot = false;   // one of the client's connection slots (ConnectionBudget)
  bool own_timeout = false;  // the easy handle's timeouts are this request's, not the shard's
  int open_errno = 0;        // why libcurl could not open a socket for it, when it could not
  int sock = -1;             // the socket libcurl last reported for this transfer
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
