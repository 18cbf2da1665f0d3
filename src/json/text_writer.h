// The writer of held texts: the compact text of values read as text (`Containers::AsText`), in the
// layout `append_value` writes, with the keys of every open object kept so that a key given twice
// is found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "json/text_block.h"

namespace sorvane::json {

class TextWriter {
 public:
  // Starts a text. `merge`: an object that gives a key twice keeps it once, at its first place
  // with its last value (else every occurrence is kept, as in the buffered form).
  void start(bool merge) {
    out.resize(0);
    merge_ = merge;
    repeats = false;
    depth_ = 0;
    keys_.clear();
  }

  TextBuffer out;
  bool repeats = false;  // some object gave a key more than once

  // Right after an object's opening brace was written (or where the members of a text of members
  // alone start).
  void open_object() {
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame& f = frames_[depth_++];
    f.start = out.size();
    f.first = keys_.size();
    f.repeated = false;
    f.indexed = false;
  }
  // Right after a key was written (with its quotes, which start at `at`); before its value.
  void key(std::size_t at) {
    Frame& f = frames_[depth_ - 1];
    Key k{at, static_cast<std::uint32_t>(out.size() - at), hash(at, out.size() - at)};
    if (position(f, k) >= 0) {
      f.repeated = true;
      repeats = true;
      return;
    }
    keys_.push_back(k);
    if (f.indexed) {
      index_insert(f, keys_.size() - 1 - f.first);
    } else if (keys_.size() - f.first > kLinearMax) {
      build_index(f);
    }
  }
  // Before an object's closing brace is written (or at the end of a text of members alone).
  void close_object() {
    Frame& f = frames_[--depth_];
    if (merge_ && f.repeated) merge(f);
    keys_.resize(f.first);
  }

 private:
  static constexpr std::size_t kLinearMax = 16;
  struct Key {
    std::size_t at;      // the key's opening quote in `out`
    std::uint32_t size;  // quotes included
    std::uint32_t hash;
  };
  struct Frame {
    std::size_t start;  // just past the opening brace
    std::size_t first;  // the object's first entry in keys_
    bool repeated;
    bool indexed;
    std::vector<std::uint32_t> slots;  // positions + 1 among the object's keys; 0 = free
  };

  std::uint32_t hash(std::size_t at, std::size_t n) const {
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a
    const char* p = out.data() + at;
    for (std::size_t i = 0; i < n; ++i) {
      h ^= static_cast<unsigned char>(p[i]);
      h *= 1099511628211ull;
    }
    return static_cast<std::uint32_t>(h ^ (h >> 32));
  }
  bool same(const Key& a, const Key& b) const {
    return a.hash == b.hash && a.size == b.size && std::memcmp(out.data() + a.at, out.data() + b.at, a.size) == 0;
  }
  // The position among the frame's keys of a key equal to `k`, or -1.
  long position(const Frame& f, const Key& k) const {
    const std::size_t n = keys_.size() - f.first;
    if (!f.indexed) {
      for (std::size_t i = 0; i < n; ++i)
        if (same(keys_[f.first + i], k)) return static_cast<long>(i);
      return -1;
    }
    const std::size_t mask = f.slots.size() - 1;
    for (std::size_t s = k.hash & mask; f.slots[s] != 0; s = (s + 1) & mask)
      if (same(keys_[f.first + f.slots[s] - 1], k)) return f.slots[s] - 1;
    return -1;
  }
  void index_insert(Frame& f, std::size_t pos);
  void build_index(Frame& f);
  // Rewrites the members of the object that starts at f.start (up to the end of `out`) with each
  // key once: at its first place, with its last value. The members are the writer's own text.
  void merge(const Frame& f);

  bool merge_ = true;
  std::size_t depth_ = 0;
  std::vector<Frame> frames_;
  std::vector<Key> keys_;
};

}  // namespace sorvane::json
