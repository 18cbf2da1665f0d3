// The connections a client holds: at most its connection limit running at once (sized from the
// descriptor limit when it is built), the rest waiting in line within their timeout, every slot
// given back however a transfer ends, few idle connections kept after a burst, and none kept
// beyond the idle lifetime.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/exchange.h"
#include "http/upstream.h"
#include "http_test_server.h"
#include "runtime/async.h"
#include "runtime/runtime.h"

namespace sorvane::http {
namespace {

using namespace std::chrono_literals;
using sorvane::testing::Connection;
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

// A server that holds every request until released (each connection may carry many requests),
// counting the connections open and the requests it holds.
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
  }

  std::string url(std::string_view path = "/v1") const { return server_.url(path); }
  int open() const { return open_; }
  int holding() const { return holding_; }
  int peak() const { return peak_; }
  int requests() const { return requests_; }
  int accepted() const { return server_.connections(); }

 private:
  void serve(Connection& c) {
    ++open_;
    while (c.read_request(30s)) {
      ++requests_;
      const int now = ++holding_;
      for (int p = peak_; now > p && !peak_.compare_exchange_weak(p, now);) {
      }
      {
        std::unique_lock lock(mutex_);
        released_.wait_for(lock, 20s, [&] { return !held_; });
      }
      --holding_;
      if (!c.write(plain_response(200, "ok"))) break;
    }
    --open_;
  }

  std::mutex mutex_;
  std::condition_variable released_;
  bool held_;  // guarded by mutex_
  std::atomic<int> open_{0}, holding_{0}, peak_{0}, requests_{0};
  TestServer server_;
};

// A client built while the process may hold at most `descriptors` descriptors (the limit is put
// back at once: the client keeps what it read).
HttpClient client_under_limit(rlim_t descriptors, Settings settings = {}) {
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit lowered = saved;
  lowered.rlim_cur = descriptors;
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  HttpClient client(settings);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  return client;
}

std::size_t shards() { return 2 * runtime::worker_count(); }

asio::awaitable<Result<UpstreamResponse, HttpError>> exchange(HttpClient client, Request request) {
  auto sent = co_await send(client, std::move(request));
  if (!sent.ok()) co_return err(std::move(sent).error());
  co_return co_await read_whole_response(std::move(sent).value());
}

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

TEST(HttpConnections, TheLimitFollowsTheDescriptorLimit) {
  struct Case {
    std::uint64_t descriptors;
    std::size_t shards;
    std::size_t limit;
  };
  const Case cases[] = {
      {1024, 8, 1024 - 256 - 8 * (kIdlePerShard + 1)},  // a quarter left to the process, idle ones aside
      {1024, 4, 1024 - 256 - 4 * (kIdlePerShard + 1)},
      {20000, 8, 20000 - 5000 - 8 * (kIdlePerShard + 1)},
      {200, 4, 200 - 64 - 4 * (kIdlePerShard + 1)},  // at least 64 left to the process
      {100, 8, 8},                                  // never fewer than 8
      {0, 8, 8},
      {RLIM_INFINITY, 8, (std::size_t{1} << 30) - (std::size_t{1} << 28) - 8 * (kIdlePerShard + 1)},
  };
  for (const Case& c : cases) EXPECT_EQ(connection_limit(c.descriptors, c.shards), c.limit) << c.descriptors;
}

