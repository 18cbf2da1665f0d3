// The whole-request failover loop against local servers: which failures move on, the log events
// with their fields, the reply's model, and the deadline.
#include <gtest/gtest.h>
#include <malloc.h>

#include "client/client.h"
#include "client/config.h"
#include "client/failover.h"
#include "client_support.h"
#include "http_test_server.h"
#include "json_client.h"
#include "runtime/async.h"

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace sorvane {
namespace {

using sorvane::testing::LogCapture;
using sorvane::testing::TempFile;
using sorvane::testing::Connection;
using sorvane::testing::plain_response;
using sorvane::testing::TestServer;

const std::string kRoster = sorvane::testing::alpha_beta_roster(/*stream=*/false);

constexpr const char* kReply =
    R"({"id":"c1","object":"chat.completion","created":1,"model":"up","choices":[{"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}]})";

// Answers every request with `response`, counting requests.
struct Upstream {
  explicit Upstream(std::string response)
      : server([this, response = std::move(response)](Connection& c) {
          while (c.read_request()) {
            ++requests;
            if (!c.write(response)) return;
          }
        }) {}
  std::atomic<int> requests{0};
  TestServer server;
};

std::shared_ptr<const Client> make_client(const TempFile& roster, const Upstream& alpha, const Upstream& beta,
                                          const std::string& extra = "") {
  return sorvane::testing::make_client(roster, alpha.server.url("/v1"), beta.server.url("/v1"), extra);
}

Result<std::string, std::string> run(std::shared_ptr<const Client> client, std::string request) {
  return runtime::block_on(chat_completions_json(std::move(client), std::move(request)));
}

constexpr const char* kTwo = R"({"models":["alpha/m","beta/m"],"messages":[{"role":"user","content":"hi"}]})";

// Every candidate is sent the caller's whole request: the ones before the last lift a copy of it,
// the last one the request itself, so what one attempt takes never goes missing from the next.
TEST(Failover, EveryCandidateIsSentTheCallersWholeRequest) {
  TempFile roster(kRoster);
  std::mutex mutex;
  std::vector<std::string> bodies;
  auto answering = [&](std::string response) {
    return [&, response = std::move(response)](Connection& c) {
      while (auto r = c.read_request()) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          bodies.push_back(r->body);
        }
        if (!c.write(response)) return;
      }
    };
  };
  TestServer alpha(answering(plain_response(503, R"({"error":{"message":"busy"}})")));
  TestServer beta(answering(plain_response(200, kReply)));
  auto client = sorvane::testing::make_client(roster, alpha.url("/v1"), beta.url("/v1"));
  auto reply = run(client, R"({"models":["alpha/m","beta/m"],"seed":7,"temperature":0.5,"stop":["x"],)"
                           R"("tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object"}}}],)"
                           R"("messages":[{"role":"system","content":"be brief"},)"
                           R"({"role":"user","content":[{"type":"text","text":"hi"}],"name":"u"}]})");
  ASSERT_TRUE(reply.ok()) << reply.error();
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], bodies[1]);
  for (std::string_view member : {R"("seed":7)", R"("temperature":0.5)", R"("stop":["x"])", R"("name":"f")",
                                  R"("content":"be brief")", R"("text":"hi")", R"("name":"u")"})
    EXPECT_NE(bodies[1].find(member), std::string::npos) << member << " in " << bodies[1];
}

// A request waiting for its reply holds what it may send again (its body, and what the next
// candidate would be sent), not the caller's text as well, nor room its body never used.
// (The C library's counters do not see AddressSanitizer's allocator: there this checks nothing.)
TEST(Failover, ARequestWaitingForItsReplyHoldsLittleBeyondItsBody) {
  TempFile roster(kRoster);
  std::promise<void> received;
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  TestServer alpha([&](Connection& c) {
    // Reads the request without keeping its body, so that what this process holds is the client's.
    auto head = c.read_request_head();
    if (!head || !c.discard(Connection::content_length(*head))) return;
    received.set_value();
    answered.wait();
    c.write(plain_response(200, kReply));
  });
  auto client = sorvane::testing::make_client(roster, alpha.url("/v1"), alpha.url("/v1"));
  const std::string text = R"({"model":"alpha/m","messages":[{"role":"user","content":")" +
                           std::string(std::size_t{3} << 20, 'x') + R"("}]})";
  const std::size_t before = mallinfo2().uordblks + mallinfo2().hblkhd;
  std::promise<Result<std::string, std::string>> result;
  runtime::spawn(
      [](std::shared_ptr<const Client> client, std::string text,
         std::promise<Result<std::string, std::string>>& result) -> asio::awaitable<void> {
        result.set_value(co_await chat_completions_json(std::move(client), std::move(text)));
      }(client, text, result),
      [](std::exception_ptr) {});
  ASSERT_EQ(received.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const std::size_t held = mallinfo2().uordblks + mallinfo2().hblkhd - before;
  answer.set_value();
  auto reply = result.get_future().get();
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_LT(held, text.size() * 3 / 2) << held * 100 / text.size() << "% of the request";
}

