// Provider credentials: one per provider, resolved once when a client is built, and put on each
// outgoing upstream request.
//
// A static credential is an API key with the header it travels in: the provider named exactly
// "anthropic" sends the bare key in `x-api-key`, every other provider `authorization` with
// "Bearer " and the key. A provider marked `auth: oauth` gets an OAuth credential: a token cache
// of its own (auth/oauth.h) over a Google Cloud token source (auth/gcp.h), both empty until the
// first request needs a token. The token sources under auth/ know nothing of credentials: this
// file is the layer above them.
//
// The key or token is never written into any message, log event or printed form of these types.
#pragma once

#include <chrono>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "error.h"
#include "runtime/async.h"

namespace sorvane {
namespace registry {
struct ProviderConfig;
struct ProviderSpec;
}
namespace auth {
class TokenCache;
}
namespace http {
class HttpClient;
struct Request;
}
}  // namespace sorvane

namespace sorvane::credentials {

inline constexpr std::string_view kAuthorization = "authorization";
inline constexpr std::string_view kXApiKey = "x-api-key";
inline constexpr std::string_view kBearer = "Bearer ";

// An API key and the header it is sent in.
struct StaticCredential {
  std::string key;          // exactly as found, neither trimmed nor validated
  std::string_view prefix;  // "Bearer ", or empty for the provider named "anthropic"
  std::string_view header;  // "authorization", or "x-api-key" for the provider named "anthropic"
};

// The static credential of `provider` holding `key`.
StaticCredential static_credential_for(std::string_view provider, std::string key);

// A provider marked `auth: oauth`: its token cache, owned with the credential by the client and
// shared by every request of that client (the cache carries its own lock).
struct OAuthCredential {
  std::shared_ptr<auth::TokenCache> cache;  // never null
};

// A new OAuth credential: an empty token cache over a new Google Cloud token provider whose
// credentials are looked for on the first request, with the environment as it is now. Its token
// requests go out on `http` (the client's), each step bounded by that client's whole-exchange
// timeout.
OAuthCredential gcp_oauth_credential(const http::HttpClient& http);

// A provider's resolved credential. Immutable once built; shared by every request of a client.
struct Credential {
  std::variant<StaticCredential, OAuthCredential> value;

  bool is_oauth() const { return std::holds_alternative<OAuthCredential>(value); }
};

// One header to put on an outgoing request, replacing any value of that name. The value is
// secret: the HTTP layer marks it sensitive, and nothing prints it.
struct CredentialHeader {
  std::string_view name;
  std::string value;
};

// Keeps keys out of test failure output and any other printing of these types.
void PrintTo(const StaticCredential& c, std::ostream* os);
void PrintTo(const Credential& c, std::ostream* os);
void PrintTo(const CredentialHeader& h, std::ostream* os);

// The credential rule, first match wins:
//   1. `auth: oauth`: an OAuth credential (`gcp_oauth_credential` with `http`, the client's HTTP
//      client), whatever `api_key` says;
//   2. a declared `api_key` that is present and not empty: a static credential with it;
//   3. no key variable (`auth: none`, or neither field): none;
//   4. the key variable, read now: unset, not UTF-8 or empty gives none, else a static credential.
// Never fails; reads at most one environment variable and logs nothing.
std::optional<Credential> resolve_provider_credential(const registry::ProviderSpec& provider,
                                                      const registry::ProviderConfig* declared, const http::HttpClient& http);

// The header carrying a static credential, or Internal "the credential for `{header}` holds a
// byte that cannot be sent in a header".
Result<CredentialHeader> apply_static_credential(const StaticCredential& credential);

// Puts the credential's header on `request` (replacing any header of that name, the value marked
// sensitive), or fails and leaves the request as it was: a static credential as
// `apply_static_credential` does, an OAuth credential with its token cache's error (the token
// source's CredentialResolution, or one of the cache's Internal errors). `request` and
// `credential` must outlive the step; for an OAuth credential it waits behind any fetch of the
// same provider's token.
runtime::Task<Result<void>> apply_credential(http::Request& request, const Credential& credential);

}  // namespace sorvane::credentials
