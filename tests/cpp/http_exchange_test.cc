/*
 * Checks what a caller of HttpClient gets back from an exchange, and what really goes out on the
 * wire, against small scripted servers on loopback. Typically a test starts a TestServer whose
 * handler reads requests and writes raw reply bytes, passes a request to run or block_on, then
 * compares the result with what the handler recorded. Handlers work alongside the test's own
 * thread, so their records go through promises, atomics or a mutex declared before the server.
 * Failures are matched by exact text, which tells a request refused before sending, a failed send
 * and a broken body apart. The proxy tests need their environment variables in place before the
 * client is constructed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/text_buffer.h"
#include "http/exchange.h"
#include "http/upstream.h"
#include "http_test_server.h"
#include "runtime/async.h"

namespace sorvane::http {
namespace {

using namespace std::chrono_literals;
using sorvane::testing::chunk;
using sorvane::testing::Connection;
using sorvane::testing::exchange;
using sorvane::testing::run;
using sorvane::testing::plain_response;
using sorvane::testing::RecordedRequest;
using sorvane::testing::json_post;
using sorvane::testing::TestServer;

TEST(HttpExchange, SendsThePostAndReadsStatusHeadersAndBody) {
  // Carries the request from the handler to the test. It can be fulfilled only once, which is why
  // the handler answers a single request instead of looping.
  std::promise<RecordedRequest> seen;
  TestServer server([&](Connection& c) {
    auto r = c.read_request();
    if (!r) return;
    seen.set_value(*r);
    // The declared length of 17 is the 16 characters of the JSON object plus the newline. The odd
    // spacing around the X-Request-Id value is there to be trimmed, and the two Set-Cookie lines
    // put a repeated name into the head.
    c.write(
        "HTTP/1.1 404 Not Found\r\nContent-Length: 17\r\nX-Request-Id:  abc-1 \r\nRetry-After: 7\r\n"
        "Set-Cookie: a\r\nSet-Cookie: b\r\n\r\n{\"error\":\"nope\"}\n");
  });
  HttpClient client;
  Request request = json_post(server.url("/v1/chat/completions"), R"({"model":"m","x":"\u00e9"})");
  // A tab and two non-ASCII bytes are allowed in a header value and must reach the server
  // unchanged, unlike the line break tried in AHeaderThatCannotBeSentIsABuilderError.
  request.set_header("Authorization", "Bearer k\t\xc3\xa9", true);
  auto result = run(client, request);
  ASSERT_TRUE(result.ok()) << result.error().description;
  EXPECT_EQ(result->status, 404);
  EXPECT_EQ(result->body, "{\"error\":\"nope\"}\n");
  EXPECT_EQ(result->request_id, "abc-1");
  // Retry-After arrives as text and is handed over as a number; a reply without it gives nullopt,
  // as ChunkedAndEmptyBodies checks.
  EXPECT_EQ(result->retry_after, 7u);

  RecordedRequest r = seen.get_future().get();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/chat/completions");
  EXPECT_EQ(r.body, request.body);
  ASSERT_NE(r.header("content-type"), nullptr);
  EXPECT_EQ(*r.header("content-type"), "application/json");
  ASSERT_NE(r.header("authorization"), nullptr);
  EXPECT_EQ(*r.header("authorization"), "Bearer k\t\xc3\xa9");
  EXPECT_EQ(*r.header("content-length"), std::to_string(request.body.size()));
  // A client that sends Expect: 100-continue holds its body back until the server agrees, which
  // would cost a round trip.
  EXPECT_EQ(r.header("expect"), nullptr);
  // Our headers go out in the order given.
  std::vector<std::string> names;
  // Only the two headers the request set are picked out, so whatever libcurl adds between them
  // does not affect the order compared.
  for (auto& [n, v] : r.headers)
    if (n == "Content-Type" || n == "Authorization") names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Authorization"}));
}

// Stops once the head is there and leaves the body unread, for tests that look at the Response
// itself. Both parameters are taken by value so that the coroutine frame owns them while it is
// suspended.
asio::awaitable<Result<Response, HttpError>> send_only(HttpClient client, Request request) {
  co_return co_await send(client, std::move(request));
}

TEST(HttpExchange, ResponseHeadersAreLowerCasedTrimmedAndKeptInOrder) {
  TestServer server([](Connection& c) {
    if (!c.read_request()) return;
    // The line that starts with spaces continues X-Folded in the old folded style. Its line break
    // and indentation become one space, giving "first second".
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-A: \t one \t\r\nx-a: two\r\nX-Folded: first\r\n  second\r\n\r\n");
  });
  HttpClient client;
  auto sent = runtime::block_on(send_only(client, json_post(server.url())));
  ASSERT_TRUE(sent.ok());
  const HeaderMap& h = sent->headers();
  // The lookup ignores case: the name is stored as "x-a", yet "X-A" finds it. With a repeated
  // name, first gives the earliest value.
  ASSERT_NE(h.first("X-A"), nullptr);
  EXPECT_EQ(*h.first("X-A"), "one");
  std::vector<std::string> values;
  // Comparing with the lower-case name directly, not through first, is what proves that the stored
  // names were lower-cased.
  for (auto& [n, v] : h.entries())
    if (n == "x-a") values.push_back(v);
  EXPECT_EQ(values, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(*h.first("x-folded"), "first second");
}

// One client sends these one after another, so each goes out on the easy handle the one before
// used (with the header list it sent): every request's own headers go out, exactly and in order.
TEST(HttpExchange, EachRequestOnAReusedHandleSendsExactlyItsOwnHeaders) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Neighbouring cases differ in one respect at a time, so a header list wrongly kept from the
  // request before shows up as a mismatch. The empty value is a special case in libcurl:
  // "X-Empty:" in its list means that the header is left out, and only "X-Empty;" sends it empty.
  const std::vector<Headers> cases = {
      {{"Content-Type", "application/json"}, {"Authorization", "Bearer a"}},
      {{"Content-Type", "application/json"}, {"Authorization", "Bearer a"}},  // the same again
      {{"Content-Type", "application/json"}, {"Authorization", "Bearer b"}},  // another value
      {{"Content-Type", "application/json"}, {"authorization", "Bearer b"}},  // the name's case
      {{"Authorization", "Bearer b"}, {"Content-Type", "application/json"}},  // the order
      {{"Content-Type", "application/json"}},                                 // fewer
      {{"Content-Type", "application/json"}, {"Authorization", "Bearer b"}, {"X-More", "1"}},  // more
      {{"X-Empty", ""}},  // no content type of its own: none is sent
      {{"X-Empty", "x"}},
      {{"X-Empty", ""}},
      {},
  };
  std::mutex mutex;
  std::vector<Headers> seen;
  TestServer server([&](Connection& c) {
    while (auto r = c.read_request()) {
      Headers ours;
      // Host, Accept and Content-Length are left out because libcurl supplies them. Anything else
      // counts, including the form Content-Type that libcurl adds to a POST by default, which
      // would break the cases that give none.
      for (auto& [n, v] : r->headers)
        if (n != "Host" && n != "Accept" && n != "Content-Length") ours.emplace_back(n, v);
      {
        std::lock_guard lock(mutex);
        // Recorded before the reply is written, so once run has returned the entry for that
        // request is already in the list.
        seen.push_back(std::move(ours));
      }
      if (!c.write(plain_response(200, "ok"))) return;
    }
  });
  HttpClient client;
  for (const Headers& headers : cases) {
    // Filled in by hand, not with json_post, so that the case with an empty list truly has no
    // headers of its own.
    Request request;
    request.url = server.url("/v1");
    request.body = "{}";
    for (auto& [n, v] : headers) request.headers.push_back(Header{n, v});
    auto result = run(client, std::move(request));
    ASSERT_TRUE(result.ok()) << result.error().description;
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, cases);
  // Guards the premise of the test: had the client opened further connections, the requests would
  // not have followed one another as intended.
  EXPECT_EQ(server.connections(), 1);  // one connection, one handle after another
}

TEST(HttpExchange, EachRequestOnAReusedHandleGoesToItsOwnUrl) {
  // One handle after another serves these in turn (the client keeps its handles for the next
  // requests): each request reaches the server and target its own URL names, and a URL libcurl
  // refuses between them fails as it would on a new handle without disturbing the next.
  std::mutex mutex;
  std::vector<std::string> seen;
  // Makes a handler that marks its records with the server's letter, so a request for /v1/chat at
  // the first server is noted as "a/v1/chat". The letter is copied into the inner lambda because
  // the parameter is gone once serve returns; the mutex and the list belong to the test and can be
  // held by reference.
  auto serve = [&](char name) {
    return [&, name](Connection& c) {
      while (auto r = c.read_request()) {
        {
          std::lock_guard lock(mutex);
          seen.push_back(name + r->target);
        }
        if (!c.write(plain_response(200, "ok"))) return;
      }
    };
  };
  TestServer a(serve('a')), b(serve('b'));
  // A scheme in capitals is the same scheme, so this URL must be accepted and reach server b.
  const std::string upper_b = "HTTP://127.0.0.1:" + std::to_string(b.port());
  struct Case {
    std::string url;
    std::string reached;  // empty: refused, with `error`
    std::string error = {};
  };
  // The cases switch between path, query, server and spelling, and return to an earlier URL after
  // a change. The refused one has a space in its host.
  const std::vector<Case> cases = {
      {a.url("/v1/chat"), "a/v1/chat"},
      {a.url("/v1/chat"), "a/v1/chat"},  // the same again
      {a.url("/v2/x?y=1"), "a/v2/x?y=1"},
      {b.url("/v1/chat"), "b/v1/chat"},
      {upper_b + "/upper", "b/upper"},
      {a.url("/v1/chat"), "a/v1/chat"},
      {"http://exa mple.com/", "", "builder error for url (http://exa mple.com/)"},
      {b.url("/after"), "b/after"},
      {b.url("/after"), "b/after"},
  };
  HttpClient client;
  // Built only from the cases that should arrive: eight of the nine. Had the refused URL reached
  // either server, the recorded list would be one longer.
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    auto result = run(client, json_post(c.url));
    if (c.reached.empty()) {
      ASSERT_FALSE(result.ok()) << c.url;
      EXPECT_EQ(result.error().description, c.error);
    } else {
      ASSERT_TRUE(result.ok()) << c.url << ": " << result.error().description;
      expected.push_back(c.reached);
    }
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, expected);
}

TEST(HttpExchange, ChunkedAndEmptyBodies) {
  TestServer server([](Connection& c) {
    while (auto r = c.read_request()) {
      // The two chunks join to "hello". The trailer after the last chunk must be consumed without
      // entering the body, or the next request could not use the same connection.
      if (r->target == "/chunked")
        c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("hel") + chunk("lo") +
                "0\r\nX-Trailer: t\r\n\r\n");
      else
        c.write(plain_response(204, ""));
    }
  });
  HttpClient client;
  auto chunked = run(client, json_post(server.url("/chunked")));
  ASSERT_TRUE(chunked.ok());
  EXPECT_EQ(chunked->body, "hello");
  auto empty = run(client, json_post(server.url("/empty")));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->status, 204);
  EXPECT_EQ(empty->body, "");
  EXPECT_EQ(empty->retry_after, std::nullopt);
  EXPECT_EQ(empty->request_id, std::nullopt);
  // Both went over one kept-alive connection.
  EXPECT_EQ(server.connections(), 1);
}

// A long body that arrives in pieces is read into room for all of it at once: the room a thread
// kept from an earlier long text when it is large enough, else exactly the body's length (never
// the doubling of what had arrived).
TEST(HttpExchange, ALongBodyIsReadIntoTheThreadsKeptRoomOrRoomOfItsLength) {
  // Long enough to tell room of the exact length from room grown step by step.
  const std::string body(300000, 'b');
  TestServer server([&](Connection& c) {
    while (c.read_request()) {
      // Announces all 300000 bytes but sends only the first 1000, so the reader knows the final
      // length while nearly everything is still to come.
      c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 1000));
      std::this_thread::sleep_for(20ms);  // the head and a first piece are there before the body is asked for
      c.write(body.substr(1000));
    }
  });
  HttpClient client;
  // Empties the thread's store: each buffer taken is a temporary, freed at once, until one comes
  // with less than 1024 bytes of room. A large one left over would be used for the body and spoil
  // the capacity check below.
  while (take_text_buffer().capacity() >= (std::size_t{1} << 10)) {  // whatever this thread kept
  }
  auto fresh = run(client, json_post(server.url("/long")));
  ASSERT_TRUE(fresh.ok()) << fresh.error().description;
  EXPECT_EQ(fresh->body, body);
  // Equality matters here, since a string grown by doubling would normally end with spare
  // capacity.
  EXPECT_EQ(fresh->body.capacity(), body.size());

  std::string kept;
  kept.reserve(500000);
  // Taken before the move. Moving a string of this size passes its heap block on, so the address
  // identifies the room later.
  const char* room = kept.data();
  give_back_text_buffer(std::move(kept));
  auto reused = run(client, json_post(server.url("/long")));
  ASSERT_TRUE(reused.ok()) << reused.error().description;
  EXPECT_EQ(reused->body, body);
  // The 500000 bytes kept are enough for 300000, so the body must lie in that very block, with no
  // new allocation and no copy into another string.
  EXPECT_EQ(reused->body.data(), room);
}

TEST(HttpExchange, RedirectsAreReturnedNotFollowed) {
  std::atomic<int> requests{0};
  TestServer server([&](Connection& c) {
    while (auto r = c.read_request()) {
      ++requests;
      // The Location is relative, so a client that followed it would come back to this server and
      // raise the count to two.
      c.write(plain_response(307, "", "Location: /elsewhere\r\n"));
    }
  });
  HttpClient client;
  auto result = run(client, json_post(server.url("/start")));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->status, 307);
  EXPECT_EQ(requests.load(), 1);
}

TEST(HttpExchange, ARefusedConnectionIsASendingError) {
  int port;
  {
    // Borrowed only for its port number. The server is gone at the end of the block, so nothing
    // listens there when the request is made.
    TestServer closed([](Connection&) {});
    port = closed.port();
  }
  HttpClient client;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
  auto result = run(client, json_post(url));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().description, "error sending request for url (" + url + ")");
}

TEST(HttpExchange, OnlyHttpAndHttpsAreSent) {
  HttpClient client;
  // libcurl can be built with support for schemes like these, so the client itself has to refuse
  // them. The builder error, as opposed to a sending error, shows that no transfer was tried.
  for (std::string url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://h/", "ws://127.0.0.1:1/"}) {
    auto result = run(client, json_post(url));
    ASSERT_FALSE(result.ok()) << url;
    EXPECT_EQ(result.error().description, "builder error for url (" + url + ")");
  }
}

TEST(HttpExchange, AHeaderThatCannotBeSentIsABuilderError) {
  HttpClient client;
  Request r = json_post("http://127.0.0.1:1/x");
  // The line break would end this header and start a second one of the value's choosing. Setting
  // it reports nothing here; the refusal comes when the request is sent.
  r.set_header("X-Bad", "a\r\nInjected: yes");
  auto result = run(client, r);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().description, "builder error for url (http://127.0.0.1:1/x)");
}

TEST(HttpExchange, ZeroTimeoutFailsEveryExchangeAtOnce) {
  TestServer server([](Connection& c) {
    if (c.read_request()) c.write(plain_response(200, "ok"));
  });
  // To libcurl a timeout of zero means no limit at all, so the client has to treat zero as already
  // expired and not simply pass it on.
  HttpClient client(Settings{0ms});
  auto result = run(client, json_post(server.url("/x")));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().description, "error sending request for url (" + server.url("/x") + ")");
  // Gives a connection made late the time to show up before the count is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.connections(), 0);  // nothing was sent
}

TEST(HttpExchange, TheWholeExchangeTimeoutCoversTheHead) {
  TestServer server([](Connection& c) {
    // Holds the connection open without a reply, so it is the client's 300 ms that end the
    // exchange and not a close by the server.
    if (c.read_request()) c.peer_closes(5s);  // never answers
  });
  HttpClient client(Settings{300ms});
  auto result = run(client, json_post(server.url("/slow")));
  ASSERT_FALSE(result.ok());
  // A timeout before the head reads like any other failed send; the next test shows that after the
  // head it becomes a body error.
  EXPECT_EQ(result.error().description, "error sending request for url (" + server.url("/slow") + ")");
}

TEST(HttpExchange, TheWholeExchangeTimeoutCoversTheBody) {
  TestServer server([](Connection& c) {
    if (!c.read_request()) return;
    // Only 7 of the 100 bytes declared are sent. The head is complete, so the client is already
    // reading the body when its time runs out.
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    c.peer_closes(5s);
  });
  HttpClient client(Settings{300ms});
  auto result = run(client, json_post(server.url()));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().description, "error decoding response body");
}

TEST(HttpExchange, ABodyCutShortIsABodyErrorEvenAfterA200) {
  TestServer server([](Connection& c) {
    if (!c.read_request()) return;
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    // Closing after 7 of 100 bytes must not pass for the end of the body: the caller gets an
    // error, not the partial text with its 200.
    c.close();
  });
  HttpClient client;
  auto result = run(client, json_post(server.url()));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().description, "error decoding response body");
}

TEST(HttpExchange, MalformedChunkingIsABodyError) {
  TestServer server([](Connection& c) {
    if (!c.read_request()) return;
    // A chunk begins with its size in hexadecimal, and "zz" is no such number, so the body cannot
    // be decoded.
    c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nxx\r\n");
    c.peer_closes(2s);
  });
  HttpClient client;
  auto result = run(client, json_post(server.url()));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().description, "error decoding response body");
}

TEST(HttpExchange, ManyConcurrentExchangesOnOneClient) {
  TestServer server([](Connection& c) {
    while (auto r = c.read_request()) c.write(plain_response(200, r->body));
  });
  HttpClient client;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        // Unique for each exchange, such as "req-3-2", so a reply delivered to the wrong caller is
        // noticed even though both succeeded.
        std::string body = "req-" + std::to_string(i) + "-" + std::to_string(j);
        auto result = run(client, json_post(server.url(), body));
        if (result.ok() && result->body == body) ++good;
      }
    });
  for (auto& t : threads) t.join();
  // 16 threads with 5 exchanges each. Failures and mixed-up bodies both leave the count short.
  EXPECT_EQ(good.load(), 80);
}

TEST(HttpExchange, AbandoningASendClosesTheConnection) {
  std::promise<bool> closed;
  std::atomic<bool> got_request{false};
  TestServer server([&](Connection& c) {
    if (!c.read_request()) return;
    got_request = true;
    closed.set_value(c.peer_closes(5s));
  });
  HttpClient client;
  std::promise<std::exception_ptr> done;
  // The lambda captures nothing and gets the client and request as parameters, which live in the
  // coroutine frame. Captures would live in the lambda object, which is destroyed at the end of
  // this statement while the task still runs.
  auto task = runtime::spawn(
      [](HttpClient client, Request r) -> asio::awaitable<void> { co_await send(client, std::move(r)); }(client, json_post(server.url())),
      [&](std::exception_ptr e) { done.set_value(e); });
  // Waits up to 2.5 seconds for the server to have the request, so the cancellation hits a send
  // that is waiting for its reply and not one still connecting.
  for (int i = 0; i < 500 && !got_request; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(got_request);
  task.cancel();
  // A cancelled task ends with an exception. Waiting for it also ensures that the callback is
  // finished with the promise, a local of this test.
  EXPECT_NE(done.get_future().get(), nullptr);
  EXPECT_TRUE(closed.get_future().get());
}

}  // namespace
}  // namespace sorvane::http

namespace sorvane::http {
namespace {

// Environment variables set for one test, restored after.
class ScopedEnv {
 public:
  // A null value means that the variable is to be unset. Name each variable once: a second entry
  // would save the value set by the first, and the destructor would restore that one last.
  ScopedEnv(std::vector<std::pair<const char*, const char*>> vars) {
    for (auto [name, value] : vars) {
      const char* old = std::getenv(name);
      // The old value is copied because setenv may invalidate the pointer from getenv. A variable
      // that was not set is kept as nullopt, distinct from one set to an empty string.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value)
        ::setenv(name, value, 1);
      else
        ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) {
      if (old)
        ::setenv(name, old->c_str(), 1);
      else
        ::unsetenv(name);
    }
  }

 private:
  // The names are kept as bare pointers and must outlive this object, as string literals do.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(HttpExchange, UpperCaseHttpProxyIsUsedAndNoProxyExcludesHosts) {
  // Fulfilled once, by the first exchange; the second must not reach the proxy.
  std::promise<std::string> target;
  sorvane::testing::TestServer proxy([&](sorvane::testing::Connection& c) {
    auto r = c.read_request();
    if (!r) return;
    target.set_value(r->target);
    c.write(sorvane::testing::plain_response(200, "via proxy"));
  });
  std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  {
    // The other spellings are cleared so that settings of the machine running the test cannot
    // decide the outcome. The client is constructed inside this scope because it reads the
    // variables at that moment.
    ScopedEnv env({{"HTTP_PROXY", proxy_url.c_str()}, {"http_proxy", nullptr}, {"ALL_PROXY", nullptr},
                   {"all_proxy", nullptr}, {"NO_PROXY", nullptr}, {"no_proxy", nullptr}});
    HttpClient client;
    // Names under .invalid are reserved and never resolve, so an answer can only have come through
    // the proxy.
    auto result = run(client, json_post("http://upstream.invalid/v1/chat/completions"));
    ASSERT_TRUE(result.ok()) << result.error().description;
    EXPECT_EQ(result->body, "via proxy");
    EXPECT_EQ(target.get_future().get(), "http://upstream.invalid/v1/chat/completions");
  }
  {
    ScopedEnv env({{"HTTP_PROXY", proxy_url.c_str()}, {"http_proxy", nullptr}, {"NO_PROXY", "upstream.invalid"},
                   {"no_proxy", nullptr}});
    HttpClient client(Settings{std::chrono::seconds(5)});
    auto result = run(client, json_post("http://upstream.invalid/v1/chat/completions"));
    ASSERT_FALSE(result.ok());  // straight to a host that does not resolve
    EXPECT_EQ(result.error().description, "error sending request for url (http://upstream.invalid/v1/chat/completions)");
  }
}

TEST(HttpExchange, EachProxiedRequestOnAReusedHandleNamesItsOwnUrl) {
  // Through a proxy the request line carries the whole URL: one handle after another, each names
  // its own, not the one its handle served before.
  std::mutex mutex;
  std::vector<std::string> targets;
  sorvane::testing::TestServer proxy([&](sorvane::testing::Connection& c) {
    while (auto r = c.read_request()) {
      {
        std::lock_guard lock(mutex);
        targets.push_back(r->target);
      }
      if (!c.write(sorvane::testing::plain_response(200, "via proxy"))) return;
    }
  });
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  ScopedEnv env({{"HTTP_PROXY", proxy_url.c_str()}, {"http_proxy", nullptr}, {"ALL_PROXY", nullptr},
                 {"all_proxy", nullptr}, {"NO_PROXY", nullptr}, {"no_proxy", nullptr}});
  HttpClient client;
  // The same URL twice, then another host and query, then back to the first, so a request line
  // left from the previous transfer would show.
  const std::vector<std::string> urls = {"http://one.invalid/v1/chat", "http://one.invalid/v1/chat",
                                         "http://two.invalid/v2?x=1", "http://one.invalid/v1/chat"};
  for (const std::string& url : urls) {
    auto result = run(client, json_post(url));
    ASSERT_TRUE(result.ok()) << url << ": " << result.error().description;
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(targets, urls);
}

TEST(HttpExchange, ProxyVariablesAreReadWhenTheClientIsBuiltAndADirectRequestIgnoresThem) {
  std::atomic<int> proxied{0};
  sorvane::testing::TestServer proxy([&](sorvane::testing::Connection& c) {
    while (c.read_request()) {
      ++proxied;
      if (!c.write(sorvane::testing::plain_response(200, "via proxy"))) return;
    }
  });
  sorvane::testing::TestServer direct([](sorvane::testing::Connection& c) {
    while (c.read_request())
      if (!c.write(sorvane::testing::plain_response(200, "direct"))) return;
  });
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  // http_proxy is listed although the test sets it directly below: its value from before the test
  // is saved here, and the destructor puts it back whatever happened in between.
  ScopedEnv env({{"http_proxy", nullptr}, {"HTTP_PROXY", nullptr}, {"ALL_PROXY", nullptr}, {"all_proxy", nullptr},
                 {"NO_PROXY", nullptr}, {"no_proxy", nullptr}});
  // The order of construction is the point: this client is built while no proxy is set, the next
  // one while http_proxy is.
  HttpClient built_without;
  ::setenv("http_proxy", proxy_url.c_str(), 1);
  HttpClient built_with;
  ::unsetenv("http_proxy");

  // Sends to the direct server's URL whichever client is used, so the body alone tells the route
  // taken. An error's text is returned in place of a body and then shows in the failed comparison.
  auto body_of = [&](const HttpClient& client, bool straight = false) {
    Request request = json_post(direct.url("/v1"));
    request.direct = straight;
    auto result = run(client, std::move(request));
    return result.ok() ? result->body : result.error().description;
  };
  EXPECT_EQ(body_of(built_with), "via proxy");  // unset since, still used
  EXPECT_EQ(body_of(built_without), "direct");  // set after it was built, never looked at
  ::setenv("http_proxy", proxy_url.c_str(), 1);
  // Both the client's own settings and the environment name a proxy at this point, and the
  // request's flag still overrides them.
  EXPECT_EQ(body_of(built_with, /*straight=*/true), "direct");
  EXPECT_EQ(body_of(built_without), "direct");
  EXPECT_EQ(body_of(built_with), "via proxy");  // a direct request changed nothing for the next
  // One for each "via proxy" above; the three direct answers never touched the proxy.
  EXPECT_EQ(proxied.load(), 2);
}

}  // namespace
}  // namespace sorvane::http

