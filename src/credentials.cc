/*
 * Finds the credential of a provider and writes it into a request header.
 * `resolve_provider_credential` picks between an OAuth token cache and a static key, and
 * `apply_credential` later turns that choice into a header for each request. A key with unsendable
 * bytes is still resolved; it fails only when it is applied. The printing functions show the
 * header name or a fixed text, not the secret.
 */
#include "credentials.h"

#include <cstdlib>
#include <ostream>
#include <utility>
#include <variant>

#include "auth/gcp.h"
#include "auth/header_value.h"
#include "auth/oauth.h"
#include "base/utf8.h"
#include "http/client.h"
#include "registry/provider_config.h"
#include "registry/registry.h"

namespace sorvane::credentials {
namespace {

// The value of the key variable `name`, read now: none when it is unset, empty or not UTF-8.
std::optional<std::string> read_key_variable(std::string_view name) {
  // No variable can be named so: getenv would stop at the NUL, or match the part before the '='
  // and hand out the tail of another variable's value.
  if (name.empty() || name.find('\0') != std::string_view::npos || name.find('=') != std::string_view::npos)
    return std::nullopt;
  // The view need not end in a NUL, so it is copied into a string before `getenv` sees it.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::string_view v(value);
  if (!valid_utf8(v)) return std::nullopt;
  // Copied at once, because the text `getenv` points to belongs to the environment and may change
  // with it.
  return std::string(v);
}

}  // namespace

// `prefix` and `header` are views of constants with static lifetime, so copies of the credential
// stay valid; only the key is owned.
StaticCredential static_credential_for(std::string_view provider, std::string key) {
  // The header follows the provider's name, not its wire protocol: only the whole name
  // "anthropic" sends the bare key in x-api-key.
  if (provider == "anthropic") return StaticCredential{std::move(key), std::string_view(), kXApiKey};
  return StaticCredential{std::move(key), kBearer, kAuthorization};
}

void PrintTo(const StaticCredential& c, std::ostream* os) { *os << "StaticCredential{" << c.header << ": <secret>}"; }

void PrintTo(const Credential& c, std::ostream* os) {
  if (const auto* s = std::get_if<StaticCredential>(&c.value)) {
    PrintTo(*s, os);
  } else {
    *os << "OAuthCredential{<token cache>}";
  }
}

void PrintTo(const CredentialHeader& h, std::ostream* os) { *os << "CredentialHeader{" << h.name << ": <secret>}"; }

OAuthCredential gcp_oauth_credential(const http::HttpClient& http) {
  auth::EnvironmentSnapshot environment = auth::snapshot_environment();
  // Braced initialisers are evaluated left to right, so `lookup_in` reads the snapshot before the
  // last but one member moves it away.
  auth::GcpSettings settings{http.settings().timeout, auth::lookup_in(environment), auth::system_clocks(),
                             std::move(environment), http};
  return OAuthCredential{std::make_shared<auth::TokenCache>(std::make_shared<auth::GcpTokenProvider>(std::move(settings)))};
}

std::optional<Credential> resolve_provider_credential(const registry::ProviderSpec& provider,
                                                      const registry::ProviderConfig* declared, const http::HttpClient& http) {
  using Kind = registry::KeySource::Kind;
  const registry::KeySource& source = provider.key_source;
  if (source.kind() == Kind::AuthOAuth) return Credential{gcp_oauth_credential(http)};
  // `declared` may be null. A declared key of "" falls through to the key variable, while a
  // non-empty one wins even if that variable is set.
  if (declared != nullptr && declared->api_key && !declared->api_key->empty())
    return Credential{static_credential_for(provider.name, *declared->api_key)};
  if (source.kind() != Kind::Env) return std::nullopt;
  auto key = read_key_variable(source.variable());
  if (!key) return std::nullopt;
  return Credential{static_credential_for(provider.name, std::move(*key))};
}

Result<CredentialHeader> apply_static_credential(const StaticCredential& credential) {
  std::string value;
  value.reserve(credential.prefix.size() + credential.key.size());
  value.append(credential.prefix);
  value.append(credential.key);
  // Checks prefix and key together, exactly as they would be sent.
  if (!auth::header_value_is_sendable(value)) {
    // Name the header, never the key.
    return err(ClientError::internal("the credential for `" + std::string(credential.header) +
                                     "` holds a byte that cannot be sent in a header"));
  }
  return CredentialHeader{credential.header, std::move(value)};
}

runtime::Task<Result<void>> apply_credential(http::Request& request, const Credential& credential) {
  if (const auto* oauth = std::get_if<OAuthCredential>(&credential.value)) {
    Result<std::string> bearer = co_await oauth->cache->bearer_header();
    if (!bearer) co_return err(std::move(bearer).error());
    // The cache's value is used as it comes; no prefix is added here. The header is set only after
    // the token has arrived, so a failure leaves the request unchanged.
    request.set_header(std::string(kAuthorization), std::move(bearer).value(), /*sensitive=*/true);
    co_return Result<void>{};
  }
  Result<CredentialHeader> header = apply_static_credential(std::get<StaticCredential>(credential.value));
  if (!header) co_return err(std::move(header).error());
  request.set_header(std::string(header->name), std::move(header->value), /*sensitive=*/true);
  co_return Result<void>{};
}

}  // namespace sorvane::credentials
