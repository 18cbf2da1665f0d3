// The HTTP client on libcurl's multi interface, driven by events.
//
// An HttpClient's connection pool is kept in shards: for each runtime loop, one for whole
// exchanges and one for streams, each a multi handle with its own connections, made on first use.
// A transfer goes to the shard of the loop of the thread that starts it (runtime::here). A shard
// has one mutex that serialises every libcurl call on it and on its transfers, and no thread of
// its own: libcurl is driven with curl_multi_socket_action by whoever has something to hand it:
//   - a coroutine that sends a request adds the transfer and lets libcurl start it at once, on
//     the coroutine's own thread;
//   - the shard's loop watches the sockets libcurl asks about (socket callback -> an async wait on
//     the loop's reactor) and libcurl's one timer (timer callback -> one steady_timer), and hands
//     each event to libcurl;
//   - a thread running work inline (block_on) that waits for a transfer watches that transfer's
//     socket itself while it sleeps (runtime/local_wait.h), so the reply is read on the thread
//     that waits for it, and no loop thread is involved.
// The cost of an event follows the sockets that are ready, not the transfers that are open.
//
// libcurl's callbacks run with the mutex held; the completions they produce are collected and
// posted once it is released, so a resumed coroutine may call into the client again. libcurl
// itself is loaded on first use (curl() below), not with the module.
//
// Streamed bodies are pulled: the write callback keeps at most about kHighWater bytes that the
// reader has not asked for and pauses the transfer beyond that; taking the bytes resumes it.
#include "http/client.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/error.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <initializer_list>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/defect.h"
#include "base/fork_safe_mutex.h"
#include "http/exchange.h"
#include "http/library_search.h"
#include "http/limits.h"
#include "runtime/completion.h"
#include "runtime/local_wait.h"
#include "url/redact.h"

namespace sorvane::http {
namespace {

constexpr std::size_t kHighWater = 64 * 1024;
constexpr std::size_t kSpareHandles = 32;
using SteadyTime = std::chrono::steady_clock::time_point;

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

// The first of `names` set to a non-empty value, or "".
std::string first_env(std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (auto v = env(name)) return *v;
  return {};
}

// Where a client's requests go, read from the proxy variables once, when the client is built:
// libcurl is given all of it with every request, so it reads no variable itself (a read on a
// runtime thread would race with a program that changes its environment).
struct ProxyRoute {
  std::string http;    // the proxy of http URLs, "" for none
  std::string https;   // the proxy of https URLs, "" for none
  std::string exempt;  // hosts that never go through a proxy, as no_proxy lists them ("*": none does)

  static ProxyRoute read() {
    std::string all = first_env({"all_proxy", "ALL_PROXY"});
    std::string http = first_env({"http_proxy", "HTTP_PROXY"});
    std::string https = first_env({"https_proxy", "HTTPS_PROXY"});
    return ProxyRoute{http.empty() ? all : std::move(http), https.empty() ? all : std::move(https),
                      first_env({"no_proxy", "NO_PROXY"})};
  }
};

// libcurl, loaded on first use rather than with the module: loading it (and the libraries it
// depends on) is most of what importing the module would cost, and a program that builds a client
// without sending anything never needs it. Every libcurl call of the client goes through here.
struct Curl {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_version_info) version_info;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_socket_action) multi_socket_action;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

constexpr const char* kCurlName = "libcurl.so.4";

// libcurl, loaded and globally initialised once per process (any thread). A library that cannot
// be loaded (missing, broken, lacking a function the client calls) is an installation problem,
// not a defect: the attempt fails with the loader's reason and the next one tries again.
class CurlLibrary {
 public:
  // The library once loaded; null before. (Every libcurl call reads it: no guard of a function's
  // static on the way.)
  static const Curl* get() { return loaded_.load(std::memory_order_acquire); }

  // The loaded library, or null with `why` set.
  static const Curl* load(std::string* why) {
    if (const Curl* c = get()) return c;
    static std::mutex mutex;  // one load attempt at a time
    std::lock_guard lock(mutex);
    if (const Curl* c = loaded_.load(std::memory_order_relaxed)) return c;
    const std::string prefix = std::string("libcurl (") + kCurlName + ") cannot be loaded: ";
    void* lib = ::dlopen(kCurlName, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* reason = ::dlerror();
      if (why) *why = prefix + (reason ? reason : "the dynamic loader gave no reason");
      return nullptr;
    }
    auto c = std::make_unique<Curl>();
    const char* missing = nullptr;
    auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
      if (fn == nullptr && missing == nullptr) missing = name;
    };
    bind(c->global_init, "curl_global_init");
    bind(c->version_info, "curl_version_info");
    bind(c->multi_init, "curl_multi_init");
    bind(c->multi_setopt, "curl_multi_setopt");
    bind(c->multi_cleanup, "curl_multi_cleanup");
    bind(c->multi_socket_action, "curl_multi_socket_action");
    bind(c->multi_info_read, "curl_multi_info_read");
    bind(c->multi_add_handle, "curl_multi_add_handle");
    bind(c->multi_remove_handle, "curl_multi_remove_handle");
    bind(c->easy_init, "curl_easy_init");
    bind(c->easy_cleanup, "curl_easy_cleanup");
    bind(c->easy_setopt, "curl_easy_setopt");
    bind(c->easy_getinfo, "curl_easy_getinfo");
    bind(c->easy_pause, "curl_easy_pause");
    bind(c->slist_append, "curl_slist_append");
    bind(c->slist_free_all, "curl_slist_free_all");
    if (missing != nullptr) {
      ::dlclose(lib);
      if (why) *why = prefix + "it has no " + missing;
      return nullptr;
    }
    if (c->global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
      if (why) *why = prefix + "curl_global_init failed";
      return nullptr;  // the library stays mapped; a later attempt initialises it again
    }
    const Curl* done = c.release();
    loaded_.store(done, std::memory_order_release);
    return done;
  }


 private:
  static inline std::atomic<const Curl*> loaded_{nullptr};
};

// libcurl, for code that runs only once a request has loaded it (http::send checks first).
const Curl& curl() {
  const Curl* c = CurlLibrary::get();
  SORVANE_ASSERT(c != nullptr, "libcurl is loaded before any transfer uses it");
  return *c;
}

