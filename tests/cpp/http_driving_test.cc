// Who drives libcurl: a thread that blocks on its own exchange drives it itself, tasks on the loops
// are driven by socket events, and both share one client. Everything here is bounded by the
// client's whole-exchange timeout, so a lost event fails a test instead of hanging it.
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fork_support.h"
#include "http/exchange.h"
#include "http/upstream.h"
#include "http_test_server.h"
#include "runtime/async.h"

namespace sorvane::http {
namespace {

using namespace std::chrono_literals;
using sorvane::testing::chunk;
using sorvane::testing::Connection;
using sorvane::testing::plain_response;
using sorvane::testing::json_post;
using sorvane::testing::TestServer;

asio::awaitable<std::string> exchange_body(HttpClient client, std::string url, std::string body) {
  auto sent = co_await send(client, json_post(std::move(url), std::move(body)));
  if (!sent.ok()) co_return "error: " + sent.error().description;
  auto whole = co_await read_whole_response(std::move(sent).value());
  if (!whole.ok()) co_return "error: " + whole.error().description;
  co_return whole->body;
}

// Runs `work` to its end on a loop (a task), from this thread's point of view blocking.
template <class T>
T on_a_loop(asio::awaitable<T> work) {
  auto out = std::make_shared<std::promise<T>>();
  runtime::spawn(
      [](asio::awaitable<T> w, std::shared_ptr<std::promise<T>> o) -> asio::awaitable<void> {
        o->set_value(co_await std::move(w));
      }(std::move(work), out),
      [](std::exception_ptr) {});
  return out->get_future().get();
}

// Keeps every loop thread of the runtime busy until released; the destructor waits until they are
// free again.
class BusyLoops {
 public:
  BusyLoops() {
    for (std::size_t i = 0; i < runtime::worker_count(); ++i) {
      auto started = std::make_shared<std::promise<void>>();
      auto left = std::make_shared<std::promise<void>>();
      left_.push_back(left->get_future());
      runtime::run_after(runtime::Placement{static_cast<std::uint32_t>(i)}, 0ns,
                         [started, left, release = release_]() {
                           started->set_value();
                           release.wait();
                           left->set_value();
                         },
                         nullptr);
      started->get_future().wait();
    }
  }
  ~BusyLoops() {
    release();
    for (auto& f : left_) f.wait();
  }
  void release() {
    if (!released_) release_promise_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> release_promise_;
  std::shared_future<void> release_ = release_promise_.get_future().share();
  std::vector<std::future<void>> left_;
  bool released_ = false;
};

TEST(HttpDriving, ABlockedCallerDrivesItsOwnExchangeWithEveryLoopBusy) {
  TestServer server([](Connection& c) {
    while (auto r = c.read_request()) c.write(plain_response(200, "echo " + r->body));
  });
  HttpClient client(Settings{10s});
  BusyLoops busy;  // no loop thread can handle an event while this caller waits
  // A new connection (connect, send, read), then the same connection kept alive.
  EXPECT_EQ(runtime::block_on(exchange_body(client, server.url(), "one")), "echo one");
  EXPECT_EQ(runtime::block_on(exchange_body(client, server.url(), "two")), "echo two");
  busy.release();
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpDriving, LoopTasksAndBlockedCallersShareOneClient) {
  TestServer server([](Connection& c) {
    while (auto r = c.read_request()) {
      std::this_thread::sleep_for(2ms);
      c.write(plain_response(200, r->body));
    }
  });
  HttpClient client(Settings{10s});
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 10; ++j) {
        std::string body = "req-" + std::to_string(i) + "-" + std::to_string(j);
        // Even threads block on the exchange; odd ones hand it to a loop and wait for the task.
        std::string got = i % 2 == 0 ? runtime::block_on(exchange_body(client, server.url(), body))
                                     : on_a_loop(exchange_body(client, server.url(), body));
        if (got == body) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 60);
}

// A name that the system resolver (not libcurl itself, which answers "localhost" on its own) turns
// into a loopback address: the machine's host name, when /etc/hosts maps it so.
std::optional<std::string> resolved_loopback_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || !*name) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  const bool loopback =
      (ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr) >> 24) == 127;
  ::freeaddrinfo(found);
  if (!loopback) return std::nullopt;
  return std::string(name);
}

