// Resolving one requested model key into a routable candidate: its model, the provider that
// serves it, the wire protocol to speak and the credential to send.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "error.h"
#include "registry/protocol.h"
#include "registry/registry.h"

namespace sorvane::credentials {
struct Credential;
}

namespace sorvane::registry {

// One surface a request can use, with the protocol it is spoken in.
struct SurfacePreference {
  Api api;
  Protocol protocol;
};

namespace detail {
template <std::size_t... I>
consteval std::array<SurfacePreference, sizeof...(I)> preferences(Api (*surface)(Protocol), std::index_sequence<I...>) {
  return {SurfacePreference{surface(kProtocols[I]), kProtocols[I]}...};
}
}  // namespace detail

// The surfaces of a whole-reply request, most preferred first: each protocol's whole surface, in
// the order of the protocol rows.
inline constexpr std::array<SurfacePreference, kProtocolCount> kWholeReplySurfaces =
    detail::preferences(&whole_surface, std::make_index_sequence<kProtocolCount>());
// The surfaces of a streamed request, most preferred first: each protocol's stream surface.
inline constexpr std::array<SurfacePreference, kProtocolCount> kStreamSurfaces =
    detail::preferences(&stream_surface, std::make_index_sequence<kProtocolCount>());

// What a lookup reads of a client. The client outlives every lookup and every candidate made
// through it, and nothing it answers changes after the client is built.
class LookupClient {
 public:
  virtual ~LookupClient() = default;
  virtual const Registry& registry() const = 0;
  // True when the client configuration has a `providers` member, even an empty one: then only
  // the providers it names are routable.
  virtual bool declares_providers() const = 0;
  virtual bool is_declared(std::string_view provider) const = 0;
  // The credential the client resolved for `provider`, or null when it has none.
  virtual const credentials::Credential* credential(std::string_view provider) const = 0;
};

// One routable target of a request. The pointers lead into the client, which every request
// holds, so a candidate never outlives them.
struct Candidate {
  std::string key;  // the requested model key
  const ProviderSpec* provider = nullptr;
  const ModelSpec* model = nullptr;
  const credentials::Credential* credential = nullptr;  // null: the provider is sent no credential
  Protocol protocol;
};

// Looks `key` up by exact text, then checks in order: the provider is declared (when the client
// declares any), the model serves a surface of `preference` (the first listed that it serves
// decides the protocol), and the provider has a credential or is marked `auth: none`. Fails with
// UnknownModel, ProviderNotDeclared, InvalidInput or MissingApiKey. Reads only.
Result<Candidate> lookup_candidate(std::string_view key, const LookupClient& client,
                                   std::span<const SurfacePreference> preference);

}  // namespace sorvane::registry
