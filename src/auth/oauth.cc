/*
 * Serves `authorization` values from one held token and fetches a new one only when a request
 * finds it due. A request takes the lock, tests the deadlines and, if needed, runs the refresh,
 * which replaces the held token only after every check has passed. Provider times are wall-clock
 * times, turned once into monotonic deadlines, so a later change of the system clock does not move
 * them.
 */
#include "auth/oauth.h"

#include <ostream>
#include <utility>

#include "auth/header_value.h"
#include "log/log.h"
#include "secrets.h"

namespace sorvane::auth {
namespace {

class SystemClocks final : public Clock {
 public:
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  MonoTime mono_now() const override { return std::chrono::steady_clock::now(); }
};

// `t` as a monotonic deadline, with both clocks read at one moment.
MonoTime deadline_for(WallTime t, WallTime wall_now, MonoTime mono_now) {
  // A past time becomes a deadline already reached, as callers compare with >=. With wall 1000 s,
  // mono 50 s and t 1300 s, the result is 350 s.
  if (t <= wall_now) return mono_now;
  const auto ahead = std::chrono::duration_cast<MonoTime::duration>(t - wall_now);
  // Beyond what the monotonic clock can count is as good as never.
  if (ahead > MonoTime::max() - mono_now) return MonoTime::max();
  return mono_now + ahead;
}

}  // namespace

std::shared_ptr<const Clock> system_clocks() {
  static const auto clocks = std::make_shared<const SystemClocks>();
  return clocks;
}

void PrintTo(const OAuthToken& t, std::ostream* os) {
  *os << "OAuthToken{<secret>, expires_at " << (t.expires_at ? "set" : "none") << ", refresh_at "
      << (t.refresh_at ? "set" : "none") << "}";
}

void PrintTo(const CachedToken& t, std::ostream* os) {
  *os << "CachedToken{<secret>, refresh " << (t.refresh_deadline ? "set" : "none") << ", expiry "
      << (t.expiry_deadline ? "set" : "none") << "}";
}

std::optional<CachedToken> token_deadlines(OAuthToken token, WallTime wall_now, MonoTime mono_now) {
  // Compared as wall times, because conversion turns all past times into the same mono_now and
  // would hide a wrong order.
  if (token.refresh_at && token.expires_at && *token.refresh_at > *token.expires_at) return std::nullopt;
  CachedToken cached{std::move(token.token), std::nullopt, std::nullopt};
  if (token.refresh_at) cached.refresh_deadline = deadline_for(*token.refresh_at, wall_now, mono_now);
  if (token.expires_at) cached.expiry_deadline = deadline_for(*token.expires_at, wall_now, mono_now);
  return cached;
}

Result<std::string> oauth_bearer_header(std::string_view token) {
  std::string value;
  value.reserve(7 + token.size());
  value.append("Bearer ").append(token);
  if (!header_value_is_sendable(value))
    return err(ClientError::internal("the OAuth token holds a byte that cannot be sent in a header"));
  return value;
}

TokenCache::TokenCache(std::shared_ptr<TokenProvider> provider, std::shared_ptr<const Clock> clock)
    : provider_(std::move(provider)), clock_(std::move(clock)) {}

runtime::Task<Result<std::string>> TokenCache::bearer_header() {
  // Held across the fetch, so requests that queued here find the new token when they reach the due
  // test.
  runtime::AsyncMutex::Guard guard = co_await runtime::lock(mutex_);
  mutex_.assert_held(guard);
  const MonoTime now = clock_->mono_now();
  const bool due = !cached_ || (cached_->refresh_deadline && now >= *cached_->refresh_deadline) ||
                   (cached_->expiry_deadline && now >= *cached_->expiry_deadline);
  if (!due) co_return oauth_bearer_header(cached_->token);

  Result<std::string> fresh = co_await refresh();
  if (fresh.ok()) co_return fresh;

  // The refresh failed: a held token that has not expired yet still serves, and the next
  // request tries again.
  const MonoTime after = clock_->mono_now();
  // The clock is read again because the fetch may have outlasted the held token: with expiry at
  // 100 s, a refresh begun at 95 s and failing at 102 s returns the error.
  if (cached_ && (!cached_->expiry_deadline || after < *cached_->expiry_deadline)) {
    SORVANE_LOG_WARN(log::kOAuth, "token refresh failed; serving the cached token until it expires",
                     {{"error", secrets_ ? secrets_->masked_message(fresh.error()) : fresh.error().message()}});
    co_return oauth_bearer_header(cached_->token);
  }
  co_return fresh;
}

runtime::Task<Result<std::string>> TokenCache::refresh() {
  Result<OAuthToken> fetched = co_await provider_->token();
  if (!fetched.ok()) co_return err(std::move(fetched).error());
  const WallTime wall_now = clock_->wall_now();
  const MonoTime mono_now = clock_->mono_now();
  std::optional<CachedToken> entry = token_deadlines(std::move(fetched).value(), wall_now, mono_now);
  if (!entry)
    co_return err(
        ClientError::internal("the token provider returned a token whose refresh_at is after its own expires_at"));
  // An expiry not after the wall time was mapped to exactly mono_now, hence <=. A past refresh_at
  // alone is accepted, and the next request then fetches again.
  if (entry->expiry_deadline && *entry->expiry_deadline <= mono_now)
    co_return err(ClientError::internal("the token provider returned a token that was already expired"));
  Result<std::string> header = oauth_bearer_header(entry->token);
  if (header.ok()) {
    // Registered before it is held or returned, so masking knows the token before any request can
    // use it.
    if (secrets_) secrets_->add_token(this, entry->token);
    cached_ = std::move(*entry);
  }
  co_return header;
}

void TokenCache::register_tokens_in(std::shared_ptr<secrets::SecretSet> secrets) { secrets_ = std::move(secrets); }

}  // namespace sorvane::auth
