#include "credentials.h"

#include <cstdlib>
#include <ostream>

#include "auth/gcp.h"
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
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::string_view v(value);
  if (!valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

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

OAuthCredential gcp_oauth_credential(const http::HttpClient& http) {
  auth::EnvironmentSnapshot environment = auth::snapshot_environment();
  auth::GcpSettings settings{http.settings().timeout, auth::lookup_in(environment), auth::system_clocks(),
                             std::move(environment), http};
  return OAuthCredential{std::make_shared<auth::TokenCache>(std::make_shared<auth::GcpTokenProvider>(std::move(settings)))};
}

std::optional<Credential> resolve_provider_credential(const registry::ProviderSpec& provider,
                                                      const registry::ProviderConfig* declared, const http::HttpClient& http) {
  using Kind = registry::KeySource::Kind;
  const registry::KeySource& source = provider.key_source;
  if (source.kind() == Kind::AuthOAuth) return Credential{gcp_oauth_credential(http)};
  if (declared != nullptr && declared->api_key && !declared->api_key->empty())
    return Credential{static_credential_for(provider.name, *declared->api_key)};
  if (source.kind() != Kind::Env) return std::nullopt;
  auto key = read_key_variable(source.variable());
  if (!key) return std::nullopt;
  return Credential{static_credential_for(provider.name, std::move(*key))};
}

}  // namespace sorvane::credentials
