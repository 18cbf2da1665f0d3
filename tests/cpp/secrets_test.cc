// Keeping credentials out of texts that leave the library: the masker (occurrences that overlap,
// touch, repeat or sit at either end, checked against a plain reference on random texts), URLs as
// messages write them, the credentials a base URL carries, a client's secret set with its OAuth
// tokens, an error masked through every text it owns, and a client whose upstreams echo its keys
// (records and failover log events, whole and streamed) or whose base URL carries credentials.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "auth/oauth.h"
#include "auth_support.h"
#include "client/client.h"
#include "client_support.h"
#include "error.h"
#include "http_test_server.h"
#include "json_client.h"
#include "json_stream.h"
#include "runtime/async.h"
#include "secrets.h"
#include "url/redact.h"

namespace sorvane::secrets {
namespace {

using namespace std::chrono_literals;
using url::url_for_message;
using url::url_secrets;

std::vector<Pattern> patterns(const std::vector<std::string>& texts) {
  std::vector<Pattern> out;
  for (const auto& t : texts) out.emplace_back(t);
  return out;
}

std::string masked(std::string text, const std::vector<std::string>& secrets) {
  mask(text, patterns(secrets));
  return text;
}

// The masker by definition: every byte inside some occurrence of some secret is covered, and
// each maximal stretch of covered bytes (stretches that touch included) becomes one mask.
std::string reference_mask(const std::string& text, const std::vector<std::string>& secrets) {
  std::vector<int> covered(text.size() + 1, 0);
  for (const auto& s : secrets)
    for (std::size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1))
      for (std::size_t k = at; k < at + s.size(); ++k) covered[k] = 1;
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (!covered[i]) {
      out += text[i++];
      continue;
    }
    while (i < text.size() && covered[i]) ++i;
    out += kMask;
  }
  return out;
}

TEST(Mask, ReplacesEveryOccurrenceWhereverItSits) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> secrets;
    std::string expected;
  };
  const Case cases[] = {
      {"no secrets", "Incorrect API key provided: sk-1", {}, "Incorrect API key provided: sk-1"},
      {"no occurrence", "nothing here", {"sk-live-1"}, "nothing here"},
      {"in the middle", "key sk-live-1 refused", {"sk-live-1"}, "key [REDACTED] refused"},
      {"at the start", "sk-live-1 refused", {"sk-live-1"}, "[REDACTED] refused"},
      {"at the end", "refused: sk-live-1", {"sk-live-1"}, "refused: [REDACTED]"},
      {"the whole text", "sk-live-1", {"sk-live-1"}, "[REDACTED]"},
      {"repeated", "sk-live-1 and sk-live-1, sk-live-1", {"sk-live-1"},
       "[REDACTED] and [REDACTED], [REDACTED]"},
      {"touching repeats are one mask", "<sk-live-1sk-live-1>", {"sk-live-1"}, "<[REDACTED]>"},
      {"a periodic secret overlapping itself", "xabababay", {"abab"}, "x[REDACTED]ay"},
      {"a cut-off copy stays", "abababa", {"ababab"}, "[REDACTED]a"},
      {"two secrets overlapping", "[abcdefghi]", {"abcdef", "defghi"}, "[[REDACTED]]"},
      {"one secret inside another", "q=key=abcd1234 then abcd1234", {"key=abcd1234", "abcd1234"},
       "q=[REDACTED] then [REDACTED]"},
      {"a prefix that fails late", "abcabcabd", {"abcabd"}, "abc[REDACTED]"},
      {"only a prefix of the secret", "ends with sk-liv", {"sk-live-1"}, "ends with sk-liv"},
      {"bytes beyond ASCII", "cl\xc3\xa9-secr\xc3\xa8te!", {"cl\xc3\xa9-secr\xc3\xa8te"}, "[REDACTED]!"},
      {"a NUL inside the text", std::string("a\0sk-live-1", 11), {"sk-live-1"}, std::string("a\0[REDACTED]", 12)},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    const bool changed = mask(text, patterns(c.secrets));
    EXPECT_EQ(text, c.expected) << c.name;
    EXPECT_EQ(changed, c.expected != c.text) << c.name;
    EXPECT_EQ(text, reference_mask(c.text, c.secrets)) << c.name;
  }
}

