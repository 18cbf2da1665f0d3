// The HTTP client on libcurl's multi interface.
//
// Each HttpClient owns one multi handle (its connection pool) driven by one transport
// thread of its own, started with the first request: it waits in curl_multi_poll, is woken
// by curl_multi_wakeup when a coroutine hands it a command, and runs every libcurl call on
// an attached transfer. Coroutines never block on it: they park a completion in the
// transfer, and the transport thread posts that completion back to the coroutine's own
// executor when the head, a body piece or the end arrives.
//
// Streamed bodies are pulled: the write callback keeps at most about kHighWater bytes that
// the reader has not asked for and pauses the transfer beyond that; taking the bytes
// resumes it.
#include "http/client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>

#include <algorithm>
#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/defect.h"
#include "http/exchange.h"
#include "runtime/completion.h"
#include "secrets.h"

namespace sorvane::http {
namespace {

constexpr std::size_t kHighWater = 64 * 1024;

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A header curl can put on the wire as given: a token for a name, and a value without
// the bytes that would end or split the header line.
bool sendable(const Header& h) {
  if (h.name.empty()) return false;
  for (unsigned char c : h.name)
    if (!is_token_char(c)) return false;
  for (unsigned char c : h.value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// Certificates trusted in addition to the system store: SSL_CERT_FILE (a PEM bundle, read
// once when the client is built) and SSL_CERT_DIR (hashed directories, looked up by
// OpenSSL as needed). libcurl reads neither variable itself.
struct ExtraRoots {
  std::vector<X509*> certs;
  std::string dirs;

  ExtraRoots() {
    if (auto file = env("SSL_CERT_FILE")) {
      if (BIO* bio = BIO_new_file(file->c_str(), "r")) {
        while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(cert);
        BIO_free(bio);
      }
      ERR_clear_error();
    }
    if (auto dir = env("SSL_CERT_DIR")) dirs = *dir;
  }
  ~ExtraRoots() {
    for (X509* c : certs) X509_free(c);
  }
  ExtraRoots(const ExtraRoots&) = delete;
  ExtraRoots& operator=(const ExtraRoots&) = delete;
  bool empty() const { return certs.empty() && dirs.empty(); }
};

CURLcode add_extra_roots(CURL*, void* ssl_ctx, void* user) {
  auto* roots = static_cast<ExtraRoots*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (X509* cert : roots->certs) X509_STORE_add_cert(store, cert);  // a duplicate is no harm
  if (!roots->dirs.empty()) X509_STORE_load_path(store, roots->dirs.c_str());
  ERR_clear_error();  // a stale error would be mistaken for a handshake failure later
  return CURLE_OK;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

}  // namespace

std::string builder_error(std::string_view url) { return "builder error for url (" + secrets::url_for_message(url) + ")"; }
std::string sending_error(std::string_view url) {
  return "error sending request for url (" + secrets::url_for_message(url) + ")";
}

void Request::set_header(std::string name, std::string value, bool sensitive) {
  auto it = std::find_if(headers.begin(), headers.end(), [&](const Header& h) { return ascii_iequals(h.name, name); });
  if (it == headers.end()) {
    headers.push_back(Header{std::move(name), std::move(value), sensitive});
    return;
  }
  *it = Header{std::move(name), std::move(value), sensitive};
  headers.erase(std::remove_if(std::next(it), headers.end(), [&](const Header& h) { return ascii_iequals(h.name, it->name); }),
                headers.end());
}

void HeaderMap::add(std::string name, std::string value) { entries_.emplace_back(lower(name), std::move(value)); }

void HeaderMap::continue_last(std::string_view more) {
  if (entries_.empty() || more.empty()) return;
  std::string& value = entries_.back().second;
  if (!value.empty()) value += ' ';
  value += more;
}

const std::string* HeaderMap::first(std::string_view name) const {
  for (const auto& [n, v] : entries_)
    if (ascii_iequals(n, name)) return &v;
  return nullptr;
}

// One request and its response, shared by the coroutine side and the transport thread.
struct Transfer {
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }

  // Set up before the transfer is attached, then used by the transport thread alone.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string url;
  std::string body;  // posted from here without a copy
  int block_status = 0;
  HeaderMap block_headers;
  bool head_seen = false;  // transport thread's own record of head_ready

  std::mutex m;  // guards everything below
  bool head_ready = false;
  std::uint16_t status = 0;
  HeaderMap headers;
  long long content_length = -1;
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::string inbox;  // body bytes not yet handed out
  bool whole = false;   // the reader takes the body whole: no pausing, woken at the end only
  bool paused = false;  // the write callback paused the transfer
  bool idle_expired = false;
  std::uint64_t wait_id = 0;
  runtime::Completion waiter;
  std::unique_ptr<asio::steady_timer> timer;

  // Takes the parked completion (and stops its idle timer); call with `m` held.
  runtime::Completion take_waiter() {
    if (timer) {
      timer->cancel();
      timer.reset();
    }
    return std::move(waiter);
  }
};

struct HttpClient::Core {
  explicit Core(Settings s) : settings(s) {
    global_init();
    multi = curl_multi_init();
    SORVANE_ASSERT(multi != nullptr, "libcurl makes a multi handle");
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 64L);
  }

  ~Core() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    curl_multi_wakeup(multi);
    if (thread.joinable()) {
      if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
      else
        thread.join();
    }
    curl_multi_cleanup(multi);
  }

