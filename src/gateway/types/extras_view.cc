/*
 * Builds a list of pointers to the merged extras' members, so that values are copied only when
 * leftovers are collected. The pointers lead into the caller's `Extras`, which must outlive the
 * view, or into `owned_` and `added_`.
 */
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
  if (only->size() > kInPlace) heap_.reserve(only->size());
  for (const json::Member& m : *only) push_back(&m);
}

void MergedExtras::push_back(const json::Member* m) {
  if (!spilled_ && size_ < kInPlace) {
    in_place_[size_++] = m;
    return;
  }
  if (!spilled_) {
    // The ninth entry brings the first eight along, because `entries()` reads a single array; from
    // then on `heap_` stays in use even if takes shrink the list.
    heap_.assign(in_place_.begin(), in_place_.begin() + size_);
    spilled_ = true;
  }
  heap_.push_back(m);
  ++size_;
}

void MergedExtras::append(std::string key, json::Value value) {
  // List nodes never move, so pointers to members added earlier stay valid.
  added_.push_front(json::Member{std::move(key), std::move(value)});
  push_back(&added_.front());
}

json::Object MergedExtras::leftovers() const {
  json::Object o;
  o.reserve(size_);
  for (const json::Member* m : entries()) o.put(m->key, m->value);
  return o;
}

bool merged_extras_hold(const Extras& extras, Protocol protocol, std::string_view provider, std::string_view key) {
  const auto [base, own] = merged_namespaces(extras, protocol, provider);
  return (base && base->contains(key)) || (own && own->contains(key));
}

}  // namespace sorvane::gateway
