// Loopback numbers for the HTTP layer: latency of one exchange on a kept-alive connection
// (against a blocking curl_easy_perform baseline on the same server), throughput with many
// exchanges in flight, and streamed-body throughput through next_piece.
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "../tests/cpp/http_test_server.h"
#include "http/exchange.h"
#include "http/upstream.h"
#include "runtime/async.h"

using namespace sorvane;
using Clock = std::chrono::steady_clock;

// Counting in double keeps fractions of a microsecond, which matter once the total is divided by
// the number of exchanges.
static double us_since(Clock::time_point t) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

static http::Request make_request(const std::string& url) {
  http::Request r;
  r.url = url;
  r.set_header("Content-Type", "application/json");
  r.body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  return r;
}

// Runs strictly one exchange after another and returns how many gave a 200. The client and URL are
// taken by value because a coroutine keeps its parameters in its frame, whereas references could
// dangle once it suspends.
static asio::awaitable<int> exchanges(http::HttpClient client, std::string url, int n) {
  int ok = 0;
  for (int i = 0; i < n; ++i) {
    auto sent = co_await http::send(client, make_request(url));
    // A failed exchange is not retried but still counts in the caller's n, so the timings mean
    // something only when the printed ok count equals n.
    if (!sent.ok()) continue;
    auto whole = co_await http::read_whole_response(std::move(sent).value());
    ok += whole.ok() && whole->status == 200;
  }
  co_return ok;
}

// Returning the full size tells libcurl that everything was consumed; any other number would abort
// the transfer. Without a callback the replies would go to stdout.
static size_t discard(char*, size_t s, size_t n, void*) { return s * n; }

int main() {
  const std::string reply(300, 'x');
  // The loop answers request after request on one connection, which is what makes keep-alive
  // possible.
  sorvane::testing::TestServer server([&](sorvane::testing::Connection& c) {
    while (auto r = c.read_request()) {
      if (r->target == "/stream") {
        c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        std::string event = "data: {\"choices\":[{\"delta\":{\"content\":\"token\"}}]}\n\n";
        std::string batch;
        for (int i = 0; i < 64; ++i) batch += event;
        // An event is 51 bytes and a batch 3264, so a complete stream carries 6528000 bytes of
        // payload besides the chunk framing.
        for (int i = 0; i < 2000; ++i) c.write(sorvane::testing::chunk(batch));
        c.write("0\r\n\r\n");
      } else {
        c.write(sorvane::testing::plain_response(200, reply));
      }
    }
  });
  const std::string url = server.url("/v1/chat/completions");
  runtime::start();

  // Baseline: blocking easy handle, one kept-alive connection.
  {
    CURL* easy = curl_easy_init();
    curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
    http::Request r = make_request(url);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, h);
    // libcurl keeps this pointer without copying the body, so r has to outlive every perform.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r.body.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    const int n = 2000;
    // Warm-up, which also opens the connection outside the timed part.
    for (int i = 0; i < 100; ++i) curl_easy_perform(easy);
    auto t = Clock::now();
    for (int i = 0; i < n; ++i) curl_easy_perform(easy);
    std::printf("baseline curl_easy_perform, sequential:  %7.1f us/exchange\n", us_since(t) / n);
    curl_slist_free_all(h);
    curl_easy_cleanup(easy);
  }

  http::HttpClient client;
  {
    const int n = 2000;
    runtime::block_on(exchanges(client, url, 100));
    auto t = Clock::now();
    int ok = runtime::block_on(exchanges(client, url, n));
    std::printf("HttpClient via block_on, sequential:     %7.1f us/exchange (%d ok)\n", us_since(t) / n, ok);
  }
  {
    const int tasks = 32, each = 200;
    std::atomic<int> ok{0}, done{0};
    auto t = Clock::now();
    // The lambda captures nothing and gets all it needs as parameters: captures would live in a
    // temporary that is gone before the coroutine finishes. The references to ok and done hold
    // because this block waits for every task.
    for (int i = 0; i < tasks; ++i)
      runtime::spawn(
          [](http::HttpClient c, std::string u, std::atomic<int>& ok, int n) -> asio::awaitable<void> {
            ok += co_await exchanges(c, u, n);
          }(client, url, ok, each),
          [&](std::exception_ptr) { ++done; });
    while (done < tasks) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    double us = us_since(t);
    std::printf("HttpClient, %d tasks in flight:          %7.0f exchanges/s (%d ok)\n", tasks,
                tasks * each / (us / 1e6), ok.load());
  }
  {
    auto t = Clock::now();
    auto [bytes, pieces] = runtime::block_on([](http::HttpClient c, std::string u) -> asio::awaitable<std::pair<size_t, int>> {
      auto sent = co_await http::send(c, make_request(u));
      size_t bytes = 0;
      int pieces = 0;
      if (!sent.ok()) co_return std::pair<size_t, int>{0, 0};
      for (;;) {
        auto p = co_await http::next_piece(*sent, std::chrono::seconds(30));
        // Any piece other than data ends the loop, failure included, so the byte count shows
        // whether the stream was complete.
        if (p.kind != http::BodyPiece::Kind::Data) break;
        bytes += p.data.size();
        ++pieces;
      }
      co_return std::pair<size_t, int>{bytes, pieces};
    }(client, server.url("/stream")));
    double us = us_since(t);
    // Bytes per microsecond equal MB/s: 6528000 bytes in 13056 us print as 500.
    std::printf("streamed body via next_piece:            %7.0f MB/s (%zu bytes in %d pieces)\n", bytes / us, bytes, pieces);
  }
  return 0;
}