  enum class Op { Add, Remove, Resume };
  struct Command {
    Op op;
    std::shared_ptr<Transfer> transfer;
  };

  void submit(Op op, std::shared_ptr<Transfer> t) {
    std::call_once(started, [this] {
      thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "sorvane-http");
        run();
      });
    });
    {
      std::lock_guard lock(mutex);
      commands.push_back(Command{op, std::move(t)});
    }
    curl_multi_wakeup(multi);
  }

  void run();
  void apply(Command& c);
  void finish(CURL* easy, CURLcode code);

  Settings settings;
  ExtraRoots roots;
  std::optional<std::string> http_proxy_upper = env("HTTP_PROXY");
  CURLM* multi = nullptr;

  std::mutex mutex;  // guards `commands` and `stop`
  std::vector<Command> commands;
  bool stop = false;
  std::once_flag started;
  std::thread thread;

  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;  // transport thread only
};

namespace {

void publish_head(Transfer& t, int status) {
  t.head_seen = true;
  runtime::Completion c;
  {
    std::lock_guard lock(t.m);
    t.head_ready = true;
    t.status = static_cast<std::uint16_t>(std::clamp(status, 0, 65535));
    t.headers = std::move(t.block_headers);
    if (const std::string* cl = t.headers.first("content-length")) t.content_length = std::atoll(cl->c_str());
    c = t.take_waiter();
  }
  if (c) c.post({});
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * count;
  if (t.head_seen) return len;  // trailers are not kept
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    // A status line opens a new header block (after any 1xx interim response).
    t.block_headers = HeaderMap();
    t.block_status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0, digits = 0;
      for (size_t i = sp + 1; i < line.size() && digits < 3 && line[i] >= '0' && line[i] <= '9'; ++i, ++digits)
        code = code * 10 + (line[i] - '0');
      if (digits == 3) t.block_status = code;
    }
  } else if (line.empty()) {
    if (t.block_status >= 200) publish_head(t, t.block_status);
    // A 1xx block ends here; the final response follows.
  } else if (line.front() == ' ' || line.front() == '\t') {
    t.block_headers.continue_last(trim_blanks(line));
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t.block_headers.add(std::string(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1))));
  }
  return len;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * count;
  if (!t.head_seen) {
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    publish_head(t, static_cast<int>(code));
  }
  runtime::Completion c;
  {
    std::lock_guard lock(t.m);
    if (!t.whole && t.inbox.size() >= kHighWater) {
      t.paused = true;
      return CURL_WRITEFUNC_PAUSE;  // curl keeps these bytes and hands them over again on resume
    }
    t.inbox.append(data, len);
    if (!t.whole) c = t.take_waiter();
  }
  if (c) c.post({});
  return len;
}

}  // namespace