TEST(Mask, AgreesWithTheReferenceOnRandomTexts) {
  // A two-letter alphabet makes overlaps, periodic secrets and near misses common.
  std::mt19937 rng(15);
  auto random_text = [&](std::size_t n) {
    std::string s(n, 'a');
    for (char& c : s) c = (rng() & 1) ? 'a' : 'b';
    return s;
  };
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> secrets;
    for (int k = static_cast<int>(rng() % 4); k > 0; --k) secrets.push_back(random_text(1 + rng() % 6));
    const std::string text = random_text(rng() % 40);
    ASSERT_EQ(masked(text, secrets), reference_mask(text, secrets)) << "text " << text << " round " << round;
  }
}

TEST(Mask, LongTextsKeepEverythingButTheSecrets) {
  // Compared with EXPECT_TRUE, so that a failure does not print a megabyte.
  const std::string key = "sk-proj-0123456789abcdef";
  const std::size_t n = 1 << 20;
  std::string text(n, 'x');
  for (std::size_t at : {std::size_t(0), n / 2, n - key.size()}) text.replace(at, key.size(), key);
  const std::string expected = std::string(kMask) + std::string(n / 2 - key.size(), 'x') + std::string(kMask) +
                               std::string(n / 2 - 2 * key.size(), 'x') + std::string(kMask);
  EXPECT_TRUE(masked(text, {key, "never-there", "sk-proj-0123456789abcdeX"}) == expected);

  // A megabyte made of the secret's own pattern: one mask, whatever the secret's self-overlap.
  const std::string run(n, 'a');
  EXPECT_TRUE(masked(run, {"aaaaaaab", "aaaa"}) == kMask);
  EXPECT_TRUE(masked(run + "b", {"aaaaaaab"}) == std::string(n - 7, 'a') + std::string(kMask));
  EXPECT_TRUE(masked(run, {"aaaaaaab"}) == run);
}

TEST(UrlForMessage, DropsThePasswordAndMasksTheQuery) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:1/v1/chat/completions", "http://127.0.0.1:1/v1/chat/completions"},
      {"http://user:secret@127.0.0.1:1/v1/chat/completions", "http://user@127.0.0.1:1/v1/chat/completions"},
      {"http://user:secret@h/v1?key=abc/chat/completions", "http://user@h/v1?[REDACTED]"},
      {"https://:secret@h/v1", "https://h/v1"},
      {"http://u:p%40ss@h/", "http://u@h/"},
      {"http://user@h/", "http://user@h/"},
      {"http://h/v1?key=abc#frag", "http://h/v1?[REDACTED]#frag"},
      {"http://h/v1?", "http://h/v1?"},
      {"mailto:x/chat/completions", "mailto:x/chat/completions"},
      {"ftp://127.0.0.1/v1/chat/completions", "ftp://127.0.0.1/v1/chat/completions"},
      // Not a URL: the authority and query are found in the text as written.
      {"http://user:pw@[bad/x?q=1", "http://user@[bad/x?[REDACTED]"},
      {"http://[bad", "http://[bad"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(url_for_message(url), expected) << url;
}

TEST(UrlSecrets, ThePasswordItsBasicCredentialTheQueryAndEachValue) {
  // "user:s@cret" in base64, as an HTTP client sends it in `authorization: Basic`.
  EXPECT_EQ(url_secrets("http://user:s%40cret@h/v1?key=abcd1234&v=2024-01-01&flag&e=&k=a%2Fb"),
            (std::vector<std::string>{"s%40cret", "s@cret", "dXNlcjpzQGNyZXQ=",
                                      "key=abcd1234&v=2024-01-01&flag&e=&k=a%2Fb", "abcd1234", "2024-01-01", "flag",
                                      "a%2Fb", "a/b"}));
  // The query as written, when the parser writes it differently.
  EXPECT_EQ(url_secrets("http://h/v1?key=a b"), (std::vector<std::string>{"key=a%20b", "key=a b", "a%20b", "a b"}));
  EXPECT_TRUE(url_secrets("https://api.openai.com/v1").empty());
  EXPECT_TRUE(url_secrets("http://user@h/v1").empty());
  EXPECT_TRUE(url_secrets("not a url?key=abcd").empty());
}