TEST(HttpDriving, SocketsReopenedUnderTheSameNumberAreWatchedAfresh) {
  // Every reply closes its connection and every request resolves the host again (a new client
  // starts with an empty name cache): libcurl closes and reopens sockets (its resolver's wake-up
  // socket among them, which it closes without telling) and the kernel hands out the same numbers
  // again. A registration left from the closed socket would leave an exchange waiting until the
  // timeout.
  TestServer server([](Connection& c) {
    if (auto r = c.read_request()) c.write(plain_response(200, r->body, "Connection: close\r\n"));
  });
  std::vector<std::string> hosts{"127.0.0.1"};
  if (auto name = resolved_loopback_name()) hosts.push_back(*name);
  for (const std::string& host : hosts) {
    std::string url = "http://" + host + ":" + std::to_string(server.port()) + "/";
    for (int i = 0; i < 10; ++i) {
      std::string body = host + "-" + std::to_string(i);
      EXPECT_EQ(runtime::block_on(exchange_body(HttpClient(Settings{3s}), url, body)), body);
      EXPECT_EQ(on_a_loop(exchange_body(HttpClient(Settings{3s}), url, body + "-loop")), body + "-loop");
    }
  }
}

// The events each epoll instance of this process watches a socket connected to `port` for, read
// from /proc (one entry per registration).
std::vector<unsigned> registrations_of_sockets_to(int port) {
  std::vector<unsigned> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string() != "anon_inode:[eventpoll]") continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string line;
    while (std::getline(info, line)) {
      int fd = -1;
      unsigned events = 0;
      if (std::sscanf(line.c_str(), "tfd: %d events: %x", &fd, &events) != 2) continue;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
          ntohs(peer.sin_port) == port)
        out.push_back(events);
    }
  }
  return out;
}

TEST(HttpDriving, AKeptConnectionIsWatchedOnlyForReadingOnceConnected) {
  // A socket waits to write while it connects; a registration that kept asking for that would wake
  // the loop at once, for nothing, whenever a wait for the reply is armed (the socket can nearly
  // always take data).
  TestServer server([](Connection& c) {
    while (auto r = c.read_request()) c.write(plain_response(200, r->body));
  });
  HttpClient client(Settings{10s});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(on_a_loop(exchange_body(client, server.url(), "x")), "x");
  const std::vector<unsigned> found = registrations_of_sockets_to(server.port());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0] & EPOLLIN);
  EXPECT_FALSE(found[0] & EPOLLOUT);
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpDriving, AConnectionGivenUpWhileConnectingLeavesNoRegistrationBehind) {
  // A listener that never accepts, its queue full: a connection to it stays half open. libcurl
  // closes the socket of a transfer removed in that state without telling; the next socket of the
  // same pool usually gets its number, and must be watched as the new socket it is.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  const std::string stuck = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  TestServer server([](Connection& c) {
    while (auto r = c.read_request()) c.write(plain_response(200, r->body));
  });
  HttpClient client(Settings{10s});
  const runtime::Placement loop{0};
  for (int i = 0; i < 3; ++i) {
    std::promise<void> ended;
    auto task = runtime::spawn(
        loop, [](HttpClient c, std::string url) -> asio::awaitable<void> { co_await exchange_body(c, url, "never"); }(client, stuck),
        [&](std::exception_ptr) { ended.set_value(); });
    std::this_thread::sleep_for(100ms);  // connecting
    task.cancel();
    ASSERT_EQ(ended.get_future().wait_for(5s), std::future_status::ready);
    auto out = std::make_shared<std::promise<std::string>>();
    auto next = out->get_future();
    runtime::spawn(loop,
                   [](HttpClient c, std::string url, std::shared_ptr<std::promise<std::string>> o) -> asio::awaitable<void> {
                     Request r = json_post(std::move(url), "after");
                     r.timeout = 3s;
                     auto sent = co_await send(c, std::move(r));
                     if (!sent.ok()) {
                       o->set_value(sent.error().description);
                       co_return;
                     }
                     auto body = co_await read_body(*sent);
                     o->set_value(body.ok() ? body->bytes : body.error().description);
                   }(client, server.url(), out),
                   [](std::exception_ptr) {});
    EXPECT_EQ(next.get(), "after") << i;
  }
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

