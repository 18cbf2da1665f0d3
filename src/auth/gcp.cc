#include "auth/gcp.h"

#include <algorithm>
#include <utility>

#include "http/client.h"

namespace sorvane::auth {
namespace {

using std::chrono::seconds;

// Longer bounds than this are as good as none, and keep deadlines far from overflowing.
constexpr std::chrono::milliseconds kLongestBound = std::chrono::hours(24 * 365);

GcpSettings bounded(GcpSettings settings) {
  settings.bound = std::clamp(settings.bound, std::chrono::milliseconds(0), kLongestBound);
  return settings;
}

}  // namespace

OAuthToken gcp_oauth_token(GcpAccessToken token, WallTime now) {
  OAuthToken out{std::move(token.token), std::nullopt, std::nullopt};
  if (token.expiry < WallTime()) {
    out.expires_at = WallTime();
    out.refresh_at = WallTime();
    return out;
  }
  const WallTime expires_at = std::chrono::floor<seconds>(token.expiry);
  const WallTime::duration remaining = std::max(expires_at - now, WallTime::duration::zero());
  WallTime::duration margin = std::clamp<WallTime::duration>(remaining / 2, seconds(5), seconds(300));
  margin = std::min(margin, remaining);
  out.expires_at = expires_at;
  out.refresh_at = expires_at - margin;
  return out;
}

GcpTokenProvider::GcpTokenProvider(GcpSettings settings) : settings_(bounded(std::move(settings))) {}

runtime::Task<Result<OAuthToken>> GcpTokenProvider::token() {
  // Without libcurl no token request can go out (and the request would fail right after):
  // reported as what it is, not as credentials that cannot be found.
  if (auto loaded = http::load_library(); !loaded.ok()) co_return err(ClientError::internal(loaded.error().description));
  std::shared_ptr<GcpCredentials> credentials;
  {
    runtime::AsyncMutex::Guard guard = co_await runtime::lock(setup_);
    setup_.assert_held(guard);
    if (!credentials_) {
      auto found = co_await find_gcp_credentials(settings_);
      if (!found.ok()) co_return err(ClientError::credential_resolution(kGcpProviderLabel, std::move(found).error()));
      credentials_ = std::move(found).value();
    }
    credentials = credentials_;
  }
  auto token = co_await credentials->token();
  if (!token.ok()) co_return err(ClientError::credential_resolution(kGcpProviderLabel, std::move(token).error()));
  co_return gcp_oauth_token(std::move(token).value(), settings_.clock->wall_now());
}

}  // namespace sorvane::auth
