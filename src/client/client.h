// The built client that every request is routed through. Immutable once built and shared by
// reference count (`std::shared_ptr<const Client>`) between the Python object and every request
// in flight.
//
// `Client::create` (what `Client(config_json)` runs) settles everything a request needs: the roster,
// the declared providers, the HTTP client with its whole-exchange timeout, and one credential per
// provider that can be routed to. It does no network work.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "client/config.h"
#include "credentials.h"
#include "error.h"
#include "http/client.h"
#include "registry/lookup.h"
#include "registry/registry.h"
#include "secrets.h"

namespace sorvane {

// The whole-exchange timeout and failover deadline when `timeout_secs` is absent.
inline constexpr std::uint64_t kDefaultTimeoutSecs = 600;

class Client final : public registry::LookupClient {
 public:
  // Builds a client from its configuration, in this order: the roster (InvalidRoster), the
  // declared providers (InvalidInput for a name the roster lacks; a WARN for an empty
  // `providers`), the HTTP client (Internal "the HTTP client cannot be built: ..." when libcurl
  // cannot be loaded), one credential per declared provider (or per roster provider when none are
  // declared; token sources send with the HTTP client), and the start-up report under
  // sorvane::credentials.
  static Result<std::shared_ptr<const Client>> create(ClientConfig config);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientConfig& config() const { return config_; }
  const std::shared_ptr<const registry::Registry>& shared_registry() const { return registry_; }
  const http::HttpClient& http() const { return http_; }

  // `timeout_secs`, or 600 seconds: the HTTP client's whole-exchange timeout and the failover
  // deadline's length.
  std::uint64_t timeout_secs() const { return config_.timeout_secs.value_or(kDefaultTimeoutSecs); }
  // The idle limit between stream reads, when configured.
  std::optional<std::uint64_t> stream_read_timeout_secs() const { return config_.stream_read_timeout_secs; }

  // The declaration of `provider` under `providers`, or null.
  const ProviderConfig* declaration(std::string_view provider) const;

  // The base URL requests to `provider` go to: its declared `base_url` when the configuration
  // declares one, else the roster's.
  std::string_view base_url(const registry::ProviderSpec& provider) const;

  // The client's secrets: every static key it holds, the password and query of every base URL it
  // sends to, and its OAuth tokens as they are fetched. Every error and log event that leaves the
  // client is masked with them.
  const secrets::SecretSet& secrets() const { return *secrets_; }
  const std::shared_ptr<secrets::SecretSet>& shared_secrets() const { return secrets_; }

  // The provider names that have a credential, ascending.
  std::vector<std::string_view> credential_providers() const;

  // registry::LookupClient
  const registry::Registry& registry() const override { return *registry_; }
  bool declares_providers() const override { return config_.providers.has_value(); }
  bool is_declared(std::string_view provider) const override;
  const credentials::Credential* credential(std::string_view provider) const override;

 private:
  struct Key {};  // keeps construction to `create`

 public:
  Client(Key, ClientConfig config, std::shared_ptr<const registry::Registry> registry, http::HttpClient http,
         std::unordered_map<std::string_view, credentials::Credential> credentials,
         std::shared_ptr<secrets::SecretSet> secrets);

 private:
  ClientConfig config_;
  std::shared_ptr<const registry::Registry> registry_;
  http::HttpClient http_;
  // Keyed by the roster's interned provider name.
  std::unordered_map<std::string_view, credentials::Credential> credentials_;
  // The declared providers (pointing into config_), keyed by the roster's interned name, so
  // requests look them up without allocating.
  std::unordered_map<std::string_view, const ProviderConfig*> declared_;
  std::shared_ptr<secrets::SecretSet> secrets_;  // never null; thread-safe (secrets.h)
};

// The HTTP settings a client with this configuration uses: the whole-exchange timeout of
// `timeout_secs` seconds (600 when absent; 0 makes every exchange time out at once).
http::Settings http_settings(const ClientConfig& config);

}  // namespace sorvane