TEST(HttpDriving, AKeptConnectionTheServerClosedMeanwhileIsReplaced) {
  // The server answers one request per connection without saying so, then closes it while the
  // client keeps it idle (its socket still watched by a loop between transfers). The next request
  // finds it dead and goes out on a new connection, whichever thread drives it.
  std::atomic<int> closed{0};
  TestServer server([&](Connection& c) {
    if (auto r = c.read_request()) c.write(plain_response(200, r->body));
    std::this_thread::sleep_for(20ms);
    c.close();
    ++closed;
  });
  HttpClient client(Settings{5s});
  for (int i = 0; i < 6; ++i) {
    const int before = closed.load();
    std::string body = "round-" + std::to_string(i);
    std::string got = i % 2 == 0 ? on_a_loop(exchange_body(client, server.url(), body))
                                 : runtime::block_on(exchange_body(client, server.url(), body));
    EXPECT_EQ(got, body);
    for (int w = 0; w < 500 && closed.load() == before; ++w) std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(server.connections(), 6);
}

asio::awaitable<std::string> read_stream(HttpClient client, std::string url) {
  auto sent = co_await send(client, json_post(std::move(url)));
  if (!sent.ok()) co_return "error: " + sent.error().description;
  std::string all;
  for (;;) {
    BodyPiece p = co_await next_piece(*sent, 5s);
    if (p.kind == BodyPiece::Kind::End) co_return all;
    if (p.kind != BodyPiece::Kind::Data) co_return "error: piece kind " + std::to_string(static_cast<int>(p.kind));
    all += p.data;
  }
}

TEST(HttpDriving, ManyConcurrentStreamsOnOneClientWithASlowServer) {
  constexpr int kStreams = 48;
  constexpr int kPieces = 5;
  TestServer server([](Connection& c) {
    auto r = c.read_request();
    if (!r) return;
    c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < kPieces; ++i) {
      std::this_thread::sleep_for(30ms);
      if (!c.write(chunk(r->target + "#" + std::to_string(i) + ";"))) return;
    }
    c.write("0\r\n\r\n");
  });
  HttpClient client(Settings{20s});
  auto expected = [](const std::string& target) {
    std::string all;
    for (int i = 0; i < kPieces; ++i) all += target + "#" + std::to_string(i) + ";";
    return all;
  };
  // Half the streams are read by tasks on the loops, half by threads blocked on them, all at once.
  std::vector<std::future<std::string>> results;
  std::vector<std::string> targets;
  for (int i = 0; i < kStreams; ++i) {
    std::string target = "/s" + std::to_string(i);
    targets.push_back(target);
    std::string url = server.url(target);
    if (i % 2 == 0) {
      results.push_back(std::async(std::launch::async, [&client, url] { return on_a_loop(read_stream(client, url)); }));
    } else {
      results.push_back(
          std::async(std::launch::async, [&client, url] { return runtime::block_on(read_stream(client, url)); }));
    }
  }
  for (int i = 0; i < kStreams; ++i) EXPECT_EQ(results[i].get(), expected(targets[i])) << targets[i];
}

