// OAuth bearer tokens: what a token provider hands out, and the per-credential token cache
// that serves every request of a provider marked `auth: oauth`.
//
// The cache holds the last good token and fetches a new one only inside a request, under its
// own asynchronous lock, when the held one is due (its refresh time or its expiry reached).
// Concurrent requests queue on the lock, so ten requests on an empty cache make one fetch.
// When a refresh fails while the held token has not expired yet, that token is served and a
// WARN is logged (target sorvane::auth::oauth); a token never appears in a message or a log.
#pragma once

#include <chrono>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "error.h"
#include "runtime/async.h"
#include "runtime/async_mutex.h"

namespace sorvane::secrets {
class SecretSet;
}

namespace sorvane::auth {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

// The clocks the token cache and the token source read. Tests supply their own.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime wall_now() const = 0;
  virtual MonoTime mono_now() const = 0;
};

// The system's wall clock and monotonic clock (one shared, process-lifetime object).
std::shared_ptr<const Clock> system_clocks();

// A token as its provider hands it out.
struct OAuthToken {
  std::string token;
  std::optional<WallTime> expires_at;  // when it stops being accepted
  std::optional<WallTime> refresh_at;  // when to fetch a new one; not after expires_at
};

// A source of fresh tokens. The cache calls `token` under its lock, so one provider serves
// one call per cache at a time.
class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  virtual runtime::Task<Result<OAuthToken>> token() = 0;
};

// A held token: due for a refresh once the monotonic clock reaches either deadline; never
// due without deadlines.
struct CachedToken {
  std::string token;
  std::optional<MonoTime> refresh_deadline;
  std::optional<MonoTime> expiry_deadline;
};

// Keeps tokens out of test failure output and any other printing of these types.
void PrintTo(const OAuthToken& t, std::ostream* os);
void PrintTo(const CachedToken& t, std::ostream* os);

// The cache entry of `token` with the clocks read at `wall_now` and `mono_now`: each present
// time t becomes mono_now + (t - wall_now), or mono_now when t is not after wall_now. None
// when refresh_at is later than expires_at (equal times are accepted).
std::optional<CachedToken> token_deadlines(OAuthToken token, WallTime wall_now, MonoTime mono_now);

// "Bearer " and the token, or Internal "the OAuth token holds a byte that cannot be sent in a
// header" (a byte 0x00..0x08, 0x0A..0x1F or 0x7F; tab and bytes from 0x80 up pass).
Result<std::string> oauth_bearer_header(std::string_view token);

// One per OAuth credential, owned by the client through its credential; shared by every
// request of that client. Starts empty; holds the last token fetched successfully.
class TokenCache {
 public:
  explicit TokenCache(std::shared_ptr<TokenProvider> provider, std::shared_ptr<const Clock> clock = system_clocks());
  TokenCache(const TokenCache&) = delete;
  TokenCache& operator=(const TokenCache&) = delete;

  // The `authorization` value for one outgoing request: the held token while it is not due,
  // else a fresh one from the provider (the held token, with the WARN, when that fails before
  // the held token's expiry). Errors: the provider's, or Internal "the token provider returned
  // a token whose refresh_at is after its own expires_at", "the token provider returned a
  // token that was already expired", or the header error above. Takes the lock for the whole
  // call, the fetch included; abandoning the call releases it and leaves the cache unchanged.
  runtime::Task<Result<std::string>> bearer_header();

  // From now on every token this cache holds is registered in `secrets` (as this cache's newest
  // token) when it is fetched, and the refresh WARN is masked with it. Called once, by the
  // client being built, before the cache serves any request.
  void register_tokens_in(std::shared_ptr<secrets::SecretSet> secrets);

 private:
  // Fetches a token and, when it passes every check, holds it and returns its header value.
  runtime::Task<Result<std::string>> refresh() REQUIRES(mutex_);

  const std::shared_ptr<TokenProvider> provider_;
  const std::shared_ptr<const Clock> clock_;
  std::shared_ptr<secrets::SecretSet> secrets_;  // set before the first request, then read only
  runtime::AsyncMutex mutex_;
  std::optional<CachedToken> cached_ GUARDED_BY(mutex_);
};

}  // namespace sorvane::auth
