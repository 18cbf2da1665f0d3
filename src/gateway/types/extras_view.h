// The merged pass-through extras of one request or message as a renderer reads them: the keys that
// `collect_extras` (gateway/types/extras.h) would merge, held as references into the (read-only)
// neutral request. Taking a key out is the same swap-removal as on the merged object, and only the
// keys left at the end are copied, so a value the renderer reads (a tool list, a message's content)
// is copied once, into its wire type. Every protocol's renderer reads its extras through it.
#pragma once

#include <array>
#include <cstddef>
#include <forward_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/types/extras.h"
#include "json/value.h"

namespace sorvane::gateway {

class MergedExtras {
 public:
  // The keys of `protocol`'s namespace with `provider`'s merged over them (`merged_namespaces`).
  MergedExtras(const Extras& extras, Protocol protocol, std::string_view provider);
  MergedExtras(const MergedExtras&) = delete;  // entries may point into `owned_` and `added_`
  MergedExtras& operator=(const MergedExtras&) = delete;

  // Takes `key` out (the last entry moves into its place); null when absent.
  const json::Value* take(std::string_view key) {
    std::span<const json::Member*> held = entries();
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (held[i]->key != key) continue;
      const json::Value* v = &held[i]->value;
      held[i] = held.back();
      pop_back();
      return v;
    }
    return nullptr;
  }

  bool contains(std::string_view key) const {
    for (const json::Member* m : entries())
      if (m->key == key) return true;
    return false;
  }

  // Appends a key the renderer adds itself, as putting a key the merged object does not hold would.
  void append(std::string key, json::Value value);

  // What is left, in its order after the takes.
  json::Object leftovers() const;

 private:
  std::span<const json::Member*> entries() { return {spilled_ ? heap_.data() : in_place_.data(), size_}; }
  std::span<const json::Member* const> entries() const {
    return {spilled_ ? heap_.data() : in_place_.data(), size_};
  }
  void push_back(const json::Member* m);
  void pop_back() {
    --size_;
    if (spilled_) heap_.pop_back();
  }

  json::Object owned_;
  std::forward_list<json::Member> added_;
  // The entries left: the first few in place (a message's extras hold a handful of keys), all of
  // them in `heap_` once there are more.
  static constexpr std::size_t kInPlace = 8;
  std::array<const json::Member*, kInPlace> in_place_;
  std::vector<const json::Member*> heap_;
  std::size_t size_ = 0;
  bool spilled_ = false;
};

// Whether the merged extras of `extras` would hold `key`, without merging them.
bool merged_extras_hold(const Extras& extras, Protocol protocol, std::string_view provider, std::string_view key);

}  // namespace sorvane::gateway
