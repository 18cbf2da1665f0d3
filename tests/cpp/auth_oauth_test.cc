// The OAuth token cache: when it fetches, what it refuses to hold, how it falls back to a held
// token, and how concurrent and abandoned requests share one fetch.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "auth/oauth.h"
#include "credentials.h"
#include "http/client.h"
#include "auth_support.h"
#include "client_support.h"
#include "runtime/async.h"

namespace sorvane::auth {
namespace {

using namespace std::chrono_literals;
using sorvane::testing::LogCapture;
using sorvane::testing::ManualClocks;

// A token provider whose answer for call n (from 1) comes from the test's function; each
// call first waits `delay` (never, when zero).
class ScriptedProvider final : public TokenProvider {
 public:
  using Script = std::function<Result<OAuthToken>(int call)>;
  explicit ScriptedProvider(Script script, std::chrono::milliseconds delay = 0ms)
      : script_(std::move(script)), delay_(delay) {}

  runtime::Task<Result<OAuthToken>> token() override {
    // The count goes up before the wait, so a test can see that a fetch has begun while it is
    // still in flight, and a fetch cancelled during the wait still uses up its number.
    const int call = ++calls;
    // This waits in real time. Advancing the fixture's ManualClocks does not shorten it.
    if (delay_ > 0ms) co_await runtime::sleep_for(delay_);
    co_return script_(call);
  }

  // Atomic because tests poll it from their own thread while a fetch runs on another.
  std::atomic<int> calls{0};

 private:
  Script script_;
  std::chrono::milliseconds delay_;
};

// Wires a TokenCache to a scripted provider and hand-moved clocks, keeping shared handles to both
// so a test can advance time and count fetches. The cache is declared last because its initializer
// reads the other two members.
struct CacheFixture {
  explicit CacheFixture(ScriptedProvider::Script script, std::chrono::milliseconds delay = 0ms)
      : clocks(std::make_shared<ManualClocks>()),
        provider(std::make_shared<ScriptedProvider>(std::move(script), delay)),
        cache(provider, clocks) {}

  Result<std::string> header() { return runtime::block_on(cache.bearer_header()); }
  // Flattens the result to one string so a single comparison covers success and failure. The
  // "error: " prefix cannot be confused with a header, which begins with "Bearer ".
  std::string bearer() {
    auto h = header();
    if (!h.ok()) return "error: " + h.error().message();
    return h.value();
  }