void HttpClient::Core::run() {
  for (;;) {
    std::vector<Command> batch;
    {
      std::lock_guard lock(mutex);
      if (stop) break;
      batch.swap(commands);
    }
    for (Command& c : batch) apply(c);
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;
      finish(easy, code);  // invalidates msg
    }
    curl_multi_poll(multi, nullptr, 0, 60000, nullptr);
  }
  // Closing down: nobody holds a transfer any more; detach what is left.
  for (auto& [easy, t] : active) curl_multi_remove_handle(multi, easy);
  active.clear();
}

void HttpClient::Core::apply(Command& c) {
  Transfer& t = *c.transfer;
  switch (c.op) {
    case Op::Add:
      if (curl_multi_add_handle(multi, t.easy) == CURLM_OK) {
        active.emplace(t.easy, c.transfer);
      } else {
        active.emplace(t.easy, c.transfer);
        finish(t.easy, CURLE_FAILED_INIT);
      }
      break;
    case Op::Remove:
      if (t.easy && active.count(t.easy)) {
        curl_multi_remove_handle(multi, t.easy);
        active.erase(t.easy);
        curl_easy_cleanup(std::exchange(t.easy, nullptr));
        runtime::Completion done;
        {
          std::lock_guard lock(t.m);
          t.finished = true;
          t.result = CURLE_ABORTED_BY_CALLBACK;
          done = t.take_waiter();
        }
        if (done) done.post({});
      }
      break;
    case Op::Resume:
      if (t.easy && active.count(t.easy)) curl_easy_pause(t.easy, CURLPAUSE_CONT);
      break;
  }
}

void HttpClient::Core::finish(CURL* easy, CURLcode code) {
  auto it = active.find(easy);
  if (it == active.end()) return;
  std::shared_ptr<Transfer> t = std::move(it->second);
  active.erase(it);
  curl_multi_remove_handle(multi, easy);
  if (code == CURLE_OK && !t->head_seen) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    publish_head(*t, static_cast<int>(status));
  }
  curl_easy_cleanup(std::exchange(t->easy, nullptr));
  runtime::Completion c;
  {
    std::lock_guard lock(t->m);
    t->finished = true;
    t->result = code;
    c = t->take_waiter();
  }
  if (c) c.post({});
}

HttpClient::HttpClient(Settings settings) : core_(std::make_shared<Core>(settings)) {}

const Settings& HttpClient::settings() const { return core_->settings; }

Response::Response(std::shared_ptr<HttpClient::Core> core, std::shared_ptr<Transfer> transfer, std::uint16_t status,
                   HeaderMap headers)
    : core_(std::move(core)), transfer_(std::move(transfer)), status_(status), headers_(std::move(headers)) {}

Response::Response(Response&& other) noexcept = default;

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    close();
    core_ = std::move(other.core_);
    transfer_ = std::move(other.transfer_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
  }
  return *this;
}

Response::~Response() { close(); }

void Response::close() {
  if (!transfer_ || !core_) return;
  bool running;
  {
    std::lock_guard lock(transfer_->m);
    running = !transfer_->finished;
  }
  if (running) core_->submit(HttpClient::Core::Op::Remove, transfer_);
  transfer_.reset();
  core_.reset();
}

