// The merged pass-through extras of one request or message as a renderer reads them: the keys that
// `collect_extras` (gateway/types/extras.h) would merge, held as references into the (read-only)
// neutral request. Taking a key out is the same swap-removal as on the merged object, and only the
// keys left at the end are copied, so a value the renderer reads (a tool list, a message's content)
// is copied once, into its wire type. Every protocol's renderer reads its extras through it.
#pragma once

#include <cstddef>
#include <forward_list>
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
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i]->key != key) continue;
      const json::Value* v = &entries_[i]->value;
      entries_[i] = entries_.back();
      entries_.pop_back();
      return v;
    }
    return nullptr;
  }

  bool contains(std::string_view key) const {
    for (const json::Member* m : entries_)
      if (m->key == key) return true;
    return false;
  }

  // Appends a key the renderer adds itself, as putting a key the merged object does not hold would.
  void append(std::string key, json::Value value);

  // What is left, in its order after the takes.
  json::Object leftovers() const;

 private:
  json::Object owned_;
  std::forward_list<json::Member> added_;
  std::vector<const json::Member*> entries_;
};

// Whether the merged extras of `extras` would hold `key`, without merging them.
bool merged_extras_hold(const Extras& extras, Protocol protocol, std::string_view provider, std::string_view key);

}  // namespace sorvane::gateway
