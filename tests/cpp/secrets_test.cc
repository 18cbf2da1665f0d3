// Keeping credentials out of texts that leave the library: the masker (occurrences that overlap,
// touch, repeat or sit at either end, checked against a plain reference on random texts), URLs as
// messages write them, the credentials a base URL carries, a client's secret set with its OAuth
// tokens, and an error masked through every text it owns.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "auth/oauth.h"
#include "auth_support.h"
#include "client_support.h"
#include "error.h"
#include "runtime/async.h"
#include "secrets.h"

namespace sorvane::secrets {
namespace {

using namespace std::chrono_literals;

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
  attempts.emplace_back("beta/m", ClientError::connection("beta", "error sending request for url (http://h/?sk-live-1)"));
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
  for (ClientError e : {ClientError::invalid_input("x sk-live-1"), ClientError::credential_resolution("v", "sk-live-1"),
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

}  // namespace
}  // namespace sorvane::secrets
