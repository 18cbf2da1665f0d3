#include <gtest/gtest.h>

#include "credentials.h"
#include "http/exchange.h"
#include "http_test_server.h"
#include "protocol/upstream.h"
#include "runtime/async.h"

namespace sorvane::protocol {
namespace {

// The POST as the seam builds it: built, then the credential put on it when there is one.
Result<http::Request> build_upstream_request(std::string_view provider, std::string_view base_url,
                                             std::string_view endpoint, std::string body,
                                             const credentials::Credential* credential,
                                             std::vector<http::Header> leading_headers = {}) {
  auto built =
      protocol::build_upstream_request(provider, base_url, endpoint, std::move(body), std::move(leading_headers));
  if (!built || !credential) return built;
  Result<void> applied = runtime::block_on(credentials::apply_credential(built.value(), *credential));
  if (!applied) return err(std::move(applied).error());
  return built;
}

TEST(UpstreamRequest, EndpointJoinStripsEveryTrailingSlash) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://x.test/api///", "https://x.test/api/chat/completions"},
      {"https://x.test/api/", "https://x.test/api/chat/completions"},
      {"https://x.test", "https://x.test/chat/completions"},
      {"https://x.test/v1?k=1", "https://x.test/v1?k=1/chat/completions"},
      {"", "/chat/completions"},
  };
  for (auto& [base, want] : cases) EXPECT_EQ(endpoint_url(base, "/chat/completions"), want) << base;
}

TEST(UpstreamRequest, BuildsPostWithContentTypeThenCredential) {
  credentials::Credential cred{credentials::static_credential_for("openai", "sk-test")};
  auto built = build_upstream_request("openai", "http://127.0.0.1:9/v1/", "/chat/completions", "{}", &cred);
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(built->url, "http://127.0.0.1:9/v1/chat/completions");
  EXPECT_EQ(built->method, "POST");
  EXPECT_EQ(built->body, "{}");
  ASSERT_EQ(built->headers.size(), 2u);
  EXPECT_EQ(built->headers[0].name, "content-type");
  EXPECT_EQ(built->headers[0].value, "application/json");
  EXPECT_EQ(built->headers[1].name, "authorization");
  EXPECT_EQ(built->headers[1].value, "Bearer sk-test");
  EXPECT_TRUE(built->headers[1].sensitive);

  credentials::Credential anthropic{credentials::static_credential_for("anthropic", "k")};
  auto a = build_upstream_request("anthropic", "https://a.test/v1", "/messages", "{}", &anthropic,
                                  {{"anthropic-version", "2023-06-01", false}});
  ASSERT_TRUE(a.ok());
  // A protocol's own headers come before the content type; the credential stays last.
  ASSERT_EQ(a->headers.size(), 3u);
  EXPECT_EQ(a->headers[0].name, "anthropic-version");
  EXPECT_EQ(a->headers[1].name, "content-type");
  EXPECT_EQ(a->headers[2].name, "x-api-key");
  EXPECT_EQ(a->headers[2].value, "k");

  auto none = build_upstream_request("local", "http://127.0.0.1:9", "/chat/completions", "{}", nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->headers.size(), 1u);
}

TEST(UpstreamRequest, BuildErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "internal error: could not build the p request: builder error"},
      {"mailto:someone", "internal error: could not build the p request: builder error for url "
                         "(mailto:someone/chat/completions)"},
  };
  for (auto& [base, want] : cases) {
    auto built = build_upstream_request("p", base, "/chat/completions", "{}", nullptr);
    ASSERT_FALSE(built.ok()) << base;
    EXPECT_EQ(built.error().kind(), ClientError::Kind::Internal);
    EXPECT_EQ(built.error().message(), want);
  }
  // A scheme other than http(s) builds; the send step refuses it.
  EXPECT_TRUE(build_upstream_request("p", "ftp://x.test/v1", "/chat/completions", "{}", nullptr).ok());

  credentials::Credential bad{credentials::static_credential_for("openai", "sk\nx")};
  auto refused = build_upstream_request("openai", "https://x.test", "/chat/completions", "{}", &bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message().find("sk"), std::string::npos);
}

http::Request post(std::string url) {
  http::Request r;
  r.url = std::move(url);
  r.headers.push_back({"content-type", "application/json", false});
  r.body = "{}";
  return r;
}

TEST(UpstreamExchange, FailuresAreConnectionErrorsNamingTheProvider) {
  sorvane::testing::TestServer server([](sorvane::testing::Connection& c) {
    if (!c.read_request()) return;
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    c.close();
  });
  http::HttpClient client;
  using Reply = Result<http::UpstreamResponse>;
  auto body_error = runtime::block_on([](http::HttpClient client, http::Request r) -> asio::awaitable<Reply> {
    auto sent = co_await send_upstream(client, std::move(r), "openai");
    if (!sent.ok()) co_return err(std::move(sent).error());
    co_return co_await read_upstream_response(std::move(sent).value(), "openai", secrets::SecretSet());
  }(client, post(server.url())));
  ASSERT_FALSE(body_error.ok());
  EXPECT_EQ(body_error.error().kind(), ClientError::Kind::Connection);
  EXPECT_EQ(body_error.error().message(), "network error talking to openai: error decoding response body");

  auto scheme_error = runtime::block_on([](http::HttpClient client) -> asio::awaitable<Result<http::Response>> {
    co_return co_await send_upstream(client, post("ftp://h/chat/completions"), "kimi");
  }(client));
  ASSERT_FALSE(scheme_error.ok());
  EXPECT_EQ(scheme_error.error().message(),
            "network error talking to kimi: builder error for url (ftp://h/chat/completions)");
}

TEST(UpstreamRequest, AnErrorBodyIsCutAfterItsSecretsAreMasked) {
  const secrets::SecretSet set({"sk-secret-0123456789"});
  struct Case {
    const char* name;
    std::string body;
    std::string want;
    bool cut;
  };
  const Case cases[] = {
      {"short enough", "0123456789", "0123456789", false},
      {"longer", "0123456789abcdef", "0123456789", true},
      {"a secret across the cut", "012345sk-secret-0123456789zz", "012345[RED", true},
      {"a secret ending at the cut", "sk-secret-0123456789", "[REDACTED]", true},
      {"a character across the cut", "012345678\xc3\xa9", "012345678", true},
      {"a four-byte character across the cut", "0123456\xf0\x9f\x98\x80", "0123456", true},
  };
  for (const Case& c : cases) {
    std::string body = c.body;
    EXPECT_EQ(cut_error_body(body, 10, set), c.cut) << c.name;
    EXPECT_EQ(body, c.want) << c.name;
  }
  EXPECT_EQ(set.longest(), 20u);
  EXPECT_EQ(body_too_large("openai").message(),
            "could not decode openai response: the reply body is larger than the 64 MiB limit");
}

}  // namespace
}  // namespace sorvane::protocol