// Work that runs inline on this thread may finish without ever sleeping, after it began a wait on
// a socket (which it then watched itself) that something else cut short. The socket must go back to
// the loop all the same: the transfer's later bytes are read there.
TEST(HttpDriving, InlineWorkThatFinishesAtOnceHandsItsSocketsBack) {
  std::promise<void> send_more;
  std::shared_future<void> more = send_more.get_future().share();
  TestServer server([more](Connection& c) {
    if (!c.read_request()) return;
    c.write(plain_response(200, "warm"));
    if (!c.read_request()) return;
    c.write(sorvane::testing::kStreamHead + chunk("first"));
    if (more.wait_for(10s) != std::future_status::ready) return;
    c.write(chunk("second"));
    c.peer_closes(10s);  // the stream stays open
  });
  HttpClient client(Settings{8s});
  struct Opened {
    std::optional<Response> response;
    std::string first;
    runtime::Placement loop;
  };
  Opened opened = on_a_loop([](HttpClient client, std::string url) -> asio::awaitable<Opened> {
    Opened out;
    out.loop = runtime::here();
    // A kept-alive connection: no timer of its setting up is left to look at the socket later.
    if (co_await exchange_body(client, url, "{}") != "warm") co_return out;
    auto sent = co_await send(client, json_post(std::move(url)));
    if (!sent.ok()) co_return out;
    out.response.emplace(std::move(sent).value());
    out.first = (co_await next_piece(*out.response, std::nullopt)).data;
    co_return out;
  }(client, server.url()));
  ASSERT_TRUE(opened.response.has_value());
  ASSERT_EQ(opened.first, "first");

  {
    // A wait for the next piece (this thread takes the socket over), given up at once for a step
    // that is ready: the work ends inside the constructor, before it ever sleeps.
    runtime::InlineRun<bool> run(
        [](Response& response) -> asio::awaitable<bool> {
          using namespace asio::experimental::awaitable_operators;
          auto won = co_await (next_piece(response, std::nullopt) || asio::post(asio::use_awaitable));
          co_return won.index() == 1;
        }(*opened.response),
        opened.loop);
    ASSERT_TRUE(run.finished());
    EXPECT_TRUE(run.take());
  }

  send_more.set_value();
  auto read = std::make_shared<std::promise<BodyPiece>>();
  std::future<BodyPiece> piece = read->get_future();
  runtime::spawn(
      opened.loop,
      [](Response& response, std::shared_ptr<std::promise<BodyPiece>> out) -> asio::awaitable<void> {
        out->set_value(co_await next_piece(response, std::nullopt));
      }(*opened.response, read),
      [](std::exception_ptr) {});
  // Well within the client's timeout, which would end the wait as a failure.
  EXPECT_EQ(piece.wait_for(4s), std::future_status::ready) << "the loop never read the bytes";
  // The task refers to the response: it must end before the response goes.
  ASSERT_EQ(piece.wait_for(10s), std::future_status::ready);
  BodyPiece got = piece.get();
  EXPECT_EQ(got.kind, BodyPiece::Kind::Data);
  EXPECT_EQ(got.data, "second");
}


// Inline work driven by an event loop of its owner's (an asyncio loop, in the module): it lists
// the socket it waits on, the owner watches it, and a step once it is ready reads the reply on the
// owner's thread. The socket goes back to the loop when the work ends.
TEST(HttpDriving, DrivenInlineWorkListsItsSocketAndReadsItInAStep) {
  TestServer server([](Connection& c) {
    while (auto r = c.read_request()) {
      if (r->target == "/late") std::this_thread::sleep_for(50ms);
      if (!c.write(plain_response(200, r->target))) return;
    }
  });
  HttpClient client(Settings{8s});
  ASSERT_EQ(on_a_loop(exchange_body(client, server.url("/warm"), "{}")), "/warm");  // a kept connection
  runtime::InlineRun<std::string> run(exchange_body(client, server.url("/late"), "{}"), runtime::Placement{0});
  ASSERT_FALSE(run.finished());  // sent, and waiting for the reply
  std::atomic<int> roused{0};
  run.drive([&] { roused.fetch_add(1); });
  bool listed = false;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!run.finished() && std::chrono::steady_clock::now() < until) {
    const std::vector<pollfd>* fds = run.watch();
    if (!fds) {
      run.step();
      continue;
    }
    std::vector<pollfd> polled = *fds;
    listed = listed || !polled.empty();
    if (::poll(polled.data(), polled.size(), 10) > 0) {
      for (const pollfd& p : polled) {
        if (p.revents) {
          run.step(p.fd, p.revents);
          break;
        }
      }
    } else if (roused.exchange(0)) {
      run.step();
    }
  }
  ASSERT_TRUE(run.finished());
  EXPECT_EQ(run.take(), "/late");
  EXPECT_TRUE(listed) << "the work never listed its socket";
  // The loop watches the kept connection again: a request from a task there is answered.
  EXPECT_EQ(on_a_loop(exchange_body(client, server.url("/after"), "{}")), "/after");
}