  std::shared_ptr<ManualClocks> clocks;
  std::shared_ptr<ScriptedProvider> provider;
  TokenCache cache;
};

// "t<call>", refreshed `refresh` and expiring `expiry` after the wall clock at the call.
ScriptedProvider::Script tokens(std::shared_ptr<ManualClocks>* clocks, std::optional<std::chrono::seconds> refresh,
                                std::optional<std::chrono::seconds> expiry) {
  // The capture copies the pointer to the caller's shared_ptr, not the shared_ptr itself, which is
  // still null when the script is built. The caller must fill it in before the first request and
  // keep that variable alive as long as the script can run.
  return [=](int call) -> Result<OAuthToken> {
    const WallTime now = (*clocks)->wall_now();
    OAuthToken t{"t" + std::to_string(call), std::nullopt, std::nullopt};
    if (refresh) t.refresh_at = now + *refresh;
    if (expiry) t.expires_at = now + *expiry;
    return t;
  };
}

// A deadline is the monotonic now plus the token time's distance from the wall now. With wall at
// 1,000,000 s and mono at 5 h, an expiry at 1,000,020 s becomes 5 h + 20 s. An absent time gives
// no deadline, and a refresh time later than the expiry gives no result at all.
TEST(TokenDeadlines, TurnWallTimesIntoMonotonicDeadlines) {
  const WallTime wall(std::chrono::sys_seconds(std::chrono::seconds(1'000'000)));
  const MonoTime mono(std::chrono::hours(5));
  struct Case {
    const char* name;
    std::optional<std::chrono::nanoseconds> refresh, expiry;  // from wall
    bool accepted;
    std::optional<std::chrono::nanoseconds> refresh_deadline, expiry_deadline;  // from mono
  };
  // Past times clamp to the monotonic now: a refresh 5 s ago expects mono + 0, not mono - 5 s.
  // Such a token is accepted at this level even when its expiry has passed; turning away expired
  // tokens is checked on the cache in a later test.
  const Case cases[] = {
      {"no times", std::nullopt, std::nullopt, true, std::nullopt, std::nullopt},
      {"both ahead", 10s, 20s, true, 10s, 20s},
      {"equal times", 20s, 20s, true, 20s, 20s},
      {"refresh one tick after expiry", 20s + 1ns, 20s, false, std::nullopt, std::nullopt},
      {"times in the past are due at once", -5s, -1s, true, 0s, 0s},
      {"the wall clock's now is due at once", 0s, 0s, true, 0s, 0s},
      {"only an expiry", std::nullopt, 30s, true, std::nullopt, 30s},
  };
  for (const auto& c : cases) {
    OAuthToken t{"tok", std::nullopt, std::nullopt};
    if (c.refresh) t.refresh_at = wall + std::chrono::duration_cast<WallTime::duration>(*c.refresh);
    if (c.expiry) t.expires_at = wall + std::chrono::duration_cast<WallTime::duration>(*c.expiry);
    auto got = token_deadlines(t, wall, mono);
    ASSERT_EQ(got.has_value(), c.accepted) << c.name;
    // A refused token has no deadlines to compare.
    if (!got) continue;
    EXPECT_EQ(got->token, "tok") << c.name;
    auto expect = [&](std::optional<std::chrono::nanoseconds> d) -> std::optional<MonoTime> {
      if (!d) return std::nullopt;
      return mono + std::chrono::duration_cast<MonoTime::duration>(*d);
    };
    EXPECT_EQ(got->refresh_deadline, expect(c.refresh_deadline)) << c.name;
    EXPECT_EQ(got->expiry_deadline, expect(c.expiry_deadline)) << c.name;
  }
}

TEST(OAuthBearerHeader, RefusesBytesAHeaderCannotCarry) {
  // Tab and bytes above 0x7f (here a two-byte UTF-8 character) pass through unchanged, while the
  // line feed, carriage return, DEL, NUL and backspace below are refused.
  EXPECT_EQ(oauth_bearer_header("ya29.abc").value(), "Bearer ya29.abc");
  EXPECT_EQ(oauth_bearer_header("a\tb\xc3\xa9").value(), "Bearer a\tb\xc3\xa9");
  // The explicit length 3 keeps the NUL inside the string. Built from the literal alone, the
  // string would stop at "a", which is acceptable, and the case would test nothing.
  for (std::string bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\x7f"), std::string("a\0b", 3),
                          std::string("a\x08")}) {
    auto h = oauth_bearer_header(bad);
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().kind(), ClientError::Kind::Internal);
    EXPECT_EQ(h.error().message(), "internal error: the OAuth token holds a byte that cannot be sent in a header");
  }
}

TEST(TokenCache, ServesTheHeldTokenUntilItsRefreshTime) {
  std::shared_ptr<ManualClocks> clocks;
  CacheFixture f(tokens(&clocks, 100s, 200s));
  // Must come before the first request: the script reads the clock through this variable when it
  // is called.
  clocks = f.clocks;
  EXPECT_EQ(f.bearer(), "Bearer t1");
  EXPECT_EQ(f.bearer(), "Bearer t1");
  f.clocks->advance(99s);
  EXPECT_EQ(f.bearer(), "Bearer t1");
  EXPECT_EQ(f.provider->calls, 1);
  // The boundary is inclusive: at 99 s t1 is still served, at exactly 100 s a fetch happens. t2
  // then gets its own refresh time 100 s from now, so the request after it is answered from the
  // cache.
  f.clocks->advance(1s);  // at the refresh time
  EXPECT_EQ(f.bearer(), "Bearer t2");
  EXPECT_EQ(f.bearer(), "Bearer t2");
  EXPECT_EQ(f.provider->calls, 2);
}

TEST(TokenCache, WhenTokensAreFetchedAgain) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> refresh, expiry;
    // Advances are relative to the previous step, so 0 s, 59 s, 1 s, 1 s lands on 0, 59, 60 and 61
    // s.
    std::vector<std::pair<std::chrono::seconds, std::string>> steps;  // advance, then the header sent
  };
  // With a refresh time 1 s in the past, the token is still accepted because its expiry is 60 s
  // ahead, but its refresh is due at once, so the number climbs without the clock moving. With
  // only an expiry, t1 lasts through 59 s, is replaced at 60 s, and t2 then runs to 120 s.
  const Case cases[] = {
      {"neither time: fetched once for good", std::nullopt, std::nullopt,
       {{0s, "t1"}, {24h * 3650, "t1"}, {1s, "t1"}}},
      {"only an expiry: fetched again at it", std::nullopt, 60s, {{0s, "t1"}, {59s, "t1"}, {1s, "t2"}, {1s, "t2"}}},
      {"a refresh time in the past: every request fetches", -1s, 60s, {{0s, "t1"}, {0s, "t2"}, {0s, "t3"}}},
      {"refresh equal to expiry is accepted", 30s, 30s, {{0s, "t1"}, {29s, "t1"}, {1s, "t2"}}},
  };
  for (const auto& c : cases) {
    std::shared_ptr<ManualClocks> clocks;
    // A new fixture per case gives an empty cache and restarts the call count, so the expected
    // names begin at t1 again.
    CacheFixture f(tokens(&clocks, c.refresh, c.expiry));
    clocks = f.clocks;
    for (const auto& [advance, expected] : c.steps) {
      f.clocks->advance(advance);
      EXPECT_EQ(f.bearer(), "Bearer " + expected) << c.name;
    }
  }
}