namespace {

// Builds the easy handle of a transfer; returns false when the request cannot be sent.
bool set_up(HttpClient::Core& core, Transfer& t, Request& request) {
  CURL* easy = curl_easy_init();
  if (!easy) return false;
  t.easy = easy;
  t.url = std::move(request.url);
  t.body = std::move(request.body);

  bool has_content_type = false;
  for (const Header& h : request.headers) {
    if (!sendable(h)) return false;
    if (ascii_iequals(h.name, "content-type")) has_content_type = true;
    // "Name;" is how curl is told to send a header whose value is empty.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    curl_slist* next = curl_slist_append(t.header_list, line.c_str());
    if (!next) return false;
    t.header_list = next;
  }
  // No form content type by default, and no "Expect: 100-continue" round trip.
  for (const char* extra : {has_content_type ? nullptr : "Content-Type:", "Expect:"}) {
    if (!extra) continue;
    curl_slist* next = curl_slist_append(t.header_list, extra);
    if (!next) return false;
    t.header_list = next;
  }

  // libcurl's 0 means "no timeout"; callers never get here with 0 (it fails at once).
  long long ms = std::max<long long>(1, core.settings.timeout.count());
  long timeout_ms = static_cast<long>(std::min<long long>(ms, LONG_MAX));

  bool ok = true;
  auto set = [&](CURLoption opt, auto value) { ok = ok && curl_easy_setopt(easy, opt, value) == CURLE_OK; };
  set(CURLOPT_URL, t.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, timeout_ms);
  set(CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Waiting for a connection that might multiplex only pays where HTTP/2 can be negotiated (over
  // TLS); a plain-HTTP connection learns it cannot only when its response arrives, so waiting
  // would queue concurrent requests to the same host behind each other.
  bool tls = t.url.size() >= 6 && ascii_iequals(std::string_view(t.url).substr(0, 6), "https:");
  set(CURLOPT_PIPEWAIT, tls ? 1L : 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HTTPHEADER, t.header_list);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  if (!core.roots.empty()) {
    set(CURLOPT_SSL_CTX_FUNCTION, &add_extra_roots);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&core.roots));
  }
  // libcurl honours http_proxy, https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY, no_proxy
  // and NO_PROXY itself, but not the upper-case HTTP_PROXY; take that one here.
  if (core.http_proxy_upper && starts_with_ci(t.url, "http://") && !env("http_proxy"))
    set(CURLOPT_PROXY, core.http_proxy_upper->c_str());

  if (request.method == "POST") {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
    set(CURLOPT_POSTFIELDS, t.body.data());
  } else if (request.method == "GET" && t.body.empty()) {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!t.body.empty()) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
      set(CURLOPT_POSTFIELDS, t.body.data());
    }
  }
  return ok;
}

// Parks the coroutine until the transport thread reports progress on `t` (`ready` tells,
// under the transfer's lock, whether there is something to take already). With an idle
// limit, a timer ends the wait first when nothing arrives. A cancelled wait throws.
template <class Ready>
asio::awaitable<void> wait_for(const std::shared_ptr<Transfer>& t, Ready ready,
                               std::optional<std::chrono::nanoseconds> idle = std::nullopt) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
      [&](auto handler) {
        runtime::on_cancel(handler, [weak = std::weak_ptr<Transfer>(t)](asio::cancellation_type) {
          auto t = weak.lock();
          if (!t) return;
          runtime::Completion c;
          {
            std::lock_guard lock(t->m);
            c = t->take_waiter();
          }
          if (c) c.post(asio::error::operation_aborted);
        });
        std::unique_lock lock(t->m);
        if (ready(*t)) {
          lock.unlock();
          runtime::Completion(std::move(handler)).post({});
          return;
        }
        t->waiter = runtime::Completion(std::move(handler));
        // Beyond a century the limit is no practical limit: leave the timer out.
        if (idle && *idle < std::chrono::hours(24 * 365 * 100)) {
          const std::uint64_t id = ++t->wait_id;
          t->timer = std::make_unique<asio::steady_timer>(runtime::executor());
          t->timer->expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(*idle));
          t->timer->async_wait([weak = std::weak_ptr<Transfer>(t), id](std::error_code ec) {
            if (ec) return;
            auto t = weak.lock();
            if (!t) return;
            runtime::Completion c;
            {
              std::lock_guard lock(t->m);
              if (t->wait_id != id || !t->waiter) return;
              t->idle_expired = true;
              c = t->take_waiter();
            }
            c.post({});
          });
        }
      },
      asio::use_awaitable);
}

}  // namespace