TEST(SecretSet, DropsTextsTooShortToBeSecrets) {
  SecretSet set({"a", "key", "abcd", "abcd", ""});
  EXPECT_EQ(set.size(), 1u);
  std::string text = "a key: abcd";
  EXPECT_TRUE(set.mask(text));
  EXPECT_EQ(text, "a key: [REDACTED]");
  SecretSet empty;
  text = "a key: abcd";
  EXPECT_FALSE(empty.mask(text));
  EXPECT_EQ(text, "a key: abcd");
}

TEST(SecretSet, MasksASecretWithBlanksAroundItAlsoTrimmed) {
  // An upstream that reads a key out of a header echoes it without the blanks around it.
  const std::string bare = "sk-live-1";
  for (const std::string& given : {bare + " ", bare + "\t", " " + bare, "\t " + bare + " \t", bare + "\r\n",
                                   "\n" + bare, "\r\n" + bare + "\r\n"}) {
    SCOPED_TRACE(::testing::PrintToString(given));
    SecretSet set({given});
    EXPECT_EQ(set.size(), 2u);
    EXPECT_EQ(set.longest(), given.size());  // the cut of an error body must leave room for the longer form
    std::string text = "Incorrect API key provided: '" + bare + "'.";
    EXPECT_TRUE(set.mask(text));
    EXPECT_EQ(text, "Incorrect API key provided: '[REDACTED]'.");
    text = "sent [" + given + "]";
    EXPECT_TRUE(set.mask(text));
    EXPECT_EQ(text, "sent [[REDACTED]]");
  }
  // Unicode white space (a no-break or ideographic space copied from a web page) is stripped too,
  // as an upstream's `str.strip()` does; with ASCII blanks outside it, each form is masked.
  struct Edged {
    std::string given;
    std::size_t forms;
  };
  for (const Edged& edged : {Edged{bare + "\xc2\xa0", 2}, Edged{"\xe3\x80\x80" + bare, 2},
                             Edged{"\xe2\x80\xaf" + bare + "\xe2\x80\xa8\x1f", 2},
                             Edged{" \xe3\x80\x80" + bare + "\xc2\xa0\r\n", 3}}) {
    SCOPED_TRACE(::testing::PrintToString(edged.given));
    SecretSet set({edged.given});
    EXPECT_EQ(set.size(), edged.forms);
    std::string text = "Incorrect API key provided: '" + bare + "'.";
    EXPECT_TRUE(set.mask(text));
    EXPECT_EQ(text, "Incorrect API key provided: '[REDACTED]'.");
    text = "sent [" + edged.given + "]";
    EXPECT_TRUE(set.mask(text));
    EXPECT_EQ(text, "sent [[REDACTED]]");
  }
  // A trimmed form too short to be a secret is not masked; the form as given still is.
  SecretSet short_bare({" abc ", " ab ", "abcd"});
  EXPECT_EQ(short_bare.size(), 3u);
  std::string text = "abc [ abc ] abcd [ ab ] ab.";
  EXPECT_TRUE(short_bare.mask(text));
  EXPECT_EQ(text, "abc [[REDACTED]] [REDACTED] [[REDACTED]] ab.");
  // A key given trimmed and untrimmed is one trimmed pattern; a blank inside is kept.
  SecretSet both({"sk-live-1", "sk-live-1 ", "sk live 1 "});
  EXPECT_EQ(both.size(), 4u);
  text = "sk live 1|sk live|sk-live-1";
  both.mask(text);
  EXPECT_EQ(text, "[REDACTED]|sk live|[REDACTED]");
  // OAuth tokens likewise.
  int cache = 0;
  both.add_token(&cache, "ya29.token\r\n");
  text = "Bearer ya29.token";
  EXPECT_TRUE(both.mask(text));
  EXPECT_EQ(text, "Bearer [REDACTED]");
  both.add_token(&cache, "ya29.other\xc2\xa0");
  text = "Bearer ya29.other";
  EXPECT_TRUE(both.mask(text));
  EXPECT_EQ(text, "Bearer [REDACTED]");
}