TEST(TokenCache, RefusesTokensThatFailACheckAndNeverHoldsThem) {
  struct Case {
    const char* name;
    // Takes the time as an argument because each case creates its clocks inside the loop, after
    // this table is built.
    std::function<OAuthToken(WallTime now)> bad;
    std::string message;
  };
  // OAuthToken's second field is the expiry and its third the refresh time. Each row breaks one
  // check alone: the expired token has equal times, so the ordering check cannot fire, and the
  // line-feed token has good times, so just its bytes can be refused.
  const Case cases[] = {
      {"already expired", [](WallTime now) { return OAuthToken{"x", now - 1s, now - 1s}; },
       "internal error: the token provider returned a token that was already expired"},
      {"expiring the moment it arrives", [](WallTime now) { return OAuthToken{"x", now, std::nullopt}; },
       "internal error: the token provider returned a token that was already expired"},
      {"refresh_at one tick after expires_at",
       [](WallTime now) { return OAuthToken{"x", now + 60s, now + 60s + WallTime::duration(1)}; },
       "internal error: the token provider returned a token whose refresh_at is after its own expires_at"},
      {"a line feed in the token", [](WallTime now) { return OAuthToken{"x\n", now + 60s, now + 30s}; },
       "internal error: the OAuth token holds a byte that cannot be sent in a header"},
  };
  for (const auto& c : cases) {
    std::shared_ptr<ManualClocks> clocks;
    CacheFixture f([&](int call) -> Result<OAuthToken> {
      const WallTime now = clocks->wall_now();
      if (call == 1) return c.bad(now);
      return OAuthToken{"good", now + 60s, now + 30s};
    });
    clocks = f.clocks;
    // Uses header() rather than bearer() because the error's kind is checked as well as its text.
    auto first = f.header();
    ASSERT_FALSE(first.ok()) << c.name;
    EXPECT_EQ(first.error().kind(), ClientError::Kind::Internal) << c.name;
    EXPECT_EQ(first.error().message(), c.message) << c.name;
    // Nothing was held: the next request fetches again.
    EXPECT_EQ(f.bearer(), "Bearer good") << c.name;
    // One refused fetch plus one good one: the first request did not retry within itself.
    EXPECT_EQ(f.provider->calls, 2) << c.name;
  }
}

// Timeline: t1 arrives at 0 s, is due for refresh at 100 s and expires at 200 s. At 150 s two
// requests each try a fetch, one getting a refused token and one a provider error, and both fall
// back to t1. At 200 s the fourth fetch fails with nothing left to fall back on, so the error
// reaches the caller.
TEST(TokenCache, AFailedRefreshServesTheHeldTokenWithAWarningUntilItExpires) {
  std::shared_ptr<ManualClocks> clocks;
  CacheFixture f([&](int call) -> Result<OAuthToken> {
    const WallTime now = clocks->wall_now();
    if (call == 1) return OAuthToken{"t1", now + 200s, now + 100s};
    // A refused token counts as a failed refresh: it must not displace the t1 still held.
    if (call == 2) return OAuthToken{"x", now + 60s, now + 61s};  // refused: refresh after expiry
    return err(ClientError::credential_resolution("vertex", "the token endpoint answered HTTP 503"));
  });
  clocks = f.clocks;
  LogCapture log;
  EXPECT_EQ(f.bearer(), "Bearer t1");
  EXPECT_TRUE(log.from(log::kOAuth).empty());

  f.clocks->advance(150s);  // past the refresh time, before the expiry
  EXPECT_EQ(f.bearer(), "Bearer t1");
  EXPECT_EQ(f.bearer(), "Bearer t1");  // each request tries again
  EXPECT_EQ(f.provider->calls, 3);
  auto warnings = log.from(log::kOAuth);
  ASSERT_EQ(warnings.size(), 2u);
  for (const auto& w : warnings) {
    EXPECT_EQ(w.level, log::Level::Warn);
    EXPECT_EQ(w.message, "token refresh failed; serving the cached token until it expires");
    ASSERT_EQ(w.fields.size(), 1u);
    EXPECT_EQ(w.fields[0].name, "error");
  }
  EXPECT_EQ(warnings[0].fields[0].value,
            "internal error: the token provider returned a token whose refresh_at is after its own expires_at");
  EXPECT_EQ(warnings[1].fields[0].value, "could not resolve credentials for vertex: the token endpoint answered HTTP 503");

  f.clocks->advance(50s);  // at the expiry: the refresh error is the request's
  auto expired = f.header();
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error().kind(), ClientError::Kind::CredentialResolution);
  EXPECT_EQ(expired.error().message(), "could not resolve credentials for vertex: the token endpoint answered HTTP 503");
  // Still two: the failure at the expiry is returned to the caller, not logged as a fallback.
  EXPECT_EQ(log.from(log::kOAuth).size(), 2u);
  for (const auto& e : log.events()) EXPECT_EQ(e.message.find("t1"), std::string::npos);
}

