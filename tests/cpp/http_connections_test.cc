// The connections clients hold: as many as the descriptor budget they share has room for (sized
// from the descriptor limit), counting the idle ones, the rest waiting in line within their
// timeout; idle connections given back when others wait; every slot given back however a transfer
// ends; few idle connections kept after a burst, none closed by a steady load, and none kept beyond
// the idle lifetime.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/exchange.h"
#include "http/internal/pool.h"
#include "http/internal/shard.h"
#include "http/upstream.h"
#include "http_test_server.h"
#include "runtime/async.h"
#include "runtime/descriptor_budget.h"
#include "runtime/runtime.h"

namespace sorvane::http {
namespace {

using namespace std::chrono_literals;
using sorvane::testing::Connection;
using sorvane::testing::exchange;
using sorvane::testing::json_post;
using sorvane::testing::plain_response;
using sorvane::testing::TestServer;

// Waits (bounded) until `done` holds; false when it never did.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

using Time = std::chrono::steady_clock::time_point;

// What a server saw of one connection: when each request on it arrived, and when the client closed
// it (once it has).
struct ConnectionTimeline {
  std::vector<Time> requests;
  std::optional<Time> closed;
};

// A server that holds every request until released (each connection may carry many requests),
// counting the connections open and the requests it holds, and keeping each connection's timeline.
// Held requests are answered in the order they arrived: all of them (release), or one at a time
// (let_one).
class HoldingServer {
 public:
  explicit HoldingServer(bool hold = true)
      : held_(hold), server_([this](Connection& c) { serve(c); }) {}
  ~HoldingServer() { release(); }

  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    released_.notify_all();
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
    let_through_ = next_ticket_;
  }
  // Answers the request held longest; the others stay held.
  void let_one() {
    std::lock_guard lock(mutex_);
    ++let_through_;
    released_.notify_all();
  }

  std::string url(std::string_view path = "/v1") const { return server_.url(path); }
  int open() const { return open_; }
  int holding() const { return holding_; }
  int peak() const { return peak_; }
  int requests() const { return requests_; }
  int answered() const { return answered_; }
  int accepted() const { return server_.connections(); }
  std::vector<ConnectionTimeline> timelines() const {
    std::lock_guard lock(mutex_);
    return timelines_;
  }

 private:
  void note(std::size_t connection, std::optional<Time> request, std::optional<Time> closed) {
    std::lock_guard lock(mutex_);
    if (request) timelines_[connection].requests.push_back(*request);
    if (closed) timelines_[connection].closed = closed;
  }