TEST(Failover, MovesOnForAFailoverKindAndLogsEachStep) {
  TempFile roster(kRoster);
  Upstream alpha(plain_response(429, R"({"error":{"message":"slow down"}})"));
  Upstream beta(plain_response(200, kReply));
  auto client = make_client(roster, alpha, beta);
  LogCapture logs;
  auto reply = run(client, kTwo);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_NE(reply->find(R"("model":"beta/m")"), std::string::npos) << *reply;
  EXPECT_EQ(alpha.requests, 1);
  EXPECT_EQ(beta.requests, 1);

  auto events = logs.from("sorvane::client");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].message, "failover candidate failed, trying next");
  EXPECT_EQ(events[0].field("candidate"), "alpha/m");
  EXPECT_EQ(events[0].field("error"), "alpha returned HTTP 429: slow down");
  EXPECT_EQ(events[1].level, log::Level::Info);
  EXPECT_EQ(events[1].message, "failover candidate serving");
  EXPECT_EQ(events[1].field("candidate"), "beta/m");
}

// A 2xx head whose body breaks off is a network failure of that candidate: it moves on with the
// same event as a failure before the head, and the next candidate serves.
TEST(Failover, ABodyThatBreaksOffAfterA2xxHeadMovesOn) {
  TempFile roster(kRoster);
  TestServer alpha([](Connection& c) {
    if (!c.read_request()) return;
    const std::string reply = plain_response(200, kReply);
    c.write(reply.substr(0, reply.size() - 20));
    c.close();
  });
  Upstream beta(plain_response(200, kReply));
  auto client = sorvane::testing::make_client(roster, alpha.url("/v1"), beta.server.url("/v1"));
  LogCapture logs;
  auto reply = run(client, kTwo);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_NE(reply->find(R"("model":"beta/m")"), std::string::npos) << *reply;

  auto events = logs.from("sorvane::client");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].message, "failover candidate failed, trying next");
  EXPECT_EQ(events[0].field("candidate"), "alpha/m");
  EXPECT_EQ(events[0].field("error"), "network error talking to alpha: error decoding response body");
  EXPECT_EQ(events[1].message, "failover candidate serving");
  EXPECT_EQ(events[1].field("candidate"), "beta/m");
}

TEST(Failover, OutsideTheSetTheRequestEndsWithOneAttempt) {
  TempFile roster(kRoster);
  Upstream alpha(plain_response(400, R"({"error":{"message":"bad","code":"context_length_exceeded"}})"));
  Upstream beta(plain_response(200, kReply));
  auto client = make_client(roster, alpha, beta);
  LogCapture logs;
  auto reply = run(client, kTwo);
  ASSERT_FALSE(reply.ok());
  EXPECT_NE(reply.error().find(R"("code":"context_length_exceeded")"), std::string::npos) << reply.error();
  EXPECT_EQ(beta.requests, 0);
  EXPECT_TRUE(logs.from("sorvane::client").empty());
}