// A failure is not remembered. The second request calls the provider again and gets its token.
TEST(TokenCache, AnEmptyCacheFailsWithTheProvidersErrorAndTriesAgainNextTime) {
  CacheFixture f([](int call) -> Result<OAuthToken> {
    if (call == 1) return err(ClientError::credential_resolution("vertex", "no Google Cloud credentials found"));
    return OAuthToken{"later", std::nullopt, std::nullopt};
  });
  EXPECT_EQ(f.bearer(), "error: could not resolve credentials for vertex: no Google Cloud credentials found");
  EXPECT_EQ(f.bearer(), "Bearer later");
}

// The 100 ms delay keeps the first fetch in flight while other requests arrive. A thread that
// starts late still sees t1, because the manual clocks stand still and the refresh time is never
// reached, so the result does not depend on scheduling.
TEST(TokenCache, TenConcurrentRequestsOnAnEmptyCacheMakeOneFetch) {
  std::shared_ptr<ManualClocks> clocks;
  CacheFixture f(tokens(&clocks, 100s, 200s), 100ms);
  clocks = f.clocks;
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < 10; ++i) results.push_back(std::async(std::launch::async, [&] { return f.bearer(); }));
  for (auto& r : results) {
    ASSERT_EQ(r.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(r.get(), "Bearer t1");
  }
  EXPECT_EQ(f.provider->calls, 1);
}

TEST(TokenCache, AnAbandonedFetchReleasesTheLockAndLeavesTheCacheEmpty) {
  std::shared_ptr<ManualClocks> clocks;
  auto script = tokens(&clocks, 100s, 200s);
  // The first fetch hangs (an hour); the request waiting for it is abandoned.
  class HangingFirst final : public TokenProvider {
   public:
    explicit HangingFirst(ScriptedProvider::Script s) : script(std::move(s)) {}
    runtime::Task<Result<OAuthToken>> token() override {
      const int call = ++calls;
      if (call == 1) co_await runtime::sleep_for(1h);
      co_return script(call);
    }
    ScriptedProvider::Script script;
    std::atomic<int> calls{0};
  };
  clocks = std::make_shared<ManualClocks>();
  auto provider = std::make_shared<HangingFirst>(script);
  TokenCache cache(provider, clocks);

  std::promise<void> ended;
  // The cache is passed as a parameter, not captured. The coroutine keeps its parameters in its
  // own frame, whereas captures live in the lambda object, a temporary destroyed at the end of
  // this statement while the task may still be running.
  runtime::TaskHandle handle = runtime::spawn(
      [](TokenCache& c) -> runtime::Task<void> { (void)co_await c.bearer_header(); }(cache),
      [&](std::exception_ptr) { ended.set_value(); });
  // Polls for up to about 10 s (2000 × 5 ms) so that the cancel hits a fetch that has begun, not a
  // task that has yet to reach the provider.
  for (int i = 0; i < 2000 && provider->calls == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(provider->calls, 1);
  handle.cancel();
  // Waits for the task to finish before going on, since it uses the cache and its callback uses
  // the promise, both locals of this test.
  ASSERT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);

  auto next = runtime::block_on(cache.bearer_header());
  ASSERT_TRUE(next.ok());
  // t2, not t1: the abandoned fetch took number 1 and never reached its script. Had it kept the
  // lock, the request above would not have returned.
  EXPECT_EQ(next.value(), "Bearer t2");
  EXPECT_EQ(provider->calls, 2);
}

