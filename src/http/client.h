// The HTTP client: one connection pool per HttpClient, requests sent and responses read
// as coroutine operations (http/exchange.h). This header stays free of Asio and curl so
// that any type can hold a client or a received response.
//
// Failures are plain values (HttpError) carrying the one-line description that callers
// put into their messages:
//   "builder error for url (URL)"           the request cannot be sent at all (a scheme
//                                           other than http and https, a header that
//                                           cannot be sent); nothing went out
//   "error sending request for url (URL)"   connecting, sending or waiting for the head
//                                           failed, or the whole-exchange timeout passed
//   "error decoding response body"          the body broke off, was malformed, or the
//                                           whole-exchange timeout passed during it
// URL is written as messages write URLs (secrets.h): without its password, its query masked. When
// the process ran out of file descriptors for the request (opening its connection, or what its
// loop needs to wait on sockets), the sending error says so: "error sending request for url (URL):
// too many open files" (": too many open files in system" when the whole system ran out).
//
// One failure is no transport failure: libcurl, loaded on first use, cannot be loaded at all
// (HttpError::internal, its text as HttpClient::build words it).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace sorvane::http {

struct HttpError {
  std::string description;
  // The HTTP client itself cannot work (libcurl cannot be loaded): nothing was sent, and no other
  // host or attempt would fare better.
  bool internal = false;
  // EMFILE or ENFILE when it failed for want of a descriptor (then it is no internal error: a later
  // attempt may fare better); 0 otherwise.
  int os_error = 0;
  friend bool operator==(const HttpError&, const HttpError&) = default;
};

// The texts above, for callers and tests that build them too.
std::string builder_error(std::string_view url);
std::string sending_error(std::string_view url);
// The sending error of a request that found no descriptor (`os_error` EMFILE or ENFILE; any other
// value adds nothing).
std::string sending_error(std::string_view url, int os_error);
inline constexpr std::string_view kBodyError = "error decoding response body";

// One request header. A sensitive value (a key, a token) is never logged by this layer.
struct Header {
  std::string name;
  std::string value;
  bool sensitive = false;
};

struct Request {
  std::string method = "POST";
  std::string url;              // absolute, already serialized
  std::vector<Header> headers;  // sent in this order
  std::string body;             // sent as is, never copied
  // The body will be read piece by piece for as long as it lasts (a stream). Such transfers use
  // connections of their own, apart from whole exchanges: a request's bookkeeping in libcurl
  // looks at every connection of its pool, and thousands of open streams would slow every whole
  // exchange down.
  bool streamed = false;
  // Straight to the host, whatever proxy the client was built with (a link-local service such as a
  // cloud metadata server is never behind a proxy).
  bool direct = false;
  // Bounds this exchange instead of the client's whole-exchange timeout (Settings::timeout).
  std::optional<std::chrono::milliseconds> timeout;

  // Sets a header, replacing every header of the same name (ASCII case-insensitive) in
  // the place of the first one; appended when there was none.
  void set_header(std::string name, std::string value, bool sensitive = false);
};

// Response headers as received: names in lower case, values without the blanks around
// them, every occurrence kept in arrival order.
class HeaderMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  void add(std::string_view name, std::string_view value);
  // Continues the value of the last header (an obsolete folded line), joined by a space.
  void continue_last(std::string_view more);
  // The first value of `name` (any case), or null.
  const std::string* first(std::string_view name) const;
  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  // The room made at the first header: most replies carry no more.
  static constexpr std::size_t kTypicalHeaders = 16;
  std::vector<Entry> entries_;
};

// How long a kept connection may stay idle (since its last use) before it is closed.
inline constexpr std::chrono::seconds kIdleLifetime{15};

}  // namespace sorvane::http

namespace sorvane::runtime {
class DescriptorBudget;
}

namespace sorvane::http {

struct Settings {
  // Bounds each exchange from sending the request to the last byte of the body,
  // streamed bodies included. Zero makes every exchange time out at once.
  std::chrono::milliseconds timeout = std::chrono::seconds(600);

  // How long a kept connection may stay idle before it is closed. Not a setting of the library's
  // users: tests shorten it.
  std::chrono::milliseconds idle_lifetime = kIdleLifetime;

