// The Google Cloud token provider of every provider marked `auth: oauth`: the token cache's
// source of fresh tokens, backed by the Google Cloud credentials source (auth/gcp_source.h).
//
// The credentials are looked for on the first token request, not when the client is built,
// one request at a time; once found they are kept for the provider's life, and a search that
// fails is tried again by the next request. Each token request is one grant; holding tokens
// is the token cache's business.
#pragma once

#include <memory>
#include <string_view>

#include "auth/gcp_source.h"
#include "auth/oauth.h"
#include "base/result.h"
#include "error.h"
#include "runtime/async.h"
#include "runtime/async_mutex.h"

namespace sorvane::auth {

// The provider label of every credential error of this source, whatever the roster calls the
// provider.
inline constexpr std::string_view kGcpProviderLabel = "vertex";

// The OAuthToken for a token of the credentials source received at `now`: `expires_at` is
// the expiry cut to whole seconds; `refresh_at` comes before it by half of the time left,
// but at least 5 and at most 300 seconds, and never more than the time left. An expiry before
// 1970 makes a token that has already expired (refused by the cache, so the next request
// fetches again).
OAuthToken gcp_oauth_token(GcpAccessToken token, WallTime now);

class GcpTokenProvider final : public TokenProvider {
 public:
  explicit GcpTokenProvider(GcpSettings settings);

  // A fresh token, or CredentialResolution "could not resolve credentials for vertex: …"
  // with the credentials source's message (Internal when libcurl cannot be loaded).
  runtime::Task<Result<OAuthToken>> token() override;

 private:
  const GcpSettings settings_;
  runtime::AsyncMutex setup_;                    // one search for credentials at a time
  std::shared_ptr<GcpCredentials> credentials_ GUARDED_BY(setup_);  // once set, kept for good
};

}  // namespace sorvane::auth