asio::awaitable<Result<Response, HttpError>> send(const HttpClient& client, Request request) {
  std::shared_ptr<HttpClient::Core> core = client.core();
  if (!starts_with_ci(request.url, "http://") && !starts_with_ci(request.url, "https://"))
    co_return err(HttpError{builder_error(request.url)});
  if (core->settings.timeout.count() <= 0) co_return err(HttpError{sending_error(request.url)});

  auto t = std::make_shared<Transfer>();
  if (!set_up(*core, *t, request)) co_return err(HttpError{builder_error(t->url.empty() ? request.url : t->url)});

  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
      [&](auto handler) {
        runtime::on_cancel(handler, [weak = std::weak_ptr<Transfer>(t), core](asio::cancellation_type) {
          auto t = weak.lock();
          if (!t) return;
          runtime::Completion c;
          {
            std::lock_guard lock(t->m);
            c = t->take_waiter();
          }
          if (c) {
            core->submit(HttpClient::Core::Op::Remove, t);
            c.post(asio::error::operation_aborted);
          }
        });
        {
          std::lock_guard lock(t->m);
          t->waiter = runtime::Completion(std::move(handler));
        }
        core->submit(HttpClient::Core::Op::Add, t);
      },
      asio::use_awaitable);

  std::unique_lock lock(t->m);
  if (t->head_ready) {
    std::uint16_t status = t->status;
    HeaderMap headers = std::move(t->headers);
    lock.unlock();
    co_return Response(std::move(core), std::move(t), status, std::move(headers));
  }
  const bool refused = t->result == CURLE_UNSUPPORTED_PROTOCOL || t->result == CURLE_URL_MALFORMAT;
  co_return err(HttpError{refused ? builder_error(t->url) : sending_error(t->url)});
}

asio::awaitable<Result<std::string, HttpError>> read_body(Response& response) {
  std::shared_ptr<Transfer> t = response.transfer();
  SORVANE_ASSERT(t != nullptr, "a response body is read from a live response");
  bool resume = false;
  {
    std::lock_guard lock(t->m);
    if (!t->whole) {
      t->whole = true;
      if (t->content_length > 0 && static_cast<std::size_t>(t->content_length) > t->inbox.size())
        t->inbox.reserve(std::min<std::size_t>(static_cast<std::size_t>(t->content_length), std::size_t{64} << 20));
    }
    resume = std::exchange(t->paused, false);
  }
  if (resume) response.core()->submit(HttpClient::Core::Op::Resume, t);
  co_await wait_for(t, [](Transfer& t) { return t.finished; });
  std::lock_guard lock(t->m);
  if (t->result != CURLE_OK) co_return err(HttpError{std::string(kBodyError)});
  co_return std::move(t->inbox);
}

asio::awaitable<BodyPiece> next_piece(Response& response, std::optional<std::chrono::nanoseconds> idle_timeout) {
  std::shared_ptr<Transfer> t = response.transfer();
  SORVANE_ASSERT(t != nullptr, "a response body is read from a live response");
  for (bool waited = false;; waited = true) {
    bool resume = false;
    BodyPiece piece;
    {
      std::lock_guard lock(t->m);
      if (!t->inbox.empty()) {
        piece.kind = BodyPiece::Kind::Data;
        piece.data.swap(t->inbox);
        resume = std::exchange(t->paused, false);
      } else if (t->finished) {
        piece.kind = t->result == CURLE_OK ? BodyPiece::Kind::End : BodyPiece::Kind::Failed;
        if (t->result != CURLE_OK) piece.error = HttpError{std::string(kBodyError)};
        co_return piece;
      } else if (waited && std::exchange(t->idle_expired, false)) {
        piece.kind = BodyPiece::Kind::IdleTimeout;
        co_return piece;
      }
    }
    if (piece.kind == BodyPiece::Kind::Data) {
      if (resume) response.core()->submit(HttpClient::Core::Op::Resume, t);
      co_return piece;
    }
    {
      std::lock_guard lock(t->m);
      t->idle_expired = false;
    }
    co_await wait_for(t, [](Transfer& t) { return !t.inbox.empty() || t.finished; }, idle_timeout);
  }
}

}  // namespace sorvane::http