// The roots a TLS connection is verified against: the system store (libcurl's default bundle
// and directory) plus the certificates named by SSL_CERT_FILE (a PEM bundle) and SSL_CERT_DIR
// (hashed directories, looked up as needed). One store per set of values and file versions the
// process has seen, loaded on the first TLS connection that needs it and shared by every client
// and connection after that: building a client reads the variables and looks at the files'
// metadata, never at their contents.
class TrustStore {
 public:
  // The store for the variables' current values and the files they name as they are now.
  // Entries live for the process.
  static TrustStore* for_environment() {
    static auto& mutex = *new ForkSafeMutex;
    static auto* stores = new std::map<std::string, std::unique_ptr<TrustStore>>();
    std::string file = env("SSL_CERT_FILE").value_or("");
    std::string dirs = env("SSL_CERT_DIR").value_or("");
    std::string key = version_of(file) + '\n' + dirs;
    for (std::size_t start = 0; !dirs.empty() && start <= dirs.size();) {
      std::size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      key += '\n' + version_of(dirs.substr(start, end - start));
      start = end + 1;
    }
    std::lock_guard lock(mutex);
    auto& entry = (*stores)[key];
    if (!entry) entry.reset(new TrustStore(std::move(file), std::move(dirs)));
    return entry.get();
  }

  // The loaded store (loaded by the first caller; the others wait for it, and so does a fork).
  X509_STORE* store() {
    if (X509_STORE* loaded = store_.load(std::memory_order_acquire)) return loaded;
    std::lock_guard lock(loading_);
    if (!store_.load(std::memory_order_relaxed)) load();
    return store_.load(std::memory_order_relaxed);
  }

 private:
  TrustStore(std::string file, std::string dirs) : file_(std::move(file)), dirs_(std::move(dirs)) {}

  // A path with what tells one version of the file or directory from another.
  static std::string version_of(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return path;
    return path + '\0' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' +
           std::to_string(st.st_size) + ':' + std::to_string(st.st_mtim.tv_sec) + '.' +
           std::to_string(st.st_mtim.tv_nsec);
  }

  void load() {
    X509_STORE* store = X509_STORE_new();
    SORVANE_ASSERT(store != nullptr, "OpenSSL makes a certificate store");
    const curl_version_info_data* info = curl().version_info(CURLVERSION_NOW);
    const char* system_file = info->age >= CURLVERSION_SEVENTH ? info->cainfo : nullptr;
    const char* system_dir = info->age >= CURLVERSION_SEVENTH ? info->capath : nullptr;
    if (system_file || system_dir) {
      if (system_file) X509_STORE_load_file(store, system_file);
      if (system_dir) X509_STORE_load_path(store, system_dir);
    } else {
      X509_STORE_set_default_paths(store);
    }
    if (!file_.empty()) X509_STORE_load_file(store, file_.c_str());  // a duplicate is no harm
    if (!dirs_.empty()) X509_STORE_load_path(store, dirs_.c_str());
    ERR_clear_error();  // a stale error would be mistaken for a handshake failure later
    store_.store(store, std::memory_order_release);
  }

  std::string file_;
  std::string dirs_;
  ForkSafeMutex& loading_ = *new ForkSafeMutex;  // held while the store loads: a fork waits for it
  std::atomic<X509_STORE*> store_{nullptr};
};

CURLcode use_trust_store(CURL*, void* ssl_ctx, void* user) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<TrustStore*>(user)->store());
  ERR_clear_error();
  return CURLE_OK;
}

class LocalWatcher;

// One socket libcurl asked to have watched. Guarded by the core's mutex.
struct Watch {
  explicit Watch(int f) : fd(f) {}
  int fd;
  int want = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits; none while libcurl keeps the socket idle
  bool alive = true;
  // A network socket: libcurl closes it only through our close callback, so its registration
  // stays valid while libcurl keeps it idle between transfers (a kept-alive connection).
  bool kept_across_transfers = false;
  bool armed_read = false;   // a wait of the current registration is pending
  bool armed_write = false;
  std::uint64_t registration = 0;  // counts registrations, so a wait of an earlier one is ignored
  std::unique_ptr<asio::posix::stream_descriptor> reactor;  // registered with the loop on first need
  std::shared_ptr<LocalWatcher> borrower;                   // an inline thread watching it instead
};

}  // namespace

std::string builder_error(std::string_view url) { return "builder error for url (" + url::url_for_message(url) + ")"; }
std::string sending_error(std::string_view url) {
  return "error sending request for url (" + url::url_for_message(url) + ")";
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

struct Shard;

// The transfers a client runs at once, shared by its shards: a transfer holds a slot from just
// before it is attached until libcurl is done with it (its connection given back or closed), so
// that the connections in use never outnumber the slots. A free slot is taken without a lock; a
// transfer that finds none (or finds others waiting) waits in line and is handed the next slot
// given back, in order.
class ConnectionBudget {
 public:
  // One transfer waiting in line. Guarded by the budget's mutex.
  struct Waiter {
    runtime::Completion completion;
    bool queued = false;
    bool granted = false;
    std::list<std::shared_ptr<Waiter>>::iterator place;  // while queued
  };

  explicit ConnectionBudget(std::size_t slots) : free_(static_cast<std::int64_t>(slots)) {}

  // Takes a slot when one is free and nobody waits for one.
  bool try_take() {
    if (waiting_.load(std::memory_order_seq_cst) != 0) return false;
    return take_free();
  }

  // Puts `w` in line with its completion. Returns the completions of the waiters granted a slot
  // meanwhile (`w`'s own among them when one was free by now), to be posted.
  std::vector<runtime::Completion> queue(const std::shared_ptr<Waiter>& w, runtime::Completion completion) {
    std::lock_guard lock(mutex_);
    w->completion = std::move(completion);
    w->queued = true;
    w->place = line_.insert(line_.end(), w);
    waiting_.fetch_add(1, std::memory_order_seq_cst);
    return grant_in_line();
  }

  // Takes `w` out of the line (its wait was abandoned or timed out): its completion, to be posted;
  // none when it had been granted a slot already.
  runtime::Completion withdraw(Waiter& w) {
    std::lock_guard lock(mutex_);
    if (!w.queued) return {};
    line_.erase(w.place);
    w.queued = false;
    waiting_.fetch_sub(1, std::memory_order_seq_cst);
    return std::move(w.completion);
  }

  bool granted(const Waiter& w) {
    std::lock_guard lock(mutex_);
    return w.granted;
  }

  // Gives a slot back: to the first in line when someone waits. Returns the completions to post.
  std::vector<runtime::Completion> give_back() {
    free_.fetch_add(1, std::memory_order_seq_cst);
    // A waiter that joined after this read takes the slot itself (queue, after counting itself).
    if (waiting_.load(std::memory_order_seq_cst) == 0) return {};
    std::lock_guard lock(mutex_);
    return grant_in_line();
  }

 private:
  bool take_free() {
    std::int64_t n = free_.load(std::memory_order_relaxed);
    while (n > 0)
      if (free_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) return true;
    return false;
  }

  // Under the mutex.
  std::vector<runtime::Completion> grant_in_line() {
    std::vector<runtime::Completion> granted;
    while (!line_.empty() && take_free()) {
      std::shared_ptr<Waiter> w = std::move(line_.front());
      line_.pop_front();
      w->queued = false;
      w->granted = true;
      waiting_.fetch_sub(1, std::memory_order_seq_cst);
      granted.push_back(std::move(w->completion));
    }
    return granted;
  }

  std::atomic<std::int64_t> free_;
  std::atomic<std::size_t> waiting_{0};  // the length of the line
  std::mutex mutex_;                     // guards the line and every Waiter
  std::list<std::shared_ptr<Waiter>> line_;
};

// Bounds every exchange of `easy` by `timeout`: the whole exchange, and connecting within it.
bool set_timeouts(CURL* easy, std::chrono::milliseconds timeout) {
  // libcurl's 0 means "no timeout"; callers never get here with 0 (it fails at once).
  const long long ms = std::max<long long>(1, timeout.count());
  const long timeout_ms = static_cast<long>(std::min<long long>(ms, LONG_MAX));
  return curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms) == CURLE_OK &&
         curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms) == CURLE_OK;
}

