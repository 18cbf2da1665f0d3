#include "client/client.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "auth/oauth.h"
#include "base/defect.h"
#include "log/log.h"
#include "registry/check.h"
#include "url/redact.h"

namespace sorvane {
namespace {

// The names of a list event field: a bracketed, comma-separated list.
std::string list_field(const std::vector<std::string_view>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += names[i];
  }
  out += "]";
  return out;
}

std::string joined(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += names[i];
  }
  return out;
}

// The static keys of `creds`, every declared `api_key` (sent or not), and the credentials written
// into the base URL of every provider of `registry` (declared in `config`, or the roster's).
std::vector<std::string> client_secrets(const ClientConfig& config, const registry::Registry& registry,
                                        const std::unordered_map<std::string_view, credentials::Credential>& creds) {
  std::vector<std::string> out;
  for (const auto& [name, cred] : creds) {
    if (const auto* key = std::get_if<credentials::StaticCredential>(&cred.value)) out.push_back(key->key);
  }
  if (config.providers) {
    for (const auto& [name, declared] : *config.providers)
      if (declared.api_key) out.push_back(*declared.api_key);
  }
  for (const auto& [name, spec] : registry.providers) {
    std::string_view base_url = spec.base_url;
    if (config.providers) {
      auto declared = config.providers->find(std::string(spec.name));
      if (declared != config.providers->end() && declared->second.base_url) base_url = *declared->second.base_url;
    }
    for (std::string& s : url::url_secrets(base_url)) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

http::Settings http_settings(const ClientConfig& config) {
  return http::Settings::from_secs(config.timeout_secs.value_or(kDefaultTimeoutSecs));
}

Client::Client(Key, ClientConfig config, std::shared_ptr<const registry::Registry> registry, http::HttpClient http,
               std::unordered_map<std::string_view, credentials::Credential> credentials,
               std::shared_ptr<secrets::SecretSet> secrets)
    : config_(std::move(config)),
      registry_(std::move(registry)),
      http_(std::move(http)),
      credentials_(std::move(credentials)),
      secrets_(std::move(secrets)) {
  if (config_.providers) {
    for (const auto& [name, declared] : *config_.providers) {
      const registry::ProviderSpec* spec = registry_->find_provider(name);
      if (spec != nullptr) declared_.emplace(spec->name, &declared);
    }
  }
}

Result<std::shared_ptr<const Client>> Client::create(ClientConfig config) {
  // 1. The roster.
  auto roster = registry::client_roster(config.specs_path);
  if (!roster.ok()) return err(ClientError::invalid_roster(std::move(roster).error()));
  std::shared_ptr<const registry::Registry> registry = std::move(roster).value();

  // 2. The declared providers.
  if (config.providers) {
    if (config.providers->empty()) {
      SORVANE_LOG_WARN(log::kClient,
                       "`providers` is declared and empty, so no request can be routed; leave it absent to serve "
                       "sorvane's whole roster");
    } else {
      for (const auto& [name, declared] : *config.providers) {  // ascending order of name
        if (registry->find_provider(name) != nullptr) continue;
        return err(ClientError::invalid_input("providers: `" + name + "` is not a provider sorvane serves; the roster has " +
                                              joined(registry->sorted_provider_names())));
      }
    }
  }

  // 3. The HTTP client: the whole-exchange timeout is its one setting of our own. It cannot be
  // built when libcurl cannot be loaded.
  auto built = http::HttpClient::build(http_settings(config));
  if (!built.ok()) return err(ClientError::internal("the HTTP client cannot be built: " + built.error().description));
  http::HttpClient http = std::move(built).value();

  // 4. Credentials, the key variables read now, once. An OAuth provider's token source sends its
  // token requests with the HTTP client, each step bounded by the whole-exchange timeout.
  std::unordered_map<std::string_view, credentials::Credential> creds;
  auto resolve = [&](const registry::ProviderSpec& spec, const ProviderConfig* declared) {
    if (auto c = credentials::resolve_provider_credential(spec, declared, http)) creds.emplace(spec.name, std::move(*c));
  };
  if (!config.providers) {
    for (const auto& [name, spec] : registry->providers) resolve(spec, nullptr);
  } else {
    for (const auto& [name, declared] : *config.providers) {
      const registry::ProviderSpec* spec = registry->find_provider(name);
      SORVANE_ASSERT(spec != nullptr, "building a client refuses a declaration the roster does not hold");
      resolve(*spec, &declared);
    }
  }

  // 5. The secrets that no error or log event may show: every static key, what the base URLs
  // carry, and (registered by each token cache as it fetches them) the OAuth tokens.
  auto secrets = std::make_shared<secrets::SecretSet>(client_secrets(config, *registry, creds));
  for (auto& [name, cred] : creds) {
    if (const auto* oauth = std::get_if<credentials::OAuthCredential>(&cred.value))
      oauth->cache->register_tokens_in(secrets);
  }

  auto client = std::make_shared<const Client>(Key{}, std::move(config), std::move(registry), std::move(http),
                                               std::move(creds), std::move(secrets));

  // 6. The start-up report.
  if (log::enabled()) {
    auto names = client->credential_providers();
    if (!names.empty()) {
      SORVANE_LOG_INFO(log::kCredentials, "providers available", {{"providers", list_field(names)}});
    } else {
      SORVANE_LOG_WARN(log::kCredentials,
                       "no provider API keys found; every request will fail until one is set in the environment or "
                       "declared under `providers`");
    }
  }
  return client;
}

const ProviderConfig* Client::declaration(std::string_view provider) const {
  auto it = declared_.find(provider);
  return it == declared_.end() ? nullptr : it->second;
}

std::string_view Client::base_url(const registry::ProviderSpec& provider) const {
  const ProviderConfig* declared = declaration(provider.name);
  if (declared != nullptr && declared->base_url) return *declared->base_url;
  return provider.base_url;
}

std::vector<std::string_view> Client::credential_providers() const {
  std::vector<std::string_view> names;
  names.reserve(credentials_.size());
  for (const auto& [name, cred] : credentials_) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

bool Client::is_declared(std::string_view provider) const { return declared_.count(provider) != 0; }

const credentials::Credential* Client::credential(std::string_view provider) const {
  auto it = credentials_.find(provider);
  return it == credentials_.end() ? nullptr : &it->second;
}

}  // namespace sorvane