TEST(SecretSet, MasksEachOwnersCurrentAndPreviousToken) {
  SecretSet set({"sk-static-1"});
  int cache_a = 0, cache_b = 0;
  auto shown = [&](std::string text) {
    set.mask(text);
    return text;
  };
  set.add_token(&cache_a, "ya29.first");
  set.add_token(&cache_b, "ya29.other");
  EXPECT_EQ(shown("ya29.first ya29.other sk-static-1"), "[REDACTED] [REDACTED] [REDACTED]");
  set.add_token(&cache_a, "ya29.second");
  EXPECT_EQ(shown("ya29.first ya29.second"), "[REDACTED] [REDACTED]");
  set.add_token(&cache_a, "ya29.second");  // the same token again changes nothing
  set.add_token(&cache_a, "ya29.third");
  EXPECT_EQ(shown("ya29.first ya29.second ya29.third ya29.other"), "ya29.first [REDACTED] [REDACTED] [REDACTED]");
  EXPECT_EQ(set.size(), 4u);
}

UpstreamError upstream(std::string message) {
  UpstreamError e;
  e.provider = "alpha";
  e.status = 401;
  e.message = std::move(message);
  e.error_type = "invalid_request_error sk-live-1";
  e.code = "sk-live-1";
  e.request_id = "req sk-live-1";
  return e;
}

TEST(SecretSet, MasksEveryTextAnErrorOwnsAttemptsIncluded) {
  SecretSet set({"sk-live-1"});
  std::vector<FailoverAttempt> attempts;
  attempts.emplace_back("alpha/m", ClientError::invalid_api_key(upstream("Incorrect API key provided: sk-live-1")));
  attempts.emplace_back("beta/m",
                        ClientError::connection("beta", "error sending request for url (http://h/?sk-live-1)"));
  ClientError exhausted = ClientError::candidates_exhausted({"alpha/m", "beta/m"}, attempts);
  ClientError deadline = ClientError::deadline_exceeded(attempts);
  for (ClientError* e : {&exhausted, &deadline}) {
    set.mask(*e);
    for (const FailoverAttempt& a : *e->attempts()) {
      EXPECT_EQ(a.error->message().find("sk-live-1"), std::string::npos) << a.error->message();
      EXPECT_NE(a.error->message().find("[REDACTED]"), std::string::npos) << a.error->message();
    }
  }

  ClientError single = ClientError::invalid_api_key(upstream("Incorrect API key provided: sk-live-1"));
  EXPECT_EQ(set.masked_message(single), "alpha returned HTTP 401: Incorrect API key provided: [REDACTED]");
  set.mask(single);
  EXPECT_EQ(serialize_openai_error(single),
            R"({"class":"authentication","status":401,"headers":{"x-request-id":"req [REDACTED]"},"error":)"
            R"({"message":"alpha returned HTTP 401: Incorrect API key provided: [REDACTED]",)"
            R"("type":"invalid_request_error","param":null,"code":"invalid_api_key"}})");
  for (ClientError e : {ClientError::invalid_input("x sk-live-1"),
                        ClientError::credential_resolution("v", "sk-live-1"),
                        ClientError::decode("p", "sk-live-1"), ClientError::unknown_model("sk-live-1"),
                        ClientError::not_implemented("sk-live-1"),
                        ClientError::upstream_status(upstream("sk-live-1"))}) {
    set.mask(e);
    EXPECT_EQ(serialize_openai_error(e).find("sk-live-1"), std::string::npos) << serialize_openai_error(e);
  }
}

