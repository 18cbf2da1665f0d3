/*
 * Resolves a model key through a chain of refusals, each with its own ClientError, and builds the
 * Candidate only once all have passed. Client and registry are only read, so a refusal leaves
 * nothing to undo.
 */
#include "registry/lookup.h"

#include <optional>

#include "base/defect.h"

namespace sorvane::registry {

Result<Candidate> lookup_candidate(std::string_view key, const LookupClient& client,
                                   std::span<const SurfacePreference> preference) {
  const Registry& registry = client.registry();
  const ModelSpec* model = registry.find_model(key);
  if (model == nullptr) return err(ClientError::unknown_model(std::string(key)));

  const ProviderSpec* provider = registry.find_provider(model->provider);
  // Holds because add_provider files a provider under the same name its models carry.
  SORVANE_ASSERT(provider != nullptr, "load registers a provider for every model it holds");

  if (client.declares_providers() && !client.is_declared(provider->name)) {
    return err(ClientError::provider_not_declared(provider->name, std::string(key)));
  }

  // The preference list decides, not the order the model lists its surfaces in.
  std::optional<Protocol> protocol;
  for (const SurfacePreference& p : preference) {
    if (model->serves(p.api)) {
      protocol = p.protocol;
      break;
    }
  }
  // An empty preference list ends here too, with no surface named in the message.
  if (!protocol) {
    std::string detail(provider->name);
    detail += ": ";
    detail += key;
    detail += " serves none of ";
    for (std::size_t i = 0; i < preference.size(); ++i) {
      if (i != 0) detail += ", ";
      detail += roster_name(preference[i].api);
    }
    return err(ClientError::invalid_input(std::move(detail)));
  }

  const credentials::Credential* credential = client.credential(provider->name);
  // Only `auth: none` may go on without a credential. An `auth: oauth` provider lacking one is
  // refused as well, with no variable to name.
  if (credential == nullptr && provider->key_source.kind() != KeySource::Kind::AuthNone) {
    std::optional<std::string> variable;
    if (provider->key_source.is_env()) variable = std::string(provider->key_source.variable());
    return err(ClientError::missing_api_key(provider->name, std::move(variable)));
  }

  return Candidate{std::string(key), provider, model, credential, *protocol};
}

}  // namespace sorvane::registry