namespace sorvane::http {
namespace {

// Sends the request and reads the body up to max_body bytes. A failed send is returned as it is,
// so the caller sees one error type for both steps.
asio::awaitable<Result<UpstreamResponse, HttpError>> exchange_within(HttpClient client, Request request,
                                                                      std::size_t max_body) {
  auto sent = co_await send(client, std::move(request));
  if (!sent.ok()) co_return err(std::move(sent).error());
  co_return co_await read_whole_response(std::move(sent).value(), max_body);
}

TEST(HttpExchange, ABodyIsReadUpToItsLimitAndNoFurther) {
  struct Case {
    const char* name;
    std::string reply;
    std::string want;
    bool cut;
    std::size_t max_body = 10;
  };
  const std::string big(300000, 'b');
  const std::string huge(3 << 20, 'h');
  // A body counts as cut only when there is a byte beyond the limit: ten bytes against a limit of
  // 10 are whole, while 5 + 5 + 1 in chunks are not. That chunked reply has no final chunk, so the
  // reader must stop by itself. The last case uses the largest size_t as "no limit", where adding
  // even one would wrap to zero.
  const Case cases[] = {
      {"at the limit", sorvane::testing::plain_response(200, "0123456789"), "0123456789", false},
      {"declared longer", sorvane::testing::plain_response(500, "0123456789abc"), "0123456789", true},
      {"chunked, longer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + sorvane::testing::chunk("01234") +
                              sorvane::testing::chunk("56789") + sorvane::testing::chunk("x"),
       "0123456789", true},
      {"much longer, in one piece", sorvane::testing::plain_response(200, big), big.substr(0, 10), true},
      {"a large body within a limit of its size", sorvane::testing::plain_response(200, huge), huge, false, huge.size()},
      {"a large chunked body read without a limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + sorvane::testing::chunk(huge) + "0\r\n\r\n", huge,
       false, std::numeric_limits<std::size_t>::max()},
  };
  for (const Case& c : cases) {
    std::promise<bool> closed;
    TestServer server([&](Connection& conn) {
      if (!conn.read_request()) return;
      conn.write(c.reply);
      // Only a cut case waits for the client to close, and only then is the promise read below;
      // otherwise it stays unfulfilled.
      if (c.cut) closed.set_value(conn.peer_closes(5s));
    });
    auto result = runtime::block_on(exchange_within(HttpClient(), json_post(server.url("/")), c.max_body));
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().description;
    EXPECT_EQ(result->body, c.want) << c.name;
    EXPECT_EQ(result->body_cut, c.cut) << c.name;
    // A cut body's transfer is ended: its connection is closed rather than drained.
    if (c.cut) EXPECT_TRUE(closed.get_future().get()) << c.name;
  }
}

}  // namespace
}  // namespace sorvane::http