TEST(Failover, AnthropicRefusalEndsTheChainEvenAfterAFailover) {
  TempFile roster(kRoster);
  Upstream alpha(plain_response(503, R"({"error":{"message":"busy"}})"));
  Upstream beta(plain_response(200, kReply));
  auto client = make_client(roster, alpha, beta);
  auto reply = run(client,
                   R"({"models":["alpha/m","alpha/claude"],"seed":1,"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_FALSE(reply.ok());
  EXPECT_NE(reply.error().find("seed"), std::string::npos) << reply.error();
  EXPECT_NE(reply.error().find(R"("status":400)"), std::string::npos) << reply.error();
  EXPECT_EQ(alpha.requests, 1);
  // The OpenAI-compatible candidate received `seed` unchanged.
}

TEST(Failover, DeadlinePassedBeforeTheLoopStillReportsARefusalMadeBeforeAnyWait) {
  TempFile roster(kRoster);
  Upstream alpha(plain_response(200, kReply));
  Upstream beta(plain_response(200, kReply));
  auto client = make_client(roster, alpha, beta, R"(,"timeout_secs":0)");
  auto reply = run(client,
                   R"({"models":["alpha/claude","alpha/m"],"seed":1,"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_FALSE(reply.ok());
  EXPECT_NE(reply.error().find("invalid input"), std::string::npos) << reply.error();
  EXPECT_EQ(alpha.requests, 0);
}

TEST(Failover, DeadlineAbandonsTheAttemptInFlight) {
  TempFile roster(kRoster);
  // The first candidate answers late, so the second one's own exchange timeout (which starts
  // when it is sent) would pass well after the failover deadline.
  TestServer alpha_server([](Connection& c) {
    if (!c.read_request()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    c.write(plain_response(429, R"({"error":{"message":"slow"}})"));
  });
  struct {
    TestServer& server;
  } alpha{alpha_server};
  TestServer silent([](Connection& c) {
    if (c.read_request()) c.peer_closes(std::chrono::seconds(5));
  });
  std::string config = R"({"specs_path":")" + roster.path() + R"(","timeout_secs":1,"providers":{"alpha":{"api_key":"a","base_url":")" +
                       alpha.server.url("/v1") + R"("},"beta":{"api_key":"b","base_url":")" + silent.url("/v1") + R"("}}})";
  auto client = client_from_config_json(config);
  ASSERT_TRUE(client.ok());
  auto reply = run(std::move(client).value(), kTwo);
  ASSERT_FALSE(reply.ok());
  EXPECT_NE(reply.error().find("failover deadline exceeded (1 attempted)"), std::string::npos) << reply.error();
  EXPECT_NE(reply.error().find(R"("status":504)"), std::string::npos) << reply.error();
}

// A 2xx body is read as one JSON object with only whitespace around it. Anything else is the
// decode error carrying the reader's message and position, and it ends the request: the next
// candidate is never tried.
TEST(Failover, AWholeReplyBodyIsOneObjectWithOnlyWhitespaceAround) {
  TempFile roster(kRoster);
  const std::string reply = kReply;
  struct Case {
    std::string body;
    std::string message;  // as written in the error record; empty when the reply is served
  };
  const Case cases[] = {
      {" \t\r\n" + reply + "\r\n \t", ""},
      {reply + " x", "trailing characters at line 1 column " + std::to_string(reply.size() + 2)},
      {reply + reply, "trailing characters at line 1 column " + std::to_string(reply.size() + 1)},
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n\t ", "EOF while parsing a value at line 2 column 2"},
      {R"("text")", R"(invalid type: string \"text\", expected struct CreateChatCompletionResponse at line 1 column 6)"},
      {R"({"id":"x"})", "missing field `choices` at line 1 column 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Upstream alpha(plain_response(200, c.body));
    Upstream beta(plain_response(200, kReply));
    auto client = make_client(roster, alpha, beta);
    auto result = run(client, kTwo);
    EXPECT_EQ(beta.requests, 0);
    if (c.message.empty()) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_NE(result->find(R"("model":"alpha/m")"), std::string::npos) << *result;
      continue;
    }
    ASSERT_FALSE(result.ok()) << *result;
    EXPECT_EQ(result.error(), R"({"class":"internal_server","status":502,"headers":{},"error":{"message":"could not decode alpha response: )" +
                                  c.message + R"(","type":"api_error","param":null,"code":"decode_error"}})");
  }
}

