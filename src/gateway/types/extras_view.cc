#include "gateway/types/extras_view.h"

#include <utility>

namespace sorvane::gateway {

MergedExtras::MergedExtras(const Extras& extras, Protocol protocol, std::string_view provider) {
  auto [base, own] = merged_namespaces(extras, protocol, provider);
  if (own && base) {
    // Rare: a provider namespace merged over the protocol's keys. Merge once, then view that.
    owned_ = collect_extras(extras, protocol, provider);
    base = &owned_;
    own = nullptr;
  }
  const json::Object* only = base ? base : own;
  if (!only) return;
  entries_.reserve(only->size());
  for (const json::Member& m : *only) entries_.push_back(&m);
}

void MergedExtras::append(std::string key, json::Value value) {
  added_.push_front(json::Member{std::move(key), std::move(value)});
  entries_.push_back(&added_.front());
}

json::Object MergedExtras::leftovers() const {
  json::Object o;
  o.reserve(entries_.size());
  for (const json::Member* m : entries_) o.put(m->key, m->value);
  return o;
}

bool merged_extras_hold(const Extras& extras, Protocol protocol, std::string_view provider, std::string_view key) {
  const auto [base, own] = merged_namespaces(extras, protocol, provider);
  return (base && base->contains(key)) || (own && own->contains(key));
}

}  // namespace sorvane::gateway
