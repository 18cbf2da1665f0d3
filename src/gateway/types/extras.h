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

// The namespaces of the two protocols: their pass-through fields are filed under these names.
inline constexpr std::string_view kOpenAiCompatNamespace = "openai_compat";
inline constexpr std::string_view kAnthropicNamespace = "anthropic";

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

// One namespace "openai_compat" holding `leftovers`, or no namespace when it is empty.
Extras file_openai_compat_extras(json::Object leftovers);

// The "openai_compat" namespace's keys, then the provider namespace's keys merged over them (a
// key already there keeps its place and takes the provider's value; new keys are appended). A
// namespace named "anthropic" is never merged, and a namespace that is not an object adds
// nothing. The result is fresh: readers take keys out of it by swap-removal (`json::Object::take`).
json::Object collect_openai_compat_extras(const Extras& extras, std::string_view provider);
// The same, taking the keys and values over from `extras` instead of copying them.
json::Object collect_openai_compat_extras(Extras&& extras, std::string_view provider);

}  // namespace sorvane::gateway