// A forked child shares its parent's sockets. It must make connections of its own, read nothing of a
// transfer its parent had running (the body is lost to it: the ordinary body error), and close
// nothing of the parent's when it drops what it inherited.
TEST(HttpDriving, AForkedChildUsesConnectionsOfItsOwnAndLeavesTheParentsAlone) {
  if (sorvane::testing::kUnderThreadSanitizer) GTEST_SKIP() << sorvane::testing::kNoThreadsAfterFork;
  if (sorvane::testing::kUnderAddressSanitizer) GTEST_SKIP() << sorvane::testing::kAllocatorLockedAcrossFork;
  std::promise<void> release_held;
  std::shared_future<void> released = release_held.get_future().share();
  TestServer server([released](Connection& c) {
    while (auto r = c.read_request()) {
      if (r->target != "/held") {
        if (!c.write(plain_response(200, r->body))) return;
        continue;
      }
      c.write(sorvane::testing::kStreamHead + chunk("first"));
      if (released.wait_for(20s) != std::future_status::ready) return;
      c.write(chunk("rest") + chunk(""));
    }
  });
  HttpClient client(Settings{10s});
  ASSERT_EQ(runtime::block_on(exchange_body(client, server.url(), "parent")), "parent");
  ASSERT_EQ(on_a_loop(exchange_body(client, server.url(), "parent on a loop")), "parent on a loop");
  std::optional<Response> held = runtime::block_on([](HttpClient client, std::string url) -> asio::awaitable<std::optional<Response>> {
    Request request = json_post(std::move(url));
    request.streamed = true;
    auto sent = co_await send(client, std::move(request));
    if (!sent.ok()) co_return std::nullopt;
    co_return std::move(sent).value();
  }(client, server.url("/held")));
  ASSERT_TRUE(held.has_value());
  ASSERT_EQ(runtime::block_on(next_piece(*held, 5s)).data, "first");
  const int parents = server.connections();

  EXPECT_TRUE(sorvane::testing::in_forked_child([&] {
    BodyPiece lost = runtime::block_on(next_piece(*held, 5s));
    if (lost.kind != BodyPiece::Kind::Failed || lost.error.description != kBodyError) return false;
    held.reset();  // dropped here: the parent's transfer and connection are left alone
    if (runtime::block_on(exchange_body(client, server.url(), "child")) != "child") return false;
    if (on_a_loop(exchange_body(client, server.url(), "child on a loop")) != "child on a loop") return false;
    if (runtime::block_on(exchange_body(HttpClient(Settings{10s}), server.url(), "new")) != "new") return false;
    client = HttpClient(Settings{10s});  // the inherited pool is dropped here
    return true;
  }));
  // The child's requests went out on connections of its own...
  EXPECT_GT(server.connections(), parents);
  const int after_child = server.connections();
  // ...and the parent's are as they were: its kept connections serve it again, its stream goes on.
  EXPECT_EQ(runtime::block_on(exchange_body(client, server.url(), "parent again")), "parent again");
  EXPECT_EQ(on_a_loop(exchange_body(client, server.url(), "parent again on a loop")), "parent again on a loop");
  EXPECT_EQ(server.connections(), after_child);
  release_held.set_value();
  std::string rest;
  for (;;) {
    BodyPiece piece = runtime::block_on(next_piece(*held, 5s));
    if (piece.kind != BodyPiece::Kind::Data) {
      EXPECT_EQ(piece.kind, BodyPiece::Kind::End);
      break;
    }
    rest += piece.data;
  }
  EXPECT_EQ(rest, "rest");
}

}  // namespace
}  // namespace sorvane::http