TEST(Failover, EveryCandidateFailingIsLoggedThenExhausted) {
  TempFile roster(kRoster);
  std::string config = R"({"specs_path":")" + roster.path() +
                       R"(","providers":{"alpha":{"api_key":"a","base_url":"http://127.0.0.1:1/v1"},)"
                       R"("beta":{"api_key":"b","base_url":"http://127.0.0.1:1/w"}}})";
  auto client = client_from_config_json(config);
  ASSERT_TRUE(client.ok());
  LogCapture logs;
  auto reply = run(std::move(client).value(), kTwo);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(),
            R"x({"class":"internal_server","status":503,"headers":{},"error":{"message":"all candidates exhausted for the [\"alpha/m\", \"beta/m\"] chain (2 attempted)","type":"server_error","param":null,"code":"candidates_exhausted"}})x");
  auto events = logs.from("sorvane::client");
  ASSERT_EQ(events.size(), 2u);
  const char* names[] = {"alpha/m", "beta/m"};
  const char* urls[] = {"network error talking to alpha: error sending request for url (http://127.0.0.1:1/v1/chat/completions)",
                        "network error talking to beta: error sending request for url (http://127.0.0.1:1/w/chat/completions)"};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(events[i].level, log::Level::Warn);
    EXPECT_EQ(events[i].message, "failover candidate failed, trying next");
    EXPECT_EQ(events[i].field("candidate"), names[i]);
    EXPECT_EQ(events[i].field("error"), urls[i]);
  }
}

// A chain of one candidate runs without the failover timer, even under `models`: a silent
// upstream is cut off by the exchange timeout (a Connection failure), never by the deadline.
TEST(Failover, ALoneCandidateIsNotCutOffByTheFailoverDeadline) {
  TempFile roster(kRoster);
  TestServer silent([](Connection& c) {
    if (c.read_request()) c.peer_closes(std::chrono::seconds(5));
  });
  std::string config = R"({"specs_path":")" + roster.path() + R"(","timeout_secs":1,"providers":{"alpha":{"api_key":"a","base_url":")" +
                       silent.url("/v1") + R"("}}})";
  auto client = client_from_config_json(config);
  ASSERT_TRUE(client.ok());
  auto reply = run(std::move(client).value(), R"({"models":["alpha/m"],"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_FALSE(reply.ok());
  EXPECT_NE(reply.error().find(R"("code":"candidates_exhausted")"), std::string::npos) << reply.error();
  EXPECT_NE(reply.error().find("(1 attempted)"), std::string::npos) << reply.error();
}

// What happens before anything is sent decides by kind too: a request that cannot be built or
// signed ends the request (Internal), while a scheme the HTTP client does not send fails as a
// Connection error at the send step and moves on.
TEST(Failover, RequestsThatCannotBeBuiltOrSentBeforeAnythingGoesOut) {
  TempFile roster(kRoster);
  struct Case {
    const char* alpha;  // alpha's declaration
    std::string outcome;  // the error message, or the WARN event's error when beta serves
    bool moves_on;
  };
  const Case cases[] = {
      {R"({"api_key":"a","base_url":"ftp://127.0.0.1/v1"})",
       "network error talking to alpha: builder error for url (ftp://127.0.0.1/v1/chat/completions)", true},
      {R"({"api_key":"a","base_url":""})", "internal error: could not build the alpha request: builder error", false},
      {R"({"api_key":"a","base_url":"mailto:x"})",
       "internal error: could not build the alpha request: builder error for url (mailto:x/chat/completions)", false},
      {R"({"api_key":"a\n","base_url":"http://127.0.0.1:1/v1"})",
       "internal error: the credential for `authorization` holds a byte that cannot be sent in a header", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alpha);
    Upstream beta(plain_response(200, kReply));
    std::string config = R"({"specs_path":")" + roster.path() + R"(","providers":{"alpha":)" + c.alpha +
                         R"(,"beta":{"api_key":"b","base_url":")" + beta.server.url("/v1") + R"("}}})";
    auto client = client_from_config_json(config);
    ASSERT_TRUE(client.ok()) << client.error().message();
    LogCapture logs;
    auto reply = run(std::move(client).value(), kTwo);
    auto events = logs.from("sorvane::client");
    if (c.moves_on) {
      ASSERT_TRUE(reply.ok()) << reply.error();
      EXPECT_NE(reply->find(R"("model":"beta/m")"), std::string::npos) << *reply;
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[0].field("error"), c.outcome);
    } else {
      ASSERT_FALSE(reply.ok()) << *reply;
      EXPECT_NE(reply.error().find(R"("message":")" + c.outcome + R"(")"), std::string::npos) << reply.error();
      EXPECT_NE(reply.error().find(R"("status":500)"), std::string::npos) << reply.error();
      EXPECT_EQ(beta.requests, 0);
      EXPECT_TRUE(events.empty());
    }
  }
}

}  // namespace
}  // namespace sorvane