TEST(SecretSet, AnOAuthTokenCacheRegistersTheTokensItHolds) {
  auto clocks = std::make_shared<sorvane::testing::ManualClocks>();
  auto provider = std::make_shared<sorvane::testing::FixedTokenProvider>(
      auth::OAuthToken{"ya29.fetched-token", std::nullopt, clocks->wall_now() + 10s});
  auth::TokenCache cache(provider, clocks);
  auto set = std::make_shared<SecretSet>();
  cache.register_tokens_in(set);
  std::string text = "Bearer ya29.fetched-token";
  EXPECT_FALSE(set->mask(text));
  ASSERT_TRUE(runtime::block_on(cache.bearer_header()).ok());
  EXPECT_TRUE(set->mask(text));
  EXPECT_EQ(text, "Bearer [REDACTED]");
}


// ---- where the masks are applied ----

using sorvane::testing::Connection;
using sorvane::testing::LogCapture;
using sorvane::testing::TempFile;
using sorvane::testing::TestServer;

constexpr const char* kAlphaKey = "sk-alpha-echoed-0123456789";
constexpr const char* kBetaKey = "sk-beta-echoed-9876543210";

// An upstream that answers every request by quoting its authorization header: `shape` "json"
// is a 401 body "Incorrect API key provided: <key>", "html" a 502 page listing the request
// headers, "stream" a 200 stream whose first event is an error echoing the header.
TestServer echoing_upstream(std::string shape) {
  return TestServer([shape](Connection& c) {
    while (auto request = c.read_request()) {
      const std::string* auth = request->header("authorization");
      std::string key = auth ? auth->substr(auth->find(' ') + 1) : "none";
      std::string reply;
      if (shape == "json") {
        const std::string body = R"({"error":{"message":"Incorrect API key provided: )" + key +
                                 R"(","type":"invalid_request_error","code":")" + key + R"("}})";
        reply = sorvane::testing::plain_response(401, body, "x-request-id: req-" + key + "\r\n");
      } else if (shape == "html") {
        std::string page = "<html><body><h1>502 Bad Gateway</h1><pre>";
        for (const auto& [name, value] : request->headers) page += name + ": " + value + "\n";
        reply = sorvane::testing::plain_response(502, page + "</pre></body></html>");
      } else {
        const std::string event =
            R"(data: {"error":{"message":"key )" + key + R"( was revoked","type":"invalid_request_error"}})";
        reply = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                std::to_string(event.size() + 2) + "\r\n\r\n" + event + "\n\n";
      }
      if (!c.write(reply)) return;
    }
  });
}

std::shared_ptr<const Client> echoing_client(const TempFile& roster, const TestServer& alpha,
                                             const TestServer& beta) {
  const std::string config = R"({"specs_path":")" + roster.path() + R"(","providers":{"alpha":{"api_key":")" +
                             kAlphaKey + R"(","base_url":")" + alpha.url("/v1") + R"("},"beta":{"api_key":")" +
                             kBetaKey + R"(","base_url":")" + beta.url("/v1") + R"("}}})";
  auto client = client_from_config_json(config);
  if (!client) ADD_FAILURE() << client.error().message();
  return std::move(client).value();
}

void expect_no_key(const std::string& text, const char* where) {
  EXPECT_EQ(text.find("echoed"), std::string::npos) << where << ": " << text;
}

void expect_no_key_in(const LogCapture& logs) {
  for (const auto& e : logs.events()) {
    expect_no_key(e.message, "log message");
    for (const auto& f : e.fields) expect_no_key(f.value, "log field");
  }
}