void post_all(std::vector<runtime::Completion> completions) {
  for (runtime::Completion& c : completions) c.post({});
}

// One request and its response. Every field is guarded by its shard's mutex.
struct Transfer {
  ~Transfer();

  std::shared_ptr<Shard> core;  // the shard it belongs to
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string url;
  std::string body;  // posted from here without a copy
  bool attached = false;
  bool holds_slot = false;   // one of the client's connection slots (ConnectionBudget)
  bool own_timeout = false;  // the easy handle's timeouts are this request's, not the shard's
  int open_errno = 0;        // why libcurl could not open a socket for it, when it could not
  int sock = -1;  // the socket libcurl last reported for this transfer
  std::shared_ptr<LocalWatcher> driver;  // the inline thread that waits for it, if any

  int block_status = 0;
  HeaderMap block_headers;
  bool head_seen = false;
  bool head_ready = false;
  std::uint16_t status = 0;
  HeaderMap headers;
  long long content_length = -1;
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::string inbox;    // body bytes not yet handed out
  bool whole = false;   // the reader takes the body whole: no pausing, woken at the end only
  std::size_t limit = 0;  // whole: the most of the body kept; beyond it the transfer is ended
  bool cut = false;       // whole: the body went on beyond `limit`
  bool paused = false;  // the write callback paused the transfer
  bool idle_expired = false;
  std::uint64_t wait_id = 0;
  runtime::Completion waiter;
  std::unique_ptr<asio::steady_timer> timer;

  // Takes the parked completion (and stops its idle timer).
  runtime::Completion take_waiter() {
    if (timer) {
      timer->cancel();
      timer.reset();
    }
    return std::move(waiter);
  }
};

// One shard of a client's connection pool: a multi handle with its own connections, watched by one
// runtime loop. A client has one shard per loop, made on first use; a transfer goes to the shard of
// the thread that starts it (runtime::here), so work on a loop never waits for another loop's
// events or locks, and a thread that runs work inline keeps using the same connections.
struct Shard : std::enable_shared_from_this<Shard> {
  Shard(const Settings& s, TrustStore* t, const ProxyRoute& p, runtime::Placement loop,
        std::shared_ptr<ConnectionBudget> b)
      : settings(s), trust(t), proxy(p), home(loop), budget(std::move(b)) {
    multi = make_multi();
  }

  ~Shard() {
    std::lock_guard lock(mutex);
    for (auto& [easy, t] : active) {
      curl().multi_remove_handle(multi, easy);
      t->attached = false;
      release_slot(*t);
    }
    active.clear();
    curl().multi_cleanup(multi);  // closes the pooled connections (on_close_socket forgets them)
    for (auto& [fd, w] : watches) forget(*w);
    watches.clear();
    if (timer) timer->cancel();
    if (idle_timer) idle_timer->cancel();
    for (CURL* easy : spare) curl().easy_cleanup(easy);
    for (auto& [completion, ec] : ready) completion.post(ec);
  }