  // The descriptor budget the client's connections count in: null for the process's (the one
  // every client shares). Not a setting of the library's users: tests give one of their own.
  std::shared_ptr<runtime::DescriptorBudget> descriptors;

  // The settings for a whole-exchange timeout of `secs` seconds. Seconds beyond what milliseconds
  // can count are as good as no limit: the longest timeout this layer can hold.
  static Settings from_secs(std::uint64_t secs) {
    using ms = std::chrono::milliseconds;
    constexpr auto kMaxSecs = static_cast<std::uint64_t>(ms::max().count() / 1000);
    Settings settings;
    settings.timeout = secs > kMaxSecs ? ms::max() : ms(static_cast<ms::rep>(secs) * 1000);
    return settings;
  }
};

// A handle on one connection pool (HTTP/1.1, and HTTP/2 negotiated over TLS with requests
// multiplexed on one connection). Copies share the pool; it closes with the last copy
// and the last response read from it. Any thread may use it. The pool is kept in shards
// (connections are not shared between shards): for each runtime loop, shards for whole exchanges
// and shards for streams, as many as its concurrency needs (a few dozen transfers each); a request
// uses a shard of the loop of the thread that sends it, so the loops never
// contend for one pool. Peer and host are always verified
// against the system roots plus the certificates named by SSL_CERT_FILE and SSL_CERT_DIR (the
// variables are read when the client is built; the files on its first TLS connection, once per
// process); the usual proxy variables apply (http_proxy, HTTP_PROXY, https_proxy, HTTPS_PROXY,
// all_proxy, ALL_PROXY, no_proxy, NO_PROXY, lower case first; read once, when the client is built)
// to every request that is not `direct`; redirects are returned, never followed.
//
// Connections are a bounded resource: every connection (running a request, or idle) holds a slot
// of the process's descriptor budget, which all clients share with the rest of the library
// (runtime/descriptor_budget.h; sized from the descriptor limit, refitted to it whenever a client
// is built). A request takes a slot for the connection it may open before it is sent and gives it
// back when it reuses a kept one instead; with no slot free it waits, in order, for one, within its
// timeout. While requests wait, the pools give their idle connections back. Otherwise a connection
// is kept for as long as recent load uses it: each is closed once it has been idle for its
// settings' idle_lifetime since its last use (so a burst's connections serve the next burst that
// comes within that time).
//
// A request that fails on a kept-alive connection before any byte of its reply arrived (the
// provider had closed it, as servers do with idle connections on their own clock) is sent once
// more on a new connection, within the same timeout; nothing else is sent again.
class HttpClient {
 public:
  HttpClient() : HttpClient(Settings{}) {}
  explicit HttpClient(Settings settings);
  // A client, once libcurl is known to be loadable: found where the dynamic loader would look for
  // it (its loading is left to the first request), or loaded now. Error (internal): "libcurl
  // (libcurl.so.4) cannot be loaded: " and the loader's reason.
  static Result<HttpClient, HttpError> build(Settings settings);
  const Settings& settings() const;

  // Internal: the pool behind every copy (http/internal/pool.h).
  struct Pool;
  const std::shared_ptr<Pool>& pool() const { return pool_; }

 private:
  std::shared_ptr<Pool> pool_;
};

// Loads libcurl now, when no request has loaded it yet. Error (internal): why it cannot be loaded,
// worded as HttpClient::build words it; but when the process (or the system) has no descriptor
// left to load it with, the error is no internal one and carries the errno (os_error).
Result<void, HttpError> load_library();

struct Transfer;

// A response whose status line and headers have arrived; the body is read with
// read_body or next_piece (http/exchange.h). Dropping it closes the transfer if it is
// still running.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response();

  std::uint16_t status() const { return status_; }
  const HeaderMap& headers() const { return headers_; }
  // Lets go of the headers once they have been looked at (a stream's body may go on for minutes).
  void drop_headers() { headers_ = HeaderMap(); }

  // Internal: the running transfer behind the body.
  Response(std::shared_ptr<Transfer> transfer, std::uint16_t status, HeaderMap headers);
  const std::shared_ptr<Transfer>& transfer() const { return transfer_; }

 private:
  void close();

  std::shared_ptr<Transfer> transfer_;
  std::uint16_t status_ = 0;
  HeaderMap headers_;
};

}  // namespace sorvane::http
