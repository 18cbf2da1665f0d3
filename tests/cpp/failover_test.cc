// The whole-request failover loop against local servers: which failures move on, the log events
// with their fields, the reply's model, and the deadline.
#include <gtest/gtest.h>

#include "client/client.h"
#include "client/config.h"
#include "client/failover.h"
#include "client_support.h"
#include "http_test_server.h"
#include "json_client.h"
#include "runtime/async.h"

#include <chrono>
#include <thread>

namespace sorvane {
namespace {

using sorvane::testing::LogCapture;
using sorvane::testing::TempFile;
using sorvane::testing::Connection;
using sorvane::testing::plain_response;
using sorvane::testing::TestServer;

constexpr const char* kRoster = R"(providers:
  alpha:
    base_url: http://127.0.0.1:9/v1
    models:
      alpha/m:
        supported_apis:
          - {api: openai_compat_chat_completions}
      alpha/claude:
        supported_apis:
          - {api: anthropic_messages}
  beta:
    base_url: http://127.0.0.1:9/v1
    models:
      beta/m:
        supported_apis:
          - {api: openai_compat_chat_completions}
)";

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
                                          std::string extra = "") {
  std::string config = R"({"specs_path":")" + roster.path() + R"(","providers":{"alpha":{"api_key":"a","base_url":")" +
                       alpha.server.url("/v1") + R"("},"beta":{"api_key":"b","base_url":")" +
                       beta.server.url("/v1") + R"("}})" + extra + "}";
  auto client = client_from_config_json(config);
  if (!client) ADD_FAILURE() << client.error().message();
  return std::move(client).value();
}

Result<std::string, std::string> run(std::shared_ptr<const Client> client, std::string request) {
  return runtime::block_on(chat_completions_json(std::move(client), std::move(request)));
}

constexpr const char* kTwo = R"({"models":["alpha/m","beta/m"],"messages":[{"role":"user","content":"hi"}]})";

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

}  // namespace
}  // namespace sorvane