TEST(HttpConnections, TransfersBeyondTheLimitWaitInLineAndAllSucceed) {
  HoldingServer server;
  HttpClient client = client_under_limit(100);
  const std::size_t limit = connection_limit(100, shards());
  ASSERT_EQ(limit, 8u);
  Exchanges exchanges;
  for (std::size_t i = 0; i < 3 * limit; ++i) exchanges.start(client, json_post(server.url()));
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
  HttpClient client = client_under_limit(100);
  const std::size_t limit = connection_limit(100, shards());
  Exchanges held;
  for (std::size_t i = 0; i < limit; ++i) held.start(client, json_post(server.url()));
  ASSERT_TRUE(eventually([&] { return server.holding() == static_cast<int>(limit); }));
  for (bool on_a_loop : {false, true}) {
    Request late = json_post(server.url("/late"));
    late.timeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    std::string outcome;
    if (on_a_loop) {
      Exchanges one;
      one.start(client, std::move(late));
      outcome = one.outcomes().front();
    } else {
      auto result = runtime::block_on(exchange(client, std::move(late)));
      outcome = result.ok() ? result->body : result.error().description;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(outcome, "error sending request for url (" + server.url("/late") + ")");
  }
  EXPECT_EQ(server.requests(), static_cast<int>(limit));  // the late ones never went out
  server.release();
  for (const std::string& outcome : held.outcomes()) EXPECT_EQ(outcome, "ok");
}

TEST(HttpConnections, EverySlotComesBackHoweverItsTransferEnds) {
  HoldingServer server;
  HttpClient client = client_under_limit(100, Settings{2s});
  const std::size_t limit = connection_limit(100, shards());
  {
    // Abandoned while waiting in line, and while held by the server.
    Exchanges some;
    for (std::size_t i = 0; i < limit + 2; ++i) some.start(client, json_post(server.url()));
    ASSERT_TRUE(eventually([&] { return server.holding() == static_cast<int>(limit); }));
    for (std::size_t i = 0; i < limit + 2; ++i) some.handle(i).cancel();
    for (const std::string& outcome : some.outcomes()) EXPECT_EQ(outcome, "abandoned");
  }
  server.release();
  // Refused, timed out, answered, and a response dropped before its body was read.
  for (std::size_t i = 0; i < 2 * limit; ++i) {
    auto refused = runtime::block_on(exchange(client, json_post("http://127.0.0.1:" +
                                                                std::to_string(sorvane::testing::unused_loopback_port()))));
    EXPECT_FALSE(refused.ok());
    Request quick = json_post(server.url());
    auto answered = runtime::block_on(exchange(client, std::move(quick)));
    EXPECT_TRUE(answered.ok());
    auto dropped = runtime::block_on([](HttpClient c, Request r) -> asio::awaitable<bool> {
      auto sent = co_await send(c, std::move(r));
      co_return sent.ok();
    }(client, json_post(server.url())));
    EXPECT_TRUE(dropped);
  }
  server.hold();
  {
    Exchanges late;
    for (std::size_t i = 0; i < limit; ++i) {
      Request r = json_post(server.url());
      r.timeout = 300ms;  // times out while held
      late.start(client, std::move(r));
    }
    for (const std::string& outcome : late.outcomes()) EXPECT_NE(outcome, "ok");
  }
  // Every slot is free again: the whole limit gets through at once.
  const int before = server.requests();
  Exchanges all;
  for (std::size_t i = 0; i < limit; ++i) all.start(client, json_post(server.url()));
  EXPECT_TRUE(eventually([&] { return server.requests() - before == static_cast<int>(limit); }))
      << server.requests() - before << " of " << limit;
  server.release();
  for (const std::string& outcome : all.outcomes()) EXPECT_EQ(outcome, "ok");
}

TEST(HttpConnections, ABurstLeavesFewIdleConnectionsAndASteadyLoadClosesNone) {
  HoldingServer server;
  Settings settings;
  settings.idle_lifetime = 60s;
  HttpClient client(settings);
  const runtime::Placement loop{0};
  const int burst = 3 * static_cast<int>(kIdlePerShard);
  {
    Exchanges exchanges;
    for (int i = 0; i < burst; ++i) exchanges.start(client, json_post(server.url()), loop);
    ASSERT_TRUE(eventually([&] { return server.holding() == burst; }));
    EXPECT_EQ(server.open(), burst);
    server.release();
    for (const std::string& outcome : exchanges.outcomes()) EXPECT_EQ(outcome, "ok");
  }
  // Once the burst is over the shard keeps no more idle connections than it promises, however
  // many transfers ended together (the server sees the others closed).
  const int kept = static_cast<int>(kIdlePerShard);
  EXPECT_TRUE(eventually([&] { return server.open() <= kept; })) << server.open() << " left open";
  EXPECT_GE(server.open(), kept / 2) << "the burst's connections are kept for the next requests";

  // Rounds of as many concurrent requests as a shard keeps idle connections reuse the kept ones.
  for (int round = 0; round < 3; ++round) {
    Exchanges exchanges;
    for (std::size_t i = 0; i < kIdlePerShard; ++i) exchanges.start(client, json_post(server.url()), loop);
    for (const std::string& outcome : exchanges.outcomes()) EXPECT_EQ(outcome, "ok");
  }
  EXPECT_EQ(server.accepted(), burst);

  // As many requests kept in flight as the burst had, each followed at once by the next: the
  // connections given back are used again, not closed for the next requests to open anew (a few
  // are, when the running transfers dip by more than the idle ones a shard keeps; a fixed cap on
  // the kept connections would close nearly every one).
  std::vector<std::future<int>> workers;
  for (int w = 0; w < burst; ++w) {
    auto done = std::make_shared<std::promise<int>>();
    workers.push_back(done->get_future());
    runtime::spawn(loop, [](HttpClient c, std::string url, std::shared_ptr<std::promise<int>> out) -> asio::awaitable<void> {
      int ok = 0;
      for (int i = 0; i < 5; ++i) ok += (co_await exchange(c, json_post(url))).ok();
      out->set_value(ok);
    }(client, server.url(), done), [](std::exception_ptr) {});
  }
  for (auto& w : workers) EXPECT_EQ(w.wait_for(30s) == std::future_status::ready ? w.get() : -1, 5);
  EXPECT_LE(server.accepted(), 3 * burst);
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