  CURLM* make_multi() {
    CURLM* m = curl().multi_init();
    SORVANE_ASSERT(m != nullptr, "libcurl makes a multi handle");
    curl().multi_setopt(m, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    curl().multi_setopt(m, CURLMOPT_MAXCONNECTS, static_cast<long>(kIdlePerShard));
    kept_limit = kIdlePerShard;
    curl().multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &Shard::on_socket);
    curl().multi_setopt(m, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
    curl().multi_setopt(m, CURLMOPT_TIMERFUNCTION, &Shard::on_timer);
    curl().multi_setopt(m, CURLMOPT_TIMERDATA, static_cast<void*>(this));
    return m;
  }

  // Holds the mutex; on release posts the completions produced meanwhile.
  class Session {
   public:
    explicit Session(Shard& core) : core_(core), lock_(core.mutex) {}
    ~Session() {
      std::vector<std::pair<runtime::Completion, std::error_code>> ready;
      ready.swap(core_.ready);
      lock_.unlock();
      for (auto& [completion, ec] : ready) completion.post(ec);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

   private:
    Shard& core_;
    std::unique_lock<std::mutex> lock_;
  };

  // ---- under the mutex ----

  void complete(runtime::Completion c, std::error_code ec = {}) {
    if (c) ready.emplace_back(std::move(c), ec);
  }

  asio::any_io_executor loop() { return runtime::executor(home); }

  // After every libcurl call: runs the timeouts libcurl asked to have run at once, finishes the
  // transfers that are done, and keeps the loop's timer in step with libcurl's.
  void after_curl() {
    for (int round = 0; round < 8; ++round) {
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
    arm_timer();
  }

  void action(int fd, int flags) {
    int running = 0;
    curl().multi_socket_action(multi, fd, flags, &running);
    after_curl();
  }

  void attach(const std::shared_ptr<Transfer>& t) {
    active.emplace(t->easy, t);
    t->attached = true;
    keep_connections();
    if (curl().multi_add_handle(multi, t->easy) != CURLM_OK) {
      finish(t->easy, CURLE_FAILED_INIT);
      return;
    }
    after_curl();
  }

  // Takes a running transfer out of the pool (its connection is closed unless libcurl can keep
  // it), marking it finished with `code`.
  void detach(Transfer& t, CURLcode code) {
    if (!t.attached) return;
    curl().multi_remove_handle(multi, t.easy);
    active.erase(t.easy);
    t.attached = false;
    release_slot(t);
    keep_connections();
    recycle(t);
    t.finished = true;
    t.result = code;
    complete(t.take_waiter());
    after_curl();
  }

  void finish(CURL* easy, CURLcode code) {
    auto it = active.find(easy);
    if (it == active.end()) return;
    std::shared_ptr<Transfer> t = std::move(it->second);
    active.erase(it);
    curl().multi_remove_handle(multi, easy);
    t->attached = false;
    release_slot(*t);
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

  void publish_head(Transfer& t, int status) {
    t.head_seen = true;
    t.head_ready = true;
    t.status = static_cast<std::uint16_t>(std::clamp(status, 0, 65535));
    t.headers = std::move(t.block_headers);
    if (const std::string* cl = t.headers.first("content-length")) t.content_length = std::atoll(cl->c_str());
    complete(t.take_waiter());
  }

  // Keeps a finished transfer's easy handle for the next request.
  void recycle(Transfer& t) {
    if (!t.easy) return;
    if (spare.size() < kSpareHandles) {
      if (t.own_timeout) set_timeouts(t.easy, settings.timeout);
      spare.push_back(t.easy);  // keeps the pool's options (configure_handle)
    } else {
      curl().easy_cleanup(t.easy);
    }
    t.easy = nullptr;
  }

  // -- connections --

  // Gives the transfer's slot back to the client's budget, once libcurl is done with it.
  void release_slot(Transfer& t) {
    if (!std::exchange(t.holds_slot, false)) return;
    for (runtime::Completion& c : budget->give_back()) complete(std::move(c));
  }

  // libcurl closes the oldest idle connection when a transfer gives its connection back to a cache
  // that holds more connections than its limit (in use ones included): the limit is kept at room
  // for every running transfer and kIdlePerShard idle connections (lowered only once it is a few
  // above that, so that a steady load sets nothing), so a burst leaves few connections behind and
  // a steady load closes none.
  void keep_connections() {
    constexpr std::size_t kSlack = 4;
    const std::size_t wanted = active.size() + kIdlePerShard;
    if (wanted > kept_limit || wanted + kSlack < kept_limit) {
      kept_limit = wanted;
      curl().multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(wanted));
    }
    if (active.empty()) went_idle();
  }

  // The last running transfer ended: the kept connections are closed if no other starts within
  // the idle lifetime. (libcurl itself closes a connection idle that long only when it looks for
  // one, which a shard that stays idle never does.)
  void went_idle() {
    idle_since = std::chrono::steady_clock::now();
    if (!idle_timer_armed) arm_idle_timer(idle_since + settings.idle_lifetime);
  }

  void arm_idle_timer(SteadyTime at) {
    if (!idle_timer) idle_timer = std::make_unique<asio::steady_timer>(loop());
    idle_timer->expires_at(at);
    idle_timer_armed = true;
    idle_timer->async_wait([weak = weak_from_this()](std::error_code ec) {
      if (ec) return;
      auto core = weak.lock();
      if (!core) return;
      Session session(*core);
      core->on_idle_timer();
    });
  }

  void on_idle_timer() {
    idle_timer_armed = false;
    if (!active.empty()) return;  // the next transfer to end arms it again
    const SteadyTime due = idle_since + settings.idle_lifetime;
    if (std::chrono::steady_clock::now() < due) {
      arm_idle_timer(due);
      return;
    }
    if (sockets == 0) return;
    // libcurl has no call that closes idle connections alone; with no transfer running, closing
    // the multi handle closes exactly those.
    curl().multi_cleanup(multi);  // on_close_socket forgets each socket
    for (auto& [fd, w] : watches) forget(*w);
    watches.clear();
    broken.clear();
    run_timeouts_now = false;
    timer_due.reset();
    timer_armed.reset();
    ++timer_gen;  // a wait still armed is ignored
    multi = make_multi();
  }

  // A configured easy handle: a spare one, or a new one (null when libcurl cannot make one).
  CURL* take_easy();

  // Made in the process this one was forked from: its connections, sockets, timers and lock are
  // that process's. Nothing of it is used or destroyed here (HttpClient::Core, Response::close).
  bool stale() const { return generation != runtime::fork_generation(); }

  void unpause(Transfer& t) {
    if (t.attached) {
      curl().easy_pause(t.easy, CURLPAUSE_CONT);
      after_curl();
    }
  }

  // -- sockets --

  void update_watch(Transfer* t, int fd, int what);
  void arm_reactor(const std::shared_ptr<Watch>& w);
  void claim(const std::shared_ptr<Watch>& w, const std::shared_ptr<LocalWatcher>& by);
  void unregister(Watch& w);
  void forget(Watch& w);
  void forget_fd(int fd) {
    auto it = watches.find(fd);
    if (it == watches.end()) return;
    std::shared_ptr<Watch> w = std::move(it->second);
    watches.erase(it);
    forget(*w);
  }
  // Makes `t` driven by the inline work running on this thread, if any, or by the loop.
  void set_driver(Transfer& t);

  // -- libcurl's timer --

  void arm_timer() {
    if (!timer_due) return;  // a wait still armed finds nothing due and stops
    if (timer_armed && *timer_armed <= *timer_due) return;
    if (!timer) timer = std::make_unique<asio::steady_timer>(loop());
    timer->expires_at(*timer_due);  // a wait still armed completes as cancelled and is ignored
    timer_armed = timer_due;
    const std::uint64_t gen = ++timer_gen;
    timer->async_wait([weak = weak_from_this(), gen](std::error_code) {
      auto core = weak.lock();
      if (!core) return;
      Session session(*core);
      core->on_timer_fired(gen);
    });
  }

  void on_timer_fired(std::uint64_t gen) {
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
  void run_timeouts() {
    timer_due.reset();
    int running = 0;
    curl().multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
  }

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* user, void*) {
    auto& core = *static_cast<Shard*>(user);
    Transfer* t = nullptr;
    char* priv = nullptr;
    if (easy && curl().easy_getinfo(easy, CURLINFO_PRIVATE, &priv) == CURLE_OK) t = reinterpret_cast<Transfer*>(priv);
    core.update_watch(t, fd, what);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto& core = *static_cast<Shard*>(user);
    if (timeout_ms < 0) {
      core.timer_due.reset();
    } else {
      core.timer_due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
      if (timeout_ms == 0) core.run_timeouts_now = true;
    }
    return 0;
  }

  static int on_close_socket(void* user, curl_socket_t fd) {
    auto& core = *static_cast<Shard*>(user);
    --core.sockets;
    core.forget_fd(fd);
    return ::close(fd);
  }

  // Opens a connection's socket (for the easy handle `user`) as libcurl would, noting on its
  // transfer why it could not.
  static curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    const curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
    const int error = errno;
    char* priv = nullptr;
    if (curl().easy_getinfo(static_cast<CURL*>(user), CURLINFO_PRIVATE, &priv) != CURLE_OK || priv == nullptr)
      return fd;
    auto& t = *reinterpret_cast<Transfer*>(priv);
    if (fd == CURL_SOCKET_BAD) {
      t.open_errno = error;
    } else {
      ++t.core->sockets;
    }
    return fd;
  }

  Settings settings;
  TrustStore* trust;  // process-lifetime
  const ProxyRoute proxy;  // the client's, as read when it was built
  runtime::Placement home;
  const std::uint64_t generation = runtime::fork_generation();

  std::mutex mutex;  // guards everything below, every libcurl call, and every Transfer
  CURLM* multi = nullptr;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
  std::unordered_map<int, std::shared_ptr<Watch>> watches;
  std::vector<CURL*> spare;
  std::vector<int> broken;  // sockets the reactor refused, reported to libcurl as failed
  std::vector<std::pair<runtime::Completion, std::error_code>> ready;  // posted when the mutex is released
  bool run_timeouts_now = false;
  std::optional<SteadyTime> timer_due;    // libcurl's deadline
  std::optional<SteadyTime> timer_armed;  // the deadline of the loop's armed wait
  std::uint64_t timer_gen = 0;
  std::unique_ptr<asio::steady_timer> timer;

  const std::shared_ptr<ConnectionBudget> budget;  // the client's, shared by its shards
  std::size_t kept_limit = 0;  // the multi handle's CURLMOPT_MAXCONNECTS
  std::size_t sockets = 0;     // connection sockets libcurl holds open
  SteadyTime idle_since;       // when the last running transfer ended
  bool idle_timer_armed = false;
  std::unique_ptr<asio::steady_timer> idle_timer;
};

Transfer::~Transfer() {
  if (easy) curl().easy_cleanup(easy);
  if (header_list) curl().slist_free_all(header_list);
  // A slot taken for a transfer that was never attached (abandoned before it was sent).
  if (holds_slot) post_all(core->budget->give_back());
}

namespace {


// The sockets an inline thread watches itself while it runs work that waits for this client's
// transfers. Borrowed sockets are not watched by the loop meanwhile; when the work ends (or moves
// to a loop) they are handed back.
class LocalWatcher final : public runtime::LocalSource, public std::enable_shared_from_this<LocalWatcher> {
 public:
  LocalWatcher(std::weak_ptr<Shard> core, runtime::Waker waker)
      : core_(std::move(core)), waker_(std::move(waker)), owner_(std::this_thread::get_id()) {}

  // Under the core's mutex.
  bool active() const { return active_; }
  bool on_owner_thread() const { return std::this_thread::get_id() == owner_; }
  void wake() const { waker_.wake(); }
  void add(int fd) {
    // A socket number comes back when libcurl asks again for a kept-alive connection.
    if (std::find(fds_.begin(), fds_.end(), fd) == fds_.end()) fds_.push_back(fd);
  }

  void collect(std::vector<pollfd>& out) override {
    std::shared_ptr<Shard> core = core_.lock();
    if (!core) return;
    std::lock_guard lock(core->mutex);
    std::size_t kept = 0;
    for (int fd : fds_) {
      auto it = core->watches.find(fd);
      if (it == core->watches.end() || it->second->borrower.get() != this) continue;  // gone, or not ours
      fds_[kept++] = fd;
      const int want = it->second->want;
      short events = 0;
      if (want & CURL_POLL_IN) events |= POLLIN;
      if (want & CURL_POLL_OUT) events |= POLLOUT;
      if (events) out.push_back(pollfd{fd, events, 0});
    }
    fds_.resize(kept);
  }

  void dispatch(const pollfd* fds, std::size_t count) override {
    std::shared_ptr<Shard> core = core_.lock();
    if (!core) return;
    Shard::Session session(*core);
    for (std::size_t i = 0; i < count; ++i) {
      const short r = fds[i].revents;
      if (!r) continue;
      auto it = core->watches.find(fds[i].fd);
      if (it == core->watches.end() || it->second->borrower.get() != this) continue;
      int flags = 0;
      if (r & (POLLIN | POLLHUP)) flags |= CURL_CSELECT_IN;
      if (r & POLLOUT) flags |= CURL_CSELECT_OUT;
      if (r & (POLLERR | POLLNVAL)) flags |= CURL_CSELECT_ERR;
      core->action(fds[i].fd, flags);
    }
  }

  void release() override {
    std::shared_ptr<Shard> core = core_.lock();
    if (!core) return;
    Shard::Session session(*core);
    active_ = false;
    for (int fd : fds_) {
      auto it = core->watches.find(fd);
      if (it == core->watches.end() || it->second->borrower.get() != this) continue;
      std::shared_ptr<Watch> w = it->second;
      w->borrower.reset();
      core->arm_reactor(w);
    }
    fds_.clear();
    core->after_curl();  // reports any socket the reactor refused
  }

 private:
  std::weak_ptr<Shard> core_;
  runtime::Waker waker_;
  std::thread::id owner_;
  bool active_ = true;     // guarded by the core's mutex
  std::vector<int> fds_;   // borrowed sockets; guarded by the core's mutex
};

}  // namespace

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
      return;
    }
    forget_fd(fd);
    return;
  }
  auto [it, added] = watches.try_emplace(fd);
  if (added) {
    it->second = std::make_shared<Watch>(fd);
  } else if (it->second->reactor && !it->second->kept_across_transfers) {
    // libcurl's idea of this number changed. It may be another socket by now (libcurl closes its
    // resolver's wake-up socket without telling), which the reactor's registration would not
    // cover: register afresh.
    unregister(*it->second);
  }
  std::shared_ptr<Watch> w = it->second;
  w->want = what & (CURL_POLL_IN | CURL_POLL_OUT);
  if (t) t->sock = fd;
  if (!w->borrower && t && t->driver && t->driver->active()) claim(w, t->driver);
  if (w->borrower) {
    // Its watcher polls it with the events collected before it slept: make it collect again.
    if (!w->borrower->on_owner_thread()) w->borrower->wake();
    return;
  }
  arm_reactor(w);
}

