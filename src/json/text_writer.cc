/*
 * Indexes the keys of large objects and rewrites objects that repeat a key. Up to kLinearMax keys
 * are searched in order; beyond that, `key` has a hash table of key positions built, with linear
 * probing. `close_object` calls `merge` while the object's keys are still in `keys_`, which it
 * needs.
 */
#include "json/text_writer.h"

#include <string>
#include <utility>

#include "base/defect.h"
#include "json/scan.h"

namespace sorvane::json {

void TextWriter::index_insert(Frame& f, std::size_t pos) {
  // The table stays at most half full, so every probe ends at a free slot. The new key is already
  // in `keys_`, so a rebuild includes it.
  if ((pos + 1) * 2 > f.slots.size()) {
    build_index(f);
    return;
  }
  const std::size_t mask = f.slots.size() - 1;
  std::size_t s = keys_[f.first + pos].hash & mask;
  while (f.slots[s] != 0) s = (s + 1) & mask;
  f.slots[s] = static_cast<std::uint32_t>(pos + 1);
}

void TextWriter::build_index(Frame& f) {
  const std::size_t n = keys_.size() - f.first;
  // A power of two, as the mask requires: 17 keys give 128 slots, and the 65th key rebuilds with
  // 512.
  std::size_t cap = 64;
  while (cap < n * 4) cap <<= 1;
  f.slots.assign(cap, 0);
  f.indexed = true;
  const std::size_t mask = cap - 1;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t s = keys_[f.first + i].hash & mask;
    while (f.slots[s] != 0) s = (s + 1) & mask;
    f.slots[s] = static_cast<std::uint32_t>(i + 1);
  }
}

void TextWriter::merge(const Frame& f) {
  const std::size_t n = keys_.size() - f.first;
  std::vector<std::pair<std::size_t, std::size_t>> last(n);  // each key's last value: start, size
  const char* base = out.data();
  const char* end = base + out.size();
  const char* p = base + f.start;
  while (p != end) {
    if (*p == ',') ++p;
    const char* key_end = scan::past_compact_string(p + 1, end);
    Key k{static_cast<std::size_t>(p - base), static_cast<std::uint32_t>(key_end - p), 0};
    k.hash = hash(k.at, k.size);
    long i = position(f, k);
    SORVANE_ASSERT(i >= 0, "every key of a merged object was recorded");
    const char* value = key_end + 1;
    const char* value_end = scan::past_compact_value(value, end);
    // A later occurrence overwrites an earlier one: members a:1, b:2, a:3 come out as a:3, b:2.
    last[static_cast<std::size_t>(i)] = {static_cast<std::size_t>(value - base), static_cast<std::size_t>(value_end - value)};
    p = value_end;
  }
  std::string merged;
  merged.reserve(static_cast<std::size_t>(end - (base + f.start)));
  for (std::size_t i = 0; i < n; ++i) {
    const Key& k = keys_[f.first + i];
    if (i) merged.push_back(',');
    merged.append(base + k.at, k.size);
    merged.push_back(':');
    merged.append(base + last[i].first, last[i].second);
  }
  // Keys of enclosing objects start before `f.start`, so their offsets stay valid.
  out.resize(f.start);
  out.append(merged.data(), merged.size());
}

}  // namespace sorvane::json
