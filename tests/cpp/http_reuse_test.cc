// Kept-alive connections the provider closes on its own clock: a request that fails on a reused
// connection before any byte of its reply arrived goes out once more on a new connection (whole
// exchanges and streams alike, a large body included); nothing else is sent again (a reply that
// had begun, a failure on a new connection).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>

#include "http/exchange.h"
#include "http/upstream.h"
#include "http_test_server.h"
#include "runtime/async.h"

namespace sorvane::http {
namespace {

using namespace std::chrono_literals;
using sorvane::testing::Connection;
using sorvane::testing::exchange;
using sorvane::testing::run;
using sorvane::testing::json_post;
using sorvane::testing::plain_response;
using sorvane::testing::TestServer;

// Reads a request's head (and nothing of its body) from `c`; false when none came.
bool read_head_only(Connection& c) {
  std::string head;
  char byte;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (::recv(c.fd(), &byte, 1, 0) != 1) return false;
    head += byte;
  }
  return true;
}

// A server that answers the first request of each connection and, when the next one comes on it,
// closes the connection without a word (after the head, or the whole request), as a provider does
// that closed the kept connection just as it was used again.
class ClosingServer {
 public:
  explicit ClosingServer(bool after_head = false)
      : after_head_(after_head), server_([this](Connection& c) { serve(c); }) {}

  std::string url() const { return server_.url("/v1"); }
  int answered() const { return answered_; }
  int connections() const { return server_.connections(); }
  std::size_t largest_body() const { return largest_body_; }

 private:
  void serve(Connection& c) {
    auto first = c.read_request(10s);
    if (!first) return;
    largest_body_ = std::max(largest_body_.load(), first->body.size());
    // Counted before the answer goes out: the client may have it, and its caller look at the
    // count, before this thread runs again.
    ++answered_;
    if (!c.write(plain_response(200, "ok"))) {
      --answered_;
      return;
    }
    if (after_head_) {
      read_head_only(c);
    } else {
      c.read_request(10s);
    }
  }  // closed here, with what is left of the request unread

  const bool after_head_;
  std::atomic<int> answered_{0};
  std::atomic<std::size_t> largest_body_{0};
  TestServer server_;
};

TEST(HttpReuse, RequestsOnKeptConnectionsTheProviderClosesAreSentOnceMore) {
  // Every request after the first meets a connection the provider closes: each goes out again on
  // a new connection, however many there are (libcurl counts its own resends per handle).
  ClosingServer server;
  HttpClient client;
  for (int i = 0; i < 20; ++i) {
    auto result = run(client, json_post(server.url()));
    ASSERT_TRUE(result.ok()) << i << ": " << result.error().description;
    EXPECT_EQ(result->body, "ok");
  }
  EXPECT_EQ(server.answered(), 20);
  EXPECT_EQ(server.connections(), 20);
}

TEST(HttpReuse, ALargeBodyCutOffOnAKeptConnectionIsSentWholeOnANewOne) {
  // The provider closes the connection once the head has come, the body unread: sending the body
  // fails, and the whole request goes out again.
  ClosingServer server(/*after_head=*/true);
  HttpClient client;
  ASSERT_TRUE(run(client, json_post(server.url())).ok());
  const std::string large = "{\"x\":\"" + std::string(4 << 20, 'a') + "\"}";
  auto result = run(client, json_post(server.url(), large));
  ASSERT_TRUE(result.ok()) << result.error().description;
  EXPECT_EQ(server.answered(), 2);
  EXPECT_EQ(server.largest_body(), large.size());
}

TEST(HttpReuse, AStreamOnAKeptConnectionTheProviderClosedIsSentOnceMore) {
  ClosingServer server;
  HttpClient client;
  for (int i = 0; i < 3; ++i) {
    Request request = json_post(server.url());
    request.streamed = true;
    auto result = run(client, std::move(request));
    ASSERT_TRUE(result.ok()) << i << ": " << result.error().description;
  }
  EXPECT_EQ(server.answered(), 3);
}

TEST(HttpReuse, NothingElseIsSentAgain) {
  // A reply that had begun (its head, or its body, cut short), and a failure on a new connection:
  // each ends as it is, and the provider sees the request once.
  struct Case {
    const char* what;
    std::string cut_reply;  // written for the second request, then the connection closes
    bool first_reused;      // the second request goes out on the first one's connection
  };
  const Case cases[] = {
      {"a head cut short", "HTTP/1.1 200 OK\r\nContent-Le", true},
      {"a body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", true},
      {"a new connection closed unanswered", "", false},
  };
  for (const Case& c : cases) {
    std::atomic<int> requests{0};
    TestServer server([&](Connection& conn) {
      if (c.first_reused) {
        if (!conn.read_request(10s)) return;
        ++requests;
        if (!conn.write(plain_response(200, "ok"))) return;
      }
      if (!conn.read_request(10s)) return;
      ++requests;
      conn.write(c.cut_reply);
    });
    HttpClient client;
    if (c.first_reused) ASSERT_TRUE(run(client, json_post(server.url("/v1"))).ok()) << c.what;
    (void)run(client, json_post(server.url("/v1")));  // whatever it makes of what came
    EXPECT_EQ(requests, c.first_reused ? 2 : 1) << c.what;
    EXPECT_EQ(server.connections(), 1) << c.what;
  }
}

}  // namespace
}  // namespace sorvane::http