  void serve(Connection& c) {
    ++open_;
    std::size_t id;
    {
      std::lock_guard lock(mutex_);
      id = timelines_.size();
      timelines_.emplace_back();
    }
    while (c.read_request(30s)) {
      note(id, std::chrono::steady_clock::now(), std::nullopt);
      ++requests_;
      {
        std::unique_lock lock(mutex_);
        const std::uint64_t ticket = next_ticket_++;
        const int now = ++holding_;
        peak_ = std::max<int>(peak_, now);
        released_.wait_for(lock, 20s, [&] { return !held_ || ticket < let_through_; });
        --holding_;
      }
      if (!c.write(plain_response(200, "ok"))) break;
      ++answered_;
    }
    note(id, std::nullopt, std::chrono::steady_clock::now());
    --open_;
  }

  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool held_;                       // guarded by mutex_
  std::uint64_t next_ticket_ = 0;   // guarded by mutex_: the arrival order of requests
  std::uint64_t let_through_ = 0;   // guarded by mutex_: tickets below it are answered
  std::atomic<int> open_{0}, holding_{0}, peak_{0}, requests_{0}, answered_{0};
  std::vector<ConnectionTimeline> timelines_;  // guarded by mutex_, by connection in accepted order
  TestServer server_;
};

// A listener that never accepts, its queue full: a connection to it never completes.
class Unanswered {
 public:
  Unanswered() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Fill the queue (one connection past a backlog of none), so that later ones hang.
    for (int i = 0; i < 2; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(fd);
    }
    std::this_thread::sleep_for(50ms);
  }
  ~Unanswered() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// A client whose connections count in a budget of `slots` descriptors of its own (the test's,
// apart from the process's that every other client shares).
HttpClient client_with_budget(const std::shared_ptr<runtime::DescriptorBudget>& budget, Settings settings = {}) {
  settings.descriptors = budget;
  return HttpClient(settings);
}

// A client whose idle connections live `lifetime`, in a budget of its own large enough never to
// be contended.
HttpClient client_with_lifetime(std::chrono::milliseconds lifetime) {
  Settings settings;
  settings.idle_lifetime = lifetime;
  return client_with_budget(std::make_shared<runtime::DescriptorBudget>(1000), settings);
}

// The descriptors one shard's multi handle holds of its own (its wake-up pair).
constexpr std::size_t kMultiPair = 2;

const runtime::Placement kLoop{0};

// Exchanges started on the loops (round robin, or all on one), each outcome kept.
class Exchanges {
 public:
  void start(const HttpClient& client, Request request, std::optional<runtime::Placement> loop = std::nullopt) {
    auto slot = std::make_shared<std::promise<std::string>>();
    results_.push_back(slot->get_future());
    auto work = [](HttpClient c, Request r, std::shared_ptr<std::promise<std::string>> out) -> asio::awaitable<void> {
      auto result = co_await exchange(c, std::move(r));
      out->set_value(result.ok() ? result->body : result.error().description);
    }(client, std::move(request), slot);
    auto done = [slot](std::exception_ptr e) {
      if (e) slot->set_value("abandoned");
    };
    handles_.push_back(loop ? runtime::spawn(*loop, std::move(work), std::move(done))
                            : runtime::spawn(std::move(work), std::move(done)));
  }
  runtime::TaskHandle& handle(std::size_t i) { return handles_[i]; }
  // Every outcome, in the order started (bounded wait each).
  std::vector<std::string> outcomes() {
    std::vector<std::string> out;
    for (auto& f : results_)
      out.push_back(f.wait_for(30s) == std::future_status::ready ? f.get() : "still running");
    return out;
  }