// Requests queued behind a fetch and abandoned while they wait (or just as the lock reaches
// them) leave the queue: the fetch completes, and later requests get the held token at once.
TEST(TokenCache, AbandonedWaitersLeaveTheLockAndTheHeldTokenUsable) {
  struct Case {
    const char* name;
    std::chrono::milliseconds fetch;        // how long the one fetch takes
    std::chrono::milliseconds cancel_after;  // when the waiters are abandoned
    int rounds;
  };
  // In the first row the cancel comes at 50 ms, well inside the 300 ms fetch. In the second, both
  // take 3 ms, so the cancel may land before, during or after the handover; 40 rounds give the
  // different orderings a chance to occur.
  const Case cases[] = {
      {"abandoned while the fetch runs", 300ms, 50ms, 1},
      {"abandoned about when the lock is handed on", 3ms, 3ms, 40},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < c.rounds; ++round) {
      std::shared_ptr<ManualClocks> clocks;
      CacheFixture f(tokens(&clocks, 100s, 200s), c.fetch);
      clocks = f.clocks;
      auto fetcher = std::async(std::launch::async, [&] { return f.bearer(); });
      // The fetcher must be inside the provider before the waiters start. Otherwise a waiter could
      // become the one fetching, and cancelling it would abandon the fetch itself.
      for (int i = 0; i < 2000 && f.provider->calls == 0; ++i) std::this_thread::sleep_for(1ms);
      ASSERT_EQ(f.provider->calls, 1) << c.name;

      std::vector<runtime::TaskHandle> waiters;
      // Sized up front because the callbacks hold references to the elements, which growing the
      // vector would invalidate.
      std::vector<std::promise<void>> ended(5);
      for (auto& e : ended)
        waiters.push_back(runtime::spawn([](TokenCache& cache) -> runtime::Task<void> {
          (void)co_await cache.bearer_header();
        }(f.cache), [&e](std::exception_ptr) { e.set_value(); }));
      std::this_thread::sleep_for(c.cancel_after);
      for (auto& w : waiters) w.cancel();
      // The callback runs whether a waiter was cancelled or got its header first, so this holds
      // for either outcome of the race.
      for (auto& e : ended) ASSERT_EQ(e.get_future().wait_for(10s), std::future_status::ready) << c.name;

      ASSERT_EQ(fetcher.wait_for(10s), std::future_status::ready) << c.name;
      EXPECT_EQ(fetcher.get(), "Bearer t1") << c.name;
      // Run on another thread so that a lock left held shows up as a timed-out wait and not as a
      // blocked test body.
      auto next = std::async(std::launch::async, [&] { return f.bearer(); });
      ASSERT_EQ(next.wait_for(10s), std::future_status::ready) << c.name << ": the lock was never released";
      EXPECT_EQ(next.get(), "Bearer t1") << c.name;
      // The fetcher, the five waiters and the later request together cost one fetch.
      EXPECT_EQ(f.provider->calls, 1) << c.name;
    }
  }
}

TEST(ApplyCredential, AnOAuthCredentialSendsTheCachedBearerToken) {
  auto provider = std::make_shared<sorvane::testing::FixedTokenProvider>(OAuthToken{"ya29.tok", std::nullopt, std::nullopt});
  const credentials::Credential credential = sorvane::testing::oauth_credential(provider);
  // Two separate requests share one credential, and so one token cache, which is why the provider
  // is called once.
  for (int i = 0; i < 2; ++i) {
    http::Request request;
    request.set_header("content-type", "application/json");
    // An Authorization header already present is replaced, not joined by a second: the count stays
    // at 2, and the entry carries the lowercase name and the new value.
    request.set_header("Authorization", "Bearer stale-key");
    ASSERT_TRUE(runtime::block_on(credentials::apply_credential(request, credential)).ok());
    ASSERT_EQ(request.headers.size(), 2u);
    EXPECT_EQ(request.headers[1].name, "authorization");
    EXPECT_EQ(request.headers[1].value, "Bearer ya29.tok");
    EXPECT_TRUE(request.headers[1].sensitive);
  }
  EXPECT_EQ(provider->calls, 1);

  // A failure leaves the request as it was.
  const credentials::Credential failing = sorvane::testing::oauth_credential(
      std::make_shared<sorvane::testing::FixedTokenProvider>(OAuthToken{"bad\n", std::nullopt, std::nullopt}));
  http::Request request;
  request.set_header("content-type", "application/json");
  auto applied = runtime::block_on(credentials::apply_credential(request, failing));
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().message(), "internal error: the OAuth token holds a byte that cannot be sent in a header");
  // Only content-type remains: the refused token added no authorization header.
  EXPECT_EQ(request.headers.size(), 1u);
}

}  // namespace
}  // namespace sorvane::auth