void Shard::claim(const std::shared_ptr<Watch>& w, const std::shared_ptr<LocalWatcher>& by) {
  w->borrower = by;
  by->add(w->fd);
  if (!by->on_owner_thread()) by->wake();
}

void Shard::arm_reactor(const std::shared_ptr<Watch>& w) {
  if (!w->alive || w->borrower) return;
  const bool read = (w->want & CURL_POLL_IN) && !w->armed_read;
  const bool write = (w->want & CURL_POLL_OUT) && !w->armed_write;
  if (!read && !write) return;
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
    ++w->registration;
    int domain = 0;
    socklen_t length = sizeof domain;
    w->kept_across_transfers = ::getsockopt(w->fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 &&
                               (domain == AF_INET || domain == AF_INET6);
  }
  auto on_ready = [weak = weak_from_this(), w, registration = w->registration](bool reading, std::error_code ec) {
    auto core = weak.lock();
    if (!core) return;
    Session session(*core);
    if (!w->alive || w->registration != registration) return;  // forgotten, or registered afresh
    (reading ? w->armed_read : w->armed_write) = false;
    if (w->borrower || !w->want) return;  // its inline watcher handles it, or libcurl keeps it idle
    if (ec != asio::error::operation_aborted) {
      int flags = reading ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
      if (ec) flags |= CURL_CSELECT_ERR;
      core->action(w->fd, flags);
    }
    core->arm_reactor(w);
    core->after_curl();  // reports a socket the reactor refused
  };
  if (read) {
    w->armed_read = true;
    w->reactor->async_wait(asio::posix::stream_descriptor::wait_read,
                           [on_ready](std::error_code ec) mutable { on_ready(true, ec); });
  }
  if (write) {
    w->armed_write = true;
    w->reactor->async_wait(asio::posix::stream_descriptor::wait_write,
                           [on_ready](std::error_code ec) mutable { on_ready(false, ec); });
  }
}

