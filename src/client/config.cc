#include "client/config.h"

#include "json/schema.h"

// Both types are closed (no extras member): an unknown key is refused and the array form is read.
// Each schema sits in its type's own namespace, where the codec looks for it.
namespace sorvane::registry {

constexpr auto json_schema(json::Tag<ProviderConfig>) {
  return json::object<ProviderConfig>("struct ProviderConfig",
                                      json::optional("api_key", &ProviderConfig::api_key),
                                      json::optional("base_url", &ProviderConfig::base_url));
}

}  // namespace sorvane::registry

namespace sorvane {

constexpr auto json_schema(json::Tag<ClientConfig>) {
  return json::object<ClientConfig>(
      "struct ClientConfig",
      json::optional<json::StringCodec<"path string">>("specs_path", &ClientConfig::specs_path),
      json::optional("timeout_secs", &ClientConfig::timeout_secs),
      json::optional("stream_read_timeout_secs", &ClientConfig::stream_read_timeout_secs),
      json::optional("providers", &ClientConfig::providers));
}

Result<ClientConfig, json::Error> read_client_config(std::string_view text) {
  return json::from_text<ClientConfig>(text);
}

}  // namespace sorvane