 private:
  std::vector<std::future<std::string>> results_;
  std::vector<runtime::TaskHandle> handles_;
};

// A round of `count` concurrent requests on kLoop: all held by the server at once, then answered.
void held_round(HoldingServer& server, const HttpClient& client, int count) {
  server.hold();
  Exchanges exchanges;
  for (int i = 0; i < count; ++i) exchanges.start(client, json_post(server.url()), kLoop);
  EXPECT_TRUE(eventually([&] { return server.holding() == count; })) << server.holding() << " of " << count;
  server.release();
  for (const std::string& outcome : exchanges.outcomes()) EXPECT_EQ(outcome, "ok");
}

TEST(HttpConnections, TheBudgetFollowsTheDescriptorLimit) {
  struct Case {
    std::uint64_t descriptors;
    std::size_t slots;
  };
  const Case cases[] = {
      {1024, 1024 - 256},  // a quarter left to the rest of the process
      {20000, 20000 - 5000},
      {64, 64 - 16},  // at least 16 left to it
      {40, 40 - 16},
      {20, 8},  // never fewer than 8
      {0, 8},
      {RLIM_INFINITY, (std::size_t{1} << 30) - (std::size_t{1} << 28)},
  };
  for (const Case& c : cases) EXPECT_EQ(runtime::DescriptorBudget::slots_for(c.descriptors), c.slots) << c.descriptors;
}

TEST(HttpConnections, BlockingCallersOnOtherThreadsDriveShardsOfTheirOwnAsTheBudgetAffords) {
  // A thread that drives its own exchange does so under its shard's lock, so callers sharing a
  // shard queue on each other; but each caller line's shards hold descriptors of their own (the
  // multi handle's pair). The shards that 32 threads (one after another) get for whole exchanges:
  struct Case {
    std::size_t slots;
    std::size_t shards;
  };
  const Case cases[] = {
      {768, 16},  // the budget of the usual limit (1,024): 16 lines, one thread each in turn
      {96, 2},    // a small budget: two lines
      {48, 1},    // fewer: one line for them all
  };
  for (const Case& c : cases) {
    HttpClient client = client_with_budget(std::make_shared<runtime::DescriptorBudget>(c.slots));
    std::vector<std::shared_ptr<Shard>> got;
    for (int i = 0; i < 32; ++i) {
      std::thread([&] {
        got.push_back(client.pool()->shard_here(/*streamed=*/false));
        // The same thread keeps its shard (the first of its line with room).
        EXPECT_EQ(client.pool()->shard_here(false), got.back());
      }).join();
    }
    std::vector<std::shared_ptr<Shard>> distinct = got;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    EXPECT_EQ(distinct.size(), c.shards) << c.slots;
    // Threads that follow one another use different lines (when there are two or more).
    if (c.shards > 1) EXPECT_NE(got[0], got[1]);
    // Streams have lines apart from whole exchanges.
    std::shared_ptr<Shard> streamed;
    std::thread([&] { streamed = client.pool()->shard_here(/*streamed=*/true); }).join();
    EXPECT_EQ(std::count(got.begin(), got.end(), streamed), 0);
  }
}

TEST(HttpConnections, ALoopTakesABlockingCallersIdleConnectionOnlyWhenNoDescriptorIsFree) {
  // The connection stays on the callers' shard, whose lock the caller holds while it drives: a task
  // on a loop opens one of its own while the budget has a descriptor for it. (A blocking caller
  // takes the loops' idle connections like any request: see
  // ALighterLoadAfterABurstKeepsTheConnectionsItUses.)
  struct Case {
    std::size_t slots;
    int accepted;
  };
  const Case cases[] = {
      {1000, 2},  // room: the loop's own connection
      {3, 1},     // the callers' shard's pair and its connection fill the budget: the caller's is taken
  };
  for (const Case& c : cases) {
    HoldingServer server(/*hold=*/false);
    HttpClient client = client_with_budget(std::make_shared<runtime::DescriptorBudget>(c.slots));
    ASSERT_TRUE(runtime::block_on(exchange(client, json_post(server.url())), kLoop).ok());
    const std::shared_ptr<Shard> callers = client.pool()->shard_here(/*streamed=*/false);
    ASSERT_TRUE(eventually([&] { return callers->connections_idle.load() == 1; }));
    Exchanges on_loop;
    on_loop.start(client, json_post(server.url()), kLoop);
    EXPECT_EQ(on_loop.outcomes(), std::vector<std::string>{"ok"}) << c.slots;
    EXPECT_EQ(server.accepted(), c.accepted) << c.slots;
    // The caller again: its own connection, none opened.
    ASSERT_TRUE(eventually([&] { return callers->connections_idle.load() == 1; }));
    ASSERT_TRUE(runtime::block_on(exchange(client, json_post(server.url())), kLoop).ok());
    EXPECT_EQ(server.accepted(), c.accepted) << c.slots;
  }
}

TEST(HttpConnections, TransfersBeyondTheBudgetWaitInLineAndAllSucceed) {
  HoldingServer server;
  constexpr std::size_t limit = 8;
  auto budget = std::make_shared<runtime::DescriptorBudget>(limit + kMultiPair);
  HttpClient client = client_with_budget(budget);
  Exchanges exchanges;
  for (std::size_t i = 0; i < 3 * limit; ++i) exchanges.start(client, json_post(server.url()), kLoop);
  ASSERT_TRUE(eventually([&] { return server.holding() == static_cast<int>(limit); }));
  std::this_thread::sleep_for(200ms);  // none of the others gets through meanwhile
  EXPECT_EQ(server.requests(), static_cast<int>(limit));
  server.release();
  for (const std::string& outcome : exchanges.outcomes()) EXPECT_EQ(outcome, "ok");
  EXPECT_EQ(server.peak(), static_cast<int>(limit));
  EXPECT_EQ(server.requests(), static_cast<int>(3 * limit));
}

TEST(HttpConnections, AWaitInLineEndsWithinTheRequestsTimeout) {
  HoldingServer server;
  constexpr std::size_t limit = 8;
  auto budget = std::make_shared<runtime::DescriptorBudget>(limit + kMultiPair);
  HttpClient client = client_with_budget(budget);
  Exchanges held;
  for (std::size_t i = 0; i < limit; ++i) held.start(client, json_post(server.url()), kLoop);
  ASSERT_TRUE(eventually([&] { return server.holding() == static_cast<int>(limit); }));
  for (bool on_a_loop : {false, true}) {
    Request late = json_post(server.url("/late"));
    late.timeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    std::string outcome;
    if (on_a_loop) {
      Exchanges one;
      one.start(client, std::move(late), kLoop);
      outcome = one.outcomes().front();
    } else {
      auto result = runtime::block_on(exchange(client, std::move(late)), kLoop);
      outcome = result.ok() ? result->body : result.error().description;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(outcome, "error sending request for url (" + server.url("/late") + ")");
  }
  EXPECT_EQ(server.requests(), static_cast<int>(limit));  // the late ones never went out
  server.release();
  for (const std::string& outcome : held.outcomes()) EXPECT_EQ(outcome, "ok");
}

TEST(HttpConnections, EveryDescriptorComesBackHoweverItsTransferEnds) {
  HoldingServer server;
  Unanswered unanswered;
  constexpr std::size_t limit = 8;
  auto budget = std::make_shared<runtime::DescriptorBudget>(limit + kMultiPair);
  {
    HttpClient client = client_with_budget(budget, Settings{2s});
    {
      // Abandoned while waiting in line, and while held by the server.
      Exchanges some;
      for (std::size_t i = 0; i < limit + 2; ++i) some.start(client, json_post(server.url()), kLoop);
      ASSERT_TRUE(eventually([&] { return server.holding() == static_cast<int>(limit); }));
      for (std::size_t i = 0; i < limit + 2; ++i) some.handle(i).cancel();
      for (const std::string& outcome : some.outcomes()) EXPECT_EQ(outcome, "abandoned");
    }
    server.release();
    // Refused, answered, a response dropped before its body was read, and a connection that never
    // completes: timed out while connecting, and abandoned while connecting.
    for (std::size_t i = 0; i < 2 * limit; ++i) {
      auto refused = runtime::block_on(
          exchange(client, json_post("http://127.0.0.1:" + std::to_string(sorvane::testing::unused_loopback_port()))),
          kLoop);
      EXPECT_FALSE(refused.ok());
      auto answered = runtime::block_on(exchange(client, json_post(server.url())), kLoop);
      EXPECT_TRUE(answered.ok());
      auto dropped = runtime::block_on([](HttpClient c, Request r) -> asio::awaitable<bool> {
        auto sent = co_await send(c, std::move(r));
        co_return sent.ok();
      }(client, json_post(server.url())), kLoop);
      EXPECT_TRUE(dropped);
    }
    {
      Request connecting = json_post(unanswered.url());
      connecting.timeout = 200ms;
      EXPECT_FALSE(runtime::block_on(exchange(client, std::move(connecting)), kLoop).ok());
      Exchanges abandoned;
      abandoned.start(client, json_post(unanswered.url()), kLoop);
      std::this_thread::sleep_for(100ms);
      abandoned.handle(0).cancel();
      EXPECT_EQ(abandoned.outcomes().front(), "abandoned");
    }
    server.hold();
    {
      Exchanges late;
      for (std::size_t i = 0; i < limit; ++i) {
        Request r = json_post(server.url());
        r.timeout = 300ms;  // times out while held
        late.start(client, std::move(r), kLoop);
      }
      for (const std::string& outcome : late.outcomes()) EXPECT_NE(outcome, "ok");
    }
    // Every slot is free again: the whole limit gets through at once.
    const int before = server.requests();
    Exchanges all;
    for (std::size_t i = 0; i < limit; ++i) all.start(client, json_post(server.url()), kLoop);
    EXPECT_TRUE(eventually([&] { return server.requests() - before == static_cast<int>(limit); }))
        << server.requests() - before << " of " << limit;
    server.release();
    for (const std::string& outcome : all.outcomes()) EXPECT_EQ(outcome, "ok");
  }
  // The client is gone: its connections and its pool's own descriptors are all given back.
  EXPECT_TRUE(eventually([&] { return budget->available() == static_cast<std::int64_t>(budget->slots()); }))
      << budget->available() << " of " << budget->slots();
}

TEST(HttpConnections, IdleConnectionsOfOneClientGiveWayToAnothersRequests) {
  // One budget for two clients: the first keeps its connections idle after a burst, which leaves
  // nothing for the second's until the first gives them back.
  HoldingServer server;
  constexpr int kEach = 4;
  auto budget = std::make_shared<runtime::DescriptorBudget>(kEach + 2 * kMultiPair);
  HttpClient first = client_with_budget(budget);
  HttpClient second = client_with_budget(budget);
  {
    Exchanges burst;
    for (int i = 0; i < kEach; ++i) burst.start(first, json_post(server.url()), kLoop);
    ASSERT_TRUE(eventually([&] { return server.holding() == kEach; }));
    server.release();
    for (const std::string& outcome : burst.outcomes()) EXPECT_EQ(outcome, "ok");
  }
  EXPECT_EQ(server.open(), kEach);  // kept idle for the first client's next requests
  server.hold();
  Exchanges theirs;
  for (int i = 0; i < kEach; ++i) theirs.start(second, json_post(server.url()), kLoop);
  EXPECT_TRUE(eventually([&] { return server.holding() == kEach; })) << server.holding() << " of " << kEach;
  EXPECT_TRUE(eventually([&] { return server.open() == kEach; })) << "the first client's idle ones closed";
  server.release();
  for (const std::string& outcome : theirs.outcomes()) EXPECT_EQ(outcome, "ok");
  EXPECT_EQ(server.accepted(), 2 * kEach);
}

TEST(HttpConnections, ABurstsConnectionsServeTheNextBurst) {
  HoldingServer server;
  HttpClient client = client_with_lifetime(60s);
  constexpr int kBurst = 48;
  auto round = [&](int count) { held_round(server, client, count); };
  round(kBurst);
  EXPECT_EQ(server.accepted(), kBurst);
  // Every connection of the burst is kept (however many transfers ended together), so the bursts
  // after it, within the idle lifetime, open none; nor does a smaller one.
  round(kBurst);
  round(kBurst / 3);
  round(kBurst);
  EXPECT_EQ(server.accepted(), kBurst);
  EXPECT_EQ(server.open(), kBurst);
}

TEST(HttpConnections, ABurstsHandlesServeTheNextBurstUntilItsConnectionsClose) {
  // A burst of more transfers than a shard keeps handles for whatever the load: its handles are
  // kept beside its connections, so the next burst makes none; once the connections close after
  // their idle lifetime, the handles beyond that floor go too.
  HoldingServer server;
  constexpr auto kLifetime = std::chrono::milliseconds(1s);
  HttpClient client = client_with_lifetime(kLifetime);
  constexpr int kBurst = 60;
  auto round = [&] { held_round(server, client, kBurst); };
  round();
  // The loop's first shard, which took the burst (a shard takes up to 64 transfers at once).
  std::promise<std::shared_ptr<Shard>> on_loop;
  runtime::spawn(
      kLoop,
      [](HttpClient c, std::promise<std::shared_ptr<Shard>>& out) -> asio::awaitable<void> {
        out.set_value(c.pool()->shard_here(false));
        co_return;
      }(client, on_loop),
      [](std::exception_ptr) {});
  const std::shared_ptr<Shard> shard = on_loop.get_future().get();
  auto spare_handles = [&] {
    Shard::PostingLock lock(*shard);
    std::set<CURL*> handles;
    for (const Shard::SpareHandle& h : shard->spare) handles.insert(h.easy);
    return handles;
  };
  const std::set<CURL*> first = spare_handles();
  EXPECT_EQ(first.size(), std::size_t{kBurst});
  round();
  EXPECT_EQ(spare_handles(), first) << "the second burst used the first one's handles, and made none";
  EXPECT_EQ(server.accepted(), kBurst);
  ASSERT_TRUE(eventually([&] { return server.open() == 0; }, 10s)) << server.open() << " left open";
  EXPECT_TRUE(eventually([&] { return spare_handles().size() <= 32; })) << spare_handles().size() << " kept";
}

TEST(HttpConnections, ASteadyLoadClosesNoConnection) {
  // As many requests kept in flight as a burst has, each followed at once by the next: the
  // connections given back are used again, not closed for the next requests to open anew (a fixed
  // cap on the kept connections would close nearly every one). The server answers one request at
  // a time, so exactly one is between its answer and its successor at any moment.
  HoldingServer server;
  HttpClient client = client_with_budget(std::make_shared<runtime::DescriptorBudget>(1000));
  constexpr int workers = 48;
  constexpr int kEach = 5;
  std::vector<std::future<int>> done;
  for (int w = 0; w < workers; ++w) {
    auto result = std::make_shared<std::promise<int>>();
    done.push_back(result->get_future());
    runtime::spawn(kLoop, [](HttpClient c, std::string url, std::shared_ptr<std::promise<int>> out) -> asio::awaitable<void> {
      int ok = 0;
      for (int i = 0; i < kEach; ++i) ok += (co_await exchange(c, json_post(url))).ok();
      out->set_value(ok);
    }(client, server.url(), result), [](std::exception_ptr) {});
  }
  const int total = workers * kEach;
  for (int answered = 0; answered < total; ++answered) {
    const int in_flight = std::min(workers, total - answered);
    // The last one let through has been answered and its successor is held.
    ASSERT_TRUE(eventually([&] { return server.answered() == answered && server.holding() == in_flight; }))
        << server.holding() << " of " << in_flight << " held after " << server.answered() << " answers";
    server.let_one();
  }
  for (auto& w : done) EXPECT_EQ(w.wait_for(30s) == std::future_status::ready ? w.get() : -1, kEach);
  EXPECT_EQ(server.accepted(), workers);
}

TEST(HttpConnections, AnIdleConnectionClosesALifetimeAfterItsOwnLastUse) {
  // Each kept connection has a clock of its own, started afresh whenever it is used: the idle timer,
  // armed for the one idle longest, looks at each connection's own time again when it ends.
  HoldingServer server;
  constexpr auto kLifetime = std::chrono::milliseconds(1s);
  HttpClient client = client_with_lifetime(kLifetime);
  // Two connections, both used at first; then one of them again, a third of a lifetime later.
  Exchanges both;
  for (int i = 0; i < 2; ++i) both.start(client, json_post(server.url()), kLoop);
  ASSERT_TRUE(eventually([&] { return server.holding() == 2; }));
  server.release();
  for (const std::string& outcome : both.outcomes()) EXPECT_EQ(outcome, "ok");
  std::this_thread::sleep_for(kLifetime / 3);
  EXPECT_TRUE(runtime::block_on(exchange(client, json_post(server.url())), kLoop).ok());
  ASSERT_TRUE(eventually([&] { return server.open() == 0; })) << server.open() << " left open";
  // Each closed, however late its timer ran, no sooner than a lifetime after its last request.
  const std::vector<ConnectionTimeline> seen = server.timelines();
  ASSERT_EQ(seen.size(), 2u);
  for (const ConnectionTimeline& c : seen) {
    ASSERT_TRUE(c.closed.has_value());
    EXPECT_GE(*c.closed - c.requests.back(), kLifetime)
        << std::chrono::duration_cast<std::chrono::milliseconds>(*c.closed - c.requests.back()).count()
        << " ms after its last request, " << c.requests.size() << " requests on it";
  }
}

TEST(HttpConnections, TheIdleTimerIsArmedForTheLifetimeSinceTheConnectionWasGivenBack) {
  // With the default settings: the shard keeps the connection for the default lifetime (fifteen
  // seconds) counted from its last use, and its idle timer is armed for exactly that.
  constexpr auto kDefault = 15s;
  HoldingServer server(/*hold=*/false);
  HttpClient client = client_with_budget(std::make_shared<runtime::DescriptorBudget>(1000));
  const Time before = std::chrono::steady_clock::now();
  ASSERT_TRUE(runtime::block_on(exchange(client, json_post(server.url())), kLoop).ok());
  // The shard this thread's exchanges go to: the one that keeps the connection.
  const std::shared_ptr<Shard> shard = client.pool()->shard_here(/*streamed=*/false);
  ASSERT_TRUE(eventually([&] { return shard->connections_idle.load() == 1; }));
  const Time after = std::chrono::steady_clock::now();
  Shard::PostingLock lock(*shard);
  ASSERT_EQ(shard->idle.size(), 1u);
  const std::optional<Time> due = shard->idle.next_expiry();
  ASSERT_TRUE(due.has_value());
  EXPECT_GE(*due, before + kDefault);
  EXPECT_LE(*due, after + kDefault);
  EXPECT_EQ(shard->idle_timer_due, due);
}

TEST(HttpConnections, ALighterLoadAfterABurstKeepsTheConnectionsItUses) {
  // After a burst, one request at a time: it keeps reusing a connection of the burst (and so keeps
  // it), while the others, unused, close once their lifetime has passed.
  HoldingServer server;
  constexpr auto kLifetime = std::chrono::milliseconds(1s);
  HttpClient client = client_with_lifetime(kLifetime);
  constexpr int kBurst = 8;
  Exchanges burst;
  for (int i = 0; i < kBurst; ++i) burst.start(client, json_post(server.url()), kLoop);
  ASSERT_TRUE(eventually([&] { return server.holding() == kBurst; }));
  server.release();
  for (const std::string& outcome : burst.outcomes()) EXPECT_EQ(outcome, "ok");
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (server.open() > 1 && std::chrono::steady_clock::now() < until) {
    EXPECT_TRUE(runtime::block_on(exchange(client, json_post(server.url())), kLoop).ok());
    std::this_thread::sleep_for(kLifetime / 20);
  }
  EXPECT_EQ(server.open(), 1) << "the burst's unused connections closed, the one in use kept";
  EXPECT_EQ(server.accepted(), kBurst) << "no connection was opened for the lighter load";
}

TEST(HttpConnections, IdleConnectionsAreClosedAfterTheIdleLifetime) {
  HoldingServer server(/*hold=*/false);
  Settings settings;
  settings.idle_lifetime = 300ms;
  HttpClient client(settings);
  for (int round = 0; round < 2; ++round) {
    Exchanges exchanges;
    for (int i = 0; i < 10; ++i) exchanges.start(client, json_post(server.url()));
    for (const std::string& outcome : exchanges.outcomes()) EXPECT_EQ(outcome, "ok");
    auto blocking = runtime::block_on(exchange(client, json_post(server.url())));
    EXPECT_TRUE(blocking.ok());
    EXPECT_GT(server.open(), 0);
    EXPECT_TRUE(eventually([&] { return server.open() == 0; })) << server.open() << " left open";
  }  // and the client works as before once they are gone
}

}  // namespace
}  // namespace sorvane::http