void Shard::unregister(Watch& w) {
  if (!w.reactor) return;
  w.reactor->release();  // libcurl owns the descriptor; pending waits complete as cancelled
  w.reactor.reset();
  w.armed_read = w.armed_write = false;
}

void Shard::forget(Watch& w) {
  w.alive = false;
  unregister(w);
  w.borrower.reset();
}

void Shard::set_driver(Transfer& t) {
  runtime::InlineContext* context = runtime::InlineContext::current();
  if (!context) {
    t.driver.reset();
    return;
  }
  auto& source = static_cast<LocalWatcher&>(context->source(this, [&]() -> std::shared_ptr<runtime::LocalSource> {
    return std::make_shared<LocalWatcher>(weak_from_this(), context->waker());
  }));
  t.driver = source.shared_from_this();
  if (t.sock >= 0) {
    auto it = watches.find(t.sock);
    if (it != watches.end() && !it->second->borrower) claim(it->second, t.driver);
  }
}

namespace {

// The soft limit on the descriptors this process may hold (RLIM_INFINITY: none).
std::uint64_t soft_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;  // the usual default
  return limit.rlim_cur;
}

}  // namespace

// The shards of a client in one process. A forked child makes a table of its own on first use and
// leaves the parent's as it is, never used nor destroyed there: closing the parent's connections
// would send on sockets the parent still uses, and its locks may have been held by a thread of the
// parent when the process forked.
struct ShardTable {
  const std::uint64_t generation = runtime::fork_generation();
  std::mutex mutex;  // guards `shards` and `budget`
  std::vector<std::shared_ptr<Shard>> shards;
  std::shared_ptr<ConnectionBudget> budget;  // made with the shards: a child's slots are its own
};

// The pool: the client's settings and its shards, one per runtime loop, each made on first use.
struct HttpClient::Core {
  explicit Core(Settings s)
      : settings(s), trust(TrustStore::for_environment()), proxy(ProxyRoute::read()), descriptors(soft_descriptor_limit()) {}

  ~Core() {
    ShardTable* t = table.load(std::memory_order_acquire);
    if (t && t->generation != runtime::fork_generation()) {
      runtime::keep_forever(std::shared_ptr<void>(t, [](void*) {}));
    } else {
      delete t;
    }
  }

  // The shard for a transfer started on this thread: the one of its loop, for whole exchanges or
  // for streams.
  std::shared_ptr<Shard> shard_here(bool streamed) {
    const runtime::Placement here = runtime::here();
    const std::size_t loops = runtime::worker_count();
    ShardTable& t = this_process_table();
    std::lock_guard lock(t.mutex);
    if (t.shards.empty()) {
      t.shards.resize(2 * loops);
      t.budget = std::make_shared<ConnectionBudget>(connection_limit(descriptors, t.shards.size()));
    }
    std::shared_ptr<Shard>& shard = t.shards[here.loop % loops + (streamed ? loops : 0)];
    if (!shard) shard = std::make_shared<Shard>(settings, trust, proxy, here, t.budget);
    return shard;
  }

  ShardTable& this_process_table() {
    const std::uint64_t generation = runtime::fork_generation();
    ShardTable* t = table.load(std::memory_order_acquire);
    if (t && t->generation == generation) [[likely]]
      return *t;
    auto* fresh = new ShardTable();
    while (!table.compare_exchange_weak(t, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
      if (t && t->generation == generation) {  // another thread of this process made it first
        delete fresh;
        return *t;
      }
    }
    if (t) runtime::keep_forever(std::shared_ptr<void>(t, [](void*) {}));
    return *fresh;
  }

  Settings settings;
  TrustStore* trust;  // process-lifetime
  const ProxyRoute proxy;  // read once, here
  const std::uint64_t descriptors;  // the descriptor limit, read once, here
  std::atomic<ShardTable*> table{nullptr};  // this process's shards, made on first use
};

std::size_t connection_limit(std::uint64_t descriptor_limit, std::size_t shards) {
  constexpr std::uint64_t kFewest = 8;
  // Far beyond what any process holds: the same as no limit, and safe to count with.
  const std::uint64_t limit = std::min<std::uint64_t>(descriptor_limit, std::uint64_t{1} << 30);
  const std::uint64_t kept_aside = std::max<std::uint64_t>(64, limit / 4) + shards * (kIdlePerShard + 1);
  return static_cast<std::size_t>(limit >= kept_aside + kFewest ? limit - kept_aside : kFewest);
}

HttpClient::HttpClient(Settings settings) : core_(std::make_shared<Core>(settings)) {}

Result<void, HttpError> load_library() {
  std::string why;
  if (!CurlLibrary::load(&why)) return err(HttpError{std::move(why), true});
  return {};
}

Result<HttpClient, HttpError> HttpClient::build(Settings settings) {
  // Once found, libcurl is taken to stay where it is for the life of the process.
  static std::atomic<bool> found{false};
  if (!found.load(std::memory_order_acquire) && CurlLibrary::get() == nullptr) {
    if (loader_would_find(kCurlName)) {
      found.store(true, std::memory_order_release);
    } else {
      // Not where the loader looks: asking the loader itself is quick then, and says why.
      if (auto loaded = load_library(); !loaded.ok()) return err(std::move(loaded).error());
    }
  }
  return HttpClient(settings);
}

const Settings& HttpClient::settings() const { return core_->settings; }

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
  if (transfer_->core->stale()) {
    // Received by the process this one was forked from: its transfer runs on that process's
    // connection and is left to it, untouched.
    runtime::keep_forever(std::move(transfer_));
    return;
  }
  std::shared_ptr<Shard> shard = transfer_->core;
  {
    Shard::Session session(*shard);
    if (!transfer_->finished) shard->detach(*transfer_, CURLE_ABORTED_BY_CALLBACK);
  }
  transfer_.reset();
}

