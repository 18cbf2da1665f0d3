#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "http/exchange.h"
#include "http/internal/shard.h"
#include "http/internal/transfer.h"
#include "http_test_server.h"
#include "runtime/async.h"

namespace sorvane::http {
namespace {

using namespace std::chrono_literals;
using sorvane::testing::chunk;
using sorvane::testing::Connection;
using sorvane::testing::TestServer;
using Kind = BodyPiece::Kind;

using sorvane::testing::kStreamHead;

Response open(const HttpClient& client, std::string url, std::string body = R"({"stream":true})") {
  auto sent = runtime::block_on([](HttpClient c, Request r) -> asio::awaitable<Result<Response, HttpError>> {
    co_return co_await send(c, std::move(r));
  }(client, sorvane::testing::json_post(std::move(url), std::move(body))));
  if (!sent.ok()) throw std::runtime_error(sent.error().description);
  return std::move(sent).value();
}

BodyPiece pull(Response& response, std::optional<std::chrono::nanoseconds> idle = std::nullopt) {
  return runtime::block_on([](Response& r, std::optional<std::chrono::nanoseconds> idle) -> asio::awaitable<BodyPiece> {
    co_return co_await next_piece(r, idle);
  }(response, idle));
}

// Signals between the test and a server script.
struct Gate {
  std::promise<void> promise;
  std::shared_future<void> future = promise.get_future().share();
  void open() { promise.set_value(); }
  bool wait(std::chrono::milliseconds d = 5s) { return future.wait_for(d) == std::future_status::ready; }
};

TEST(HttpStream, PiecesArriveInOrderThenTheEnd) {
  TestServer server([](Connection& c) {
    if (!c.read_request()) return;
    c.write(kStreamHead);
    for (std::string piece : {"data: one\n\n", "data: two\n\n", "data: [DONE]\n\n"}) {
      c.write(chunk(piece));
      std::this_thread::sleep_for(20ms);
    }
    c.write("0\r\n\r\n");
    c.peer_closes(2s);
  });
  HttpClient client;
  Response response = open(client, server.url("/stream"));
  EXPECT_EQ(response.status(), 200);
  EXPECT_EQ(*response.headers().first("content-type"), "text/event-stream");
  std::string all;
  for (;;) {
    BodyPiece p = pull(response);
    if (p.kind != Kind::Data) {
      EXPECT_EQ(p.kind, Kind::End);
      break;
    }
    EXPECT_FALSE(p.data.empty());
    all += p.data;
  }
  EXPECT_EQ(all, "data: one\n\ndata: two\n\ndata: [DONE]\n\n");
  EXPECT_EQ(pull(response).kind, Kind::End);  // and again
}

TEST(HttpStream, TheIdleLimitEndsOneWaitOnly) {
  Gate more;
  TestServer server([&](Connection& c) {
    if (!c.read_request()) return;
    c.write(kStreamHead + chunk("first"));
    more.wait();
    c.write(chunk("second") + "0\r\n\r\n");
    c.peer_closes(2s);
  });
  HttpClient client;
  Response response = open(client, server.url());
  BodyPiece p = pull(response, 5s);
  ASSERT_EQ(p.kind, Kind::Data);
  EXPECT_EQ(p.data, "first");
  EXPECT_EQ(pull(response, 50ms).kind, Kind::IdleTimeout);
  more.open();
  p = pull(response, 5s);
  ASSERT_EQ(p.kind, Kind::Data);
  EXPECT_EQ(p.data, "second");
  EXPECT_EQ(pull(response, 5s).kind, Kind::End);
}

TEST(HttpStream, BytesAlreadyReceivedWinOverTheIdleLimit) {
  Gate sent;
  TestServer server([&](Connection& c) {
    if (!c.read_request()) return;
    c.write(kStreamHead + chunk("ready"));
    sent.open();
    c.peer_closes(5s);
  });
  HttpClient client;
  Response response = open(client, server.url());
  ASSERT_TRUE(sent.wait());
  std::this_thread::sleep_for(100ms);  // let the bytes arrive; the caller's own time is not counted
  BodyPiece p = pull(response, 0ns);
  ASSERT_EQ(p.kind, Kind::Data);
  EXPECT_EQ(p.data, "ready");
  EXPECT_EQ(pull(response, 0ns).kind, Kind::IdleTimeout);
}

TEST(HttpStream, AReaderThatDoesNotAskPausesTheTransfer) {
  constexpr std::size_t kTotal = 32u << 20;
  std::atomic<std::size_t> written{0};
  TestServer server([&](Connection& c) {
    if (!c.read_request()) return;
    c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n");
    std::string block(64 * 1024, '\0');
    for (std::size_t sent = 0; sent < kTotal; sent += block.size()) {
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + (sent + i) % 26);
      if (!c.write(block)) return;
      written = sent + block.size();
    }
  });
  HttpClient client;
  Response response = open(client, server.url());
  BodyPiece first = pull(response, 5s);
  ASSERT_EQ(first.kind, Kind::Data);
  // While nobody asks, the server is held back by the paused transfer (socket buffers
  // hold a few megabytes at most), instead of the whole body piling up in memory here.
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(written.load(), kTotal / 2);

