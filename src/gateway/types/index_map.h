// A compact map from the indexes an upstream gives (choice, block and tool-call indexes, or a
// pair of them) to small numbers, for what a stream remembers about them until it ends.
//
// A stream has no overall byte limit, so what it keeps per index must be small: one slot is the
// key and a 32-bit value, in one open-addressing table (linear probing) that is at most three
// quarters full, about 10 to 20 bytes an index for 32-bit keys, where a node-based set or map
// takes some 50. Nothing is ever removed; a value can be changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace sorvane::gateway {

template <class Key>
class IndexMap {
 public:
  // The largest value a map holds (one more marks a free slot).
  static constexpr std::uint32_t kMaxValue = std::numeric_limits<std::uint32_t>::max() - 1;

  std::size_t size() const noexcept { return size_; }

  // The value of `key`, or null when the map does not hold it.
  const std::uint32_t* find(Key key) const noexcept {
    if (slots_.empty()) return nullptr;
    const Slot& s = slots_[position(key)];
    return s.value == kFree ? nullptr : &s.value;
  }

  // The value of `key`, which is inserted with `value` (at most kMaxValue) when the map does not
  // hold it yet; `inserted` says which.
  std::uint32_t& insert(Key key, std::uint32_t value, bool& inserted) {
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    Slot& s = slots_[position(key)];
    inserted = s.value == kFree;
    if (inserted) {
      s.key = key;
      s.value = value;
      ++size_;
    }
    return s.value;
  }

 private:
  static constexpr std::uint32_t kFree = std::numeric_limits<std::uint32_t>::max();
  struct Slot {
    Key key;
    std::uint32_t value = kFree;
  };

  // The slot holding `key`, or the free slot where it belongs. The table is never full.
  std::size_t position(Key key) const noexcept {
    const std::size_t mask = slots_.size() - 1;
    // Fibonacci hashing: the high bits of the product spread consecutive indexes well.
    std::size_t i = static_cast<std::size_t>((static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
    while (slots_[i].value != kFree && slots_[i].key != key) i = (i + 1) & mask;
    return i;
  }

  void grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.resize(old.empty() ? 8 : old.size() * 2);
    for (const Slot& s : old)
      if (s.value != kFree) slots_[position(s.key)] = s;
  }

  std::vector<Slot> slots_;  // a power of two in size, or empty
  std::size_t size_ = 0;
};

}  // namespace sorvane::gateway