namespace {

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
    if (t.block_status >= 200) t.core->publish_head(t, t.block_status);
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
    curl().easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    t.core->publish_head(t, static_cast<int>(code));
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
  if (!t.whole) t.core->complete(t.take_waiter());
  return len;
}

// The options every request of a pool shares, set once per easy handle (a recycled handle keeps
// them). Returns false when libcurl refuses one.
bool configure_handle(Shard& core, CURL* easy) {
  bool ok = set_timeouts(easy, core.settings.timeout);
  auto set = [&](CURLoption opt, auto value) { ok = ok && curl().easy_setopt(easy, opt, value) == CURLE_OK; };
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  // A kept connection idle longer than this is closed rather than used again.
  const auto idle = std::chrono::ceil<std::chrono::seconds>(core.settings.idle_lifetime).count();
  set(CURLOPT_MAXAGE_CONN, static_cast<long>(std::clamp<long long>(idle, 1, LONG_MAX)));
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl loads no roots of its own: every TLS context gets the process's shared store.
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_SSL_CTX_FUNCTION, &use_trust_store);
  set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(core.trust));
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_CLOSESOCKETFUNCTION, &Shard::on_close_socket);
  set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(&core));
  set(CURLOPT_OPENSOCKETFUNCTION, &Shard::on_open_socket);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(easy));
  return ok;
}

// Sets a transfer's own options on its easy handle (not yet attached); returns false when the
// request cannot be sent. Every option a request may set is set each time, so nothing of the
// handle's previous request is left.
bool set_up(Shard& core, Transfer& t, Request& request) {
  CURL* easy = t.easy;
  if (!easy) return false;
  t.url = std::move(request.url);
  t.body = std::move(request.body);

  bool has_content_type = false;
  for (const Header& h : request.headers) {
    if (!sendable(h)) return false;
    if (ascii_iequals(h.name, "content-type")) has_content_type = true;
    // "Name;" is how curl is told to send a header whose value is empty.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    curl_slist* next = curl().slist_append(t.header_list, line.c_str());
    if (!next) return false;
    t.header_list = next;
  }
  // No form content type by default, and no "Expect: 100-continue" round trip.
  for (const char* extra : {has_content_type ? nullptr : "Content-Type:", "Expect:"}) {
    if (!extra) continue;
    curl_slist* next = curl().slist_append(t.header_list, extra);
    if (!next) return false;
    t.header_list = next;
  }

  bool ok = true;
  auto set = [&](CURLoption opt, auto value) { ok = ok && curl().easy_setopt(easy, opt, value) == CURLE_OK; };
  set(CURLOPT_PRIVATE, static_cast<void*>(&t));
  set(CURLOPT_URL, t.url.c_str());
  // Waiting for a connection that might multiplex only pays where HTTP/2 can be negotiated (over
  // TLS); a plain-HTTP connection learns it cannot only when its response arrives, so waiting
  // would queue concurrent requests to the same host behind each other.
  bool tls = t.url.size() >= 6 && ascii_iequals(std::string_view(t.url).substr(0, 6), "https:");
  set(CURLOPT_PIPEWAIT, tls ? 1L : 0L);
  set(CURLOPT_HTTPHEADER, t.header_list);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  // Both set, so that libcurl looks at no proxy variable itself ("" is no proxy, no exemption).
  if (request.direct) {
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
  } else {
    set(CURLOPT_PROXY, (tls ? core.proxy.https : core.proxy.http).c_str());
    set(CURLOPT_NOPROXY, core.proxy.exempt.c_str());
  }

  set(CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
  if (request.method == "POST") {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
    set(CURLOPT_POSTFIELDS, t.body.data());
  } else if (request.method == "GET" && t.body.empty()) {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    set(CURLOPT_HTTPGET, 1L);  // drops a body a previous request of this handle posted
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!t.body.empty()) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
      set(CURLOPT_POSTFIELDS, t.body.data());
    }
  }
  return ok;
}

// Parks the coroutine until the transfer makes progress (`ready` tells, with the mutex held,
// whether there is something to take already). With an idle limit, a timer ends the wait first
// when nothing arrives. A cancelled wait throws.
template <class Ready>
asio::awaitable<void> wait_for(const std::shared_ptr<Shard>& core, const std::shared_ptr<Transfer>& t, Ready ready,
                               std::optional<std::chrono::nanoseconds> idle = std::nullopt) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
      [&](auto handler) {
        runtime::on_cancel(handler, [core, weak = std::weak_ptr<Transfer>(t)](asio::cancellation_type) {
          auto t = weak.lock();
          if (!t) return;
          Shard::Session session(*core);
          core->complete(t->take_waiter(), asio::error::operation_aborted);
        });
        Shard::Session session(*core);
        if (ready(*t)) {
          core->complete(runtime::Completion(std::move(handler)));
          return;
        }
        t->waiter = runtime::Completion(std::move(handler));
        core->set_driver(*t);
        // Beyond a century the limit is no practical limit: leave the timer out.
        if (idle && *idle < std::chrono::hours(24 * 365 * 100)) {
          const std::uint64_t id = ++t->wait_id;
          t->timer = std::make_unique<asio::steady_timer>(core->loop());
          t->timer->expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(*idle));
          t->timer->async_wait([core, weak = std::weak_ptr<Transfer>(t), id](std::error_code ec) {
            if (ec) return;
            auto t = weak.lock();
            if (!t) return;
            Shard::Session session(*core);
            if (t->wait_id != id || !t->waiter) return;
            t->idle_expired = true;
            core->complete(t->take_waiter());
          });
        }
      },
      asio::use_awaitable);
}

