// What a client's configuration declares for one roster provider: the overrides that resolving
// its credential (credentials.h) and building its requests read. Read from the client's
// configuration text by client/config.h.
#pragma once

#include <optional>
#include <string>

namespace sorvane::registry {

// Overrides for one declared provider. An empty one declares the provider with no overrides.
struct ProviderConfig {
  std::optional<std::string> api_key;   // used instead of the roster's key variable when non-empty
  std::optional<std::string> base_url;  // replaces the roster's base URL for every request

  friend bool operator==(const ProviderConfig&, const ProviderConfig&) = default;
};

}  // namespace sorvane::registry
