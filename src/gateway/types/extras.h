// Pass-through extras: wire fields that the neutral model has no field for, kept per namespace
// (a protocol name, or a provider name) beside the neutral value they belong to.
//
// Namespaces are kept sorted by name (byte order), each at most once; a namespace never holds an
// empty object. Inside a namespace the keys keep their insertion order.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.h"
#include "registry/protocol.h"

namespace sorvane::gateway {

using registry::Protocol;

// The namespace of `protocol`: each protocol files its pass-through fields under its own name.
constexpr std::string_view extras_namespace(Protocol protocol) { return protocol.name(); }

class Extras {
 public:
  struct Entry {
    std::string name;
    json::Value value;  // normally an object of wire keys
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  Extras() = default;

  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }
  const Entry* begin() const noexcept { return entries_.data(); }
  const Entry* end() const noexcept { return entries_.data() + entries_.size(); }

  // The namespace's value, or null when there is no such namespace.
  const json::Value* find(std::string_view name) const noexcept;
  // The namespace's object, or null when it is absent or not an object.
  const json::Object* find_object(std::string_view name) const noexcept;
  json::Object* find_object(std::string_view name) noexcept;

  // Files `object` under `name`, replacing what the namespace held; an empty object adds
  // nothing (and leaves an existing namespace as it was).
  void file(std::string name, json::Object object);
  // Sets the namespace to any value (kept sorted; replaces).
  void set(std::string name, json::Value value);

  friend bool operator==(const Extras&, const Extras&) = default;

 private:
  std::vector<Entry> entries_;
};

// One namespace, the protocol's, holding `leftovers`, or no namespace when it is empty.
Extras file_extras(Protocol protocol, json::Object leftovers);

// The two namespaces whose keys a renderer for `protocol` reads for a request of `provider`: the
// protocol's own, and the provider's to be merged over it. Each is null when absent or not an
// object; the provider's is null too when the provider is named like a protocol (another
// protocol's fields are never read, the protocol's own are read once).
struct MergedNamespaces {
  const json::Object* base;
  const json::Object* own;
};
inline MergedNamespaces merged_namespaces(const Extras& extras, Protocol protocol, std::string_view provider) {
  MergedNamespaces out{extras.find_object(extras_namespace(protocol)), extras.find_object(provider)};
  if (out.own) {
    // Looked at only when the provider has a namespace at all (rare).
    for (Protocol named : registry::kProtocols)
      if (provider == extras_namespace(named)) out.own = nullptr;
  }
  return out;
}

// The protocol namespace's keys, then the provider namespace's keys merged over them (a key
// already there keeps its place and takes the provider's value; new keys are appended), as
// `merged_namespaces` chooses them. The result is fresh: readers take keys out of it by
// swap-removal (`json::Object::take`).
json::Object collect_extras(const Extras& extras, Protocol protocol, std::string_view provider);
// The same, taking the keys and values over from `extras` instead of copying them.
json::Object collect_extras(Extras&& extras, Protocol protocol, std::string_view provider);

}  // namespace sorvane::gateway