// Waits in the line of the shard's connection budget, at most `limit`: true once the transfer
// holds a slot, false when the time ran out first. A cancelled wait throws, unless a slot came at
// that very moment: then it returns true, and the next wait of the abandoned work throws.
asio::awaitable<bool> wait_for_slot(const std::shared_ptr<Shard>& core, std::chrono::milliseconds limit) {
  std::shared_ptr<ConnectionBudget> budget = core->budget;
  auto waiter = std::make_shared<ConnectionBudget::Waiter>();
  asio::steady_timer timer(core->loop());
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
      [&](auto handler) {
        runtime::on_cancel(handler, [budget, weak = std::weak_ptr(waiter)](asio::cancellation_type) {
          auto w = weak.lock();
          if (!w) return;
          if (runtime::Completion c = budget->withdraw(*w)) c.post(asio::error::operation_aborted);
        });
        post_all(budget->queue(waiter, runtime::Completion(std::move(handler))));
        timer.expires_after(limit);
        timer.async_wait([budget, weak = std::weak_ptr(waiter)](std::error_code ec) {
          auto w = weak.lock();
          if (ec || !w) return;
          if (runtime::Completion c = budget->withdraw(*w)) c.post({});
        });
      },
      asio::use_awaitable);
  timer.cancel();
  co_return budget->granted(*waiter);
}

}  // namespace

CURL* Shard::take_easy() {
  if (!spare.empty()) {
    CURL* easy = spare.back();
    spare.pop_back();
    return easy;
  }
  CURL* easy = curl().easy_init();
  if (easy && !configure_handle(*this, easy)) {
    curl().easy_cleanup(easy);
    return nullptr;
  }
  return easy;
}

asio::awaitable<Result<Response, HttpError>> send(const HttpClient& client, Request request) {
  if (CurlLibrary::get() == nullptr) {
    if (auto loaded = load_library(); !loaded.ok()) co_return err(std::move(loaded).error());
  }
  std::shared_ptr<Shard> core = client.core()->shard_here(request.streamed);
  if (!starts_with_ci(request.url, "http://") && !starts_with_ci(request.url, "https://"))
    co_return err(HttpError{builder_error(request.url)});
  const std::chrono::milliseconds limit = request.timeout.value_or(core->settings.timeout);
  if (limit.count() <= 0) co_return err(HttpError{sending_error(request.url)});

  auto t = std::make_shared<Transfer>();
  t->core = core;
  {
    std::lock_guard lock(core->mutex);
    t->easy = core->take_easy();
  }
  if (!set_up(*core, *t, request)) co_return err(HttpError{builder_error(t->url.empty() ? request.url : t->url)});

  // A connection slot, waited for within the exchange's time when the client runs all it may.
  std::chrono::milliseconds left = limit;
  if (core->budget->try_take()) {
    t->holds_slot = true;
  } else {
    const auto asked = std::chrono::steady_clock::now();
    t->holds_slot = co_await wait_for_slot(core, limit);
    left -= std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    // Out of time: the slot (when one came at the last moment) goes back with the transfer.
    if (!t->holds_slot || left.count() <= 0) co_return err(HttpError{sending_error(t->url)});
  }
  if (left != core->settings.timeout) {
    if (!set_timeouts(t->easy, left)) co_return err(HttpError{builder_error(t->url)});
    t->own_timeout = true;
  }

  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
      [&](auto handler) {
        runtime::on_cancel(handler, [core, weak = std::weak_ptr<Transfer>(t)](asio::cancellation_type) {
          auto t = weak.lock();
          if (!t) return;
          Shard::Session session(*core);
          if (runtime::Completion c = t->take_waiter()) {
            core->detach(*t, CURLE_ABORTED_BY_CALLBACK);
            core->complete(std::move(c), asio::error::operation_aborted);
          }
        });
        Shard::Session session(*core);
        t->waiter = runtime::Completion(std::move(handler));
        core->set_driver(*t);
        core->attach(t);
      },
      asio::use_awaitable);

  std::unique_lock lock(core->mutex);
  if (t->head_ready) {
    std::uint16_t status = t->status;
    HeaderMap headers = std::move(t->headers);
    lock.unlock();
    co_return Response(std::move(t), status, std::move(headers));
  }
  const bool refused = t->result == CURLE_UNSUPPORTED_PROTOCOL || t->result == CURLE_URL_MALFORMAT;
  std::string description = refused ? builder_error(t->url) : sending_error(t->url);
  if (t->open_errno == EMFILE) description += ": too many open files";
  if (t->open_errno == ENFILE) description += ": too many open files in system";
  co_return err(HttpError{std::move(description)});
}

asio::awaitable<Result<WholeBody, HttpError>> read_body(Response& response, std::size_t max_bytes) {
  std::shared_ptr<Transfer> t = response.transfer();
  std::shared_ptr<Shard> core = t ? t->core : nullptr;
  SORVANE_ASSERT(t != nullptr, "a response body is read from a live response");
  // A forked child never reads from its parent's connection: the body is lost to it.
  if (core->stale()) co_return err(HttpError{std::string(kBodyError)});
  {
    Shard::Session session(*core);
    if (!t->whole) {
      t->whole = true;
      t->limit = max_bytes;
      if (t->inbox.size() > max_bytes) {
        // More than wanted arrived before the body was asked for.
        t->inbox.resize(max_bytes);
        t->cut = true;
        if (!t->finished) core->detach(*t, CURLE_WRITE_ERROR);
      } else if (t->content_length > 0 && static_cast<std::size_t>(t->content_length) > t->inbox.size()) {
        t->inbox.reserve(std::min({static_cast<std::size_t>(t->content_length), max_bytes, std::size_t{64} << 20}));
      }
    }
    if (std::exchange(t->paused, false)) core->unpause(*t);
  }
  co_await wait_for(core, t, [](Transfer& t) { return t.finished; });
  std::lock_guard lock(core->mutex);
  if (t->cut) co_return WholeBody{std::move(t->inbox), true};
  if (t->result != CURLE_OK) co_return err(HttpError{std::string(kBodyError)});
  co_return WholeBody{std::move(t->inbox), false};
}

asio::awaitable<BodyPiece> next_piece(Response& response, std::optional<std::chrono::nanoseconds> idle_timeout) {
  std::shared_ptr<Transfer> t = response.transfer();
  std::shared_ptr<Shard> core = t ? t->core : nullptr;
  SORVANE_ASSERT(t != nullptr, "a response body is read from a live response");
  if (core->stale()) {
    // A forked child never reads from its parent's connection: the rest of the body is lost to it.
    BodyPiece piece;
    piece.kind = BodyPiece::Kind::Failed;
    piece.error = HttpError{std::string(kBodyError)};
    co_return piece;
  }
  for (bool waited = false;; waited = true) {
    {
      Shard::Session session(*core);
      BodyPiece piece;
      if (!t->inbox.empty()) {
        piece.kind = BodyPiece::Kind::Data;
        piece.data.swap(t->inbox);
        if (std::exchange(t->paused, false)) core->unpause(*t);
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
    co_await wait_for(core, t, [](Transfer& t) { return !t.inbox.empty() || t.finished; }, idle_timeout);
  }
}

}  // namespace sorvane::http