  std::size_t total = first.data.size();
  bool intact = true;
  for (std::size_t i = 0; i < first.data.size(); ++i) intact &= first.data[i] == static_cast<char>('a' + i % 26);
  for (;;) {
    BodyPiece p = pull(response, 5s);
    if (p.kind != Kind::Data) {
      EXPECT_EQ(p.kind, Kind::End);
      break;
    }
    for (std::size_t i = 0; i < p.data.size(); ++i) intact &= p.data[i] == static_cast<char>('a' + (total + i) % 26);
    total += p.data.size();
  }
  EXPECT_EQ(total, kTotal);
  EXPECT_TRUE(intact);
}

TEST(HttpStream, TheWholeExchangeTimeoutClosesAPausedStream) {
  std::promise<bool> closed;
  TestServer server([&](Connection& c) {
    if (!c.read_request()) return;
    c.write(kStreamHead);
    std::string block(64 * 1024, 'x');
    for (int i = 0; i < 16; ++i) c.write(chunk(block));  // enough to pause the transfer
    closed.set_value(c.peer_closes(5s));
  });
  HttpClient client(Settings{400ms});
  Response response = open(client, server.url());
  ASSERT_EQ(pull(response, 5s).kind, Kind::Data);
  // The reader stays away; the exchange still ends on time.
  ASSERT_TRUE(closed.get_future().get());
  for (;;) {
    BodyPiece p = pull(response, 5s);
    if (p.kind == Kind::Data) continue;  // what had arrived before the timeout
    ASSERT_EQ(p.kind, Kind::Failed);
    EXPECT_EQ(p.error.description, "error decoding response body");
    break;
  }
}

TEST(HttpStream, ABodyThatBreaksOffFails) {
  TestServer server([](Connection& c) {
    if (!c.read_request()) return;
    c.write(kStreamHead + chunk("data: one\n\n"));
    std::this_thread::sleep_for(20ms);
    c.close();
  });
  HttpClient client;
  Response response = open(client, server.url());
  BodyPiece p = pull(response, 5s);
  ASSERT_EQ(p.kind, Kind::Data);
  p = pull(response, 5s);
  ASSERT_EQ(p.kind, Kind::Failed);
  EXPECT_EQ(p.error.description, "error decoding response body");
}

TEST(HttpStream, DroppingTheResponseClosesTheConnection) {
  std::promise<bool> closed;
  TestServer server([&](Connection& c) {
    if (!c.read_request()) return;
    c.write(kStreamHead + chunk("data: one\n\n"));
    closed.set_value(c.peer_closes(5s));
  });
  HttpClient client;
  {
    Response response = open(client, server.url());
    ASSERT_EQ(pull(response, 5s).kind, Kind::Data);
  }
  EXPECT_TRUE(closed.get_future().get());
}

TEST(HttpStream, AnAbandonedWaitEndsAtOnce) {
  std::promise<bool> closed;
  TestServer server([&](Connection& c) {
    if (!c.read_request()) return;
    c.write(kStreamHead);
    closed.set_value(c.peer_closes(5s));
  });
  HttpClient client;
  auto response = std::make_shared<Response>(open(client, server.url()));
  std::promise<std::exception_ptr> done;
  auto task = runtime::spawn(
      [](std::shared_ptr<Response> r) -> asio::awaitable<void> {
        co_await next_piece(*r, std::nullopt);
      }(response),
      [&](std::exception_ptr e) { done.set_value(e); });
  std::this_thread::sleep_for(50ms);
  task.cancel();
  EXPECT_NE(done.get_future().get(), nullptr);
  response.reset();
  EXPECT_TRUE(closed.get_future().get());
}

// Whether the open response still holds the body of its request.
bool holds_request_body(const Response& response) {
  const std::shared_ptr<Transfer>& t = response.transfer();
  MutexLock lock(t->shard->mutex);
  return !t->body.empty();
}

std::string patterned(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// A stream may stay open for minutes, and its request may be a long conversation: once the request
// is sent whole and the reply has begun, nothing sends it again, and its body is let go.
TEST(HttpStream, AnOpenStreamLetsGoOfItsRequestBodyOnceSent) {
  // Small enough to go out with the request's head, and larger than libcurl's first write.
  for (std::size_t size : {std::size_t{200}, std::size_t{300'000}}) {
    SCOPED_TRACE(size);
    const std::string body = patterned(size);
    Gate done;
    std::promise<std::string> received;
    TestServer server([&](Connection& c) {
      auto r = c.read_request();
      received.set_value(r ? r->body : std::string());
      if (!r) return;
      c.write(kStreamHead + chunk("data: one\n\n"));
      done.wait();
    });
    HttpClient client;
    Response response = open(client, server.url(), body);
    EXPECT_EQ(received.get_future().get(), body);
    EXPECT_FALSE(holds_request_body(response));
    EXPECT_EQ(pull(response, 5s).data, "data: one\n\n");
    done.open();
  }
}

// A reply may begin before its request is read whole (HTTP/1.1 lets a server answer early): the
// body then stays until libcurl has sent the rest of it, which must arrive intact.
TEST(HttpStream, ABodyStillBeingSentWhenTheReplyBeginsIsKept) {
  const std::string body = patterned(8 << 20);  // far more than the sockets' buffers hold
  Gate checked;
  TestServer server([&](Connection& c) {
    auto head = c.read_request_head();
    if (!head) return;
    c.write(kStreamHead);  // answers with the request's head only in
    if (!checked.wait()) return;
    auto in = c.read_exactly(Connection::content_length(*head));
    c.write(chunk(in == body ? "data: intact\n\n" : "data: damaged\n\n") + "0\r\n\r\n");
    c.peer_closes(2s);
  });
  HttpClient client;
  Response response = open(client, server.url(), body);
  EXPECT_TRUE(holds_request_body(response));
  checked.open();
  EXPECT_EQ(pull(response, 10s).data, "data: intact\n\n");
}

}  // namespace
}  // namespace sorvane::http