TEST(SecretsApplied, EchoedKeysReachNoRecordAndNoFailoverEvent) {
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    TempFile roster(sorvane::testing::alpha_beta_roster(streamed));
    TestServer alpha = echoing_upstream("json");
    TestServer beta = echoing_upstream("html");
    auto client = echoing_client(roster, alpha, beta);
    LogCapture logs;
    for (const char* request : {R"({"models":["alpha/m","beta/m"],"messages":[{"role":"user","content":"hi"}]})",
                                R"({"model":"alpha/m","messages":[{"role":"user","content":"hi"}]})",
                                R"({"model":"beta/m","messages":[{"role":"user","content":"hi"}]})"}) {
      std::string record;
      if (streamed) {
        auto opened = runtime::block_on(chat_completions_stream_json(client, request));
        ASSERT_FALSE(opened.ok());
        record = opened.error();
      } else {
        auto reply = runtime::block_on(chat_completions_json(client, request));
        ASSERT_FALSE(reply.ok());
        record = reply.error();
      }
      expect_no_key(record, request);
      // A chain's record names its candidates only; a single model's quotes the upstream.
      if (std::string_view(request).find("models") == std::string_view::npos)
        EXPECT_NE(record.find("[REDACTED]"), std::string::npos) << record;
    }
    // The single alpha request's record: message, code and request id all masked.
    if (!streamed) {
      auto single = runtime::block_on(chat_completions_json(client, R"({"model":"alpha/m","messages":[]})"));
      ASSERT_FALSE(single.ok());
      EXPECT_EQ(single.error(),
                R"({"class":"authentication","status":401,"headers":{"x-request-id":"req-[REDACTED]"},"error":)"
                R"({"message":"alpha returned HTTP 401: Incorrect API key provided: [REDACTED]",)"
                R"("type":"invalid_request_error","param":null,"code":"invalid_api_key"}})");
    }
    // Every failed candidate is logged with its error: both of the chain's, and each single one.
    const auto events = logs.from(log::kClient);
    EXPECT_EQ(events.size(), streamed ? 4u : 5u);
    for (const auto& e : events) EXPECT_NE(e.field("error").value_or("").find("[REDACTED]"), std::string::npos);
    expect_no_key_in(logs);
  }
}

TEST(SecretsApplied, AnErrorInsideAnOpenStreamIsMasked) {
  TempFile roster(sorvane::testing::alpha_beta_roster(/*stream=*/true));
  TestServer alpha = echoing_upstream("stream");
  auto client = echoing_client(roster, alpha, alpha);
  auto opened = runtime::block_on(
      chat_completions_stream_json(client, R"({"model":"alpha/m","messages":[{"role":"user","content":"hi"}]})"));
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto step = runtime::block_on(next_chunk_json(opened.value()));
  ASSERT_FALSE(step.ok());
  EXPECT_NE(step.error().find("key [REDACTED] was revoked"), std::string::npos) << step.error();
  expect_no_key(step.error(), "stream step");
}

TEST(SecretsApplied, ABaseUrlsPasswordAndQueryStayOutOfNetworkErrors) {
  TempFile roster(sorvane::testing::alpha_beta_roster(/*stream=*/false));
  const std::string port = std::to_string(sorvane::testing::unused_loopback_port());
  const std::string base_url = "http://user:pass-word-1@127.0.0.1:" + port + "/v1?key=query-secret-1";
  const std::string config = R"({"specs_path":")" + roster.path() +
                             R"(","providers":{"alpha":{"api_key":"sk-k","base_url":")" + base_url + R"("}}})";
  auto client = client_from_config_json(config);
  ASSERT_TRUE(client.ok()) << client.error().message();
  EXPECT_EQ(client.value()->secrets().masked_message(ClientError::internal("pass-word-1 query-secret-1")),
            "internal error: [REDACTED] [REDACTED]");
  auto reply = runtime::block_on(
      chat_completions_json(client.value(), R"({"model":"alpha/m","messages":[{"role":"user","content":"hi"}]})"));
  ASSERT_FALSE(reply.ok());
  const std::string shown = "http://user@127.0.0.1:" + port + "/v1?[REDACTED]";
  EXPECT_EQ(reply.error(), R"({"class":"api_connection","status":null,"headers":{},"error":{"message":)"
                           R"("network error talking to alpha: error sending request for url ()" +
                               shown + R"x()","type":"api_connection_error","param":null,"code":"connection_error"}})x");
}

}  // namespace
}  // namespace sorvane::secrets
