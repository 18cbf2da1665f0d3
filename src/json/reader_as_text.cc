// Reading a value as its compact text (`Containers::AsText`): the text is written while the value
// is read, in the layout `append_value` writes, with the keys of every open object kept so that a
// key given twice is found.
#include <cstring>
#include <vector>

#include "base/defect.h"
#include "json/reader.h"
#include "json/scan.h"
#include "json/text.h"

namespace sorvane::json {

class TextWriter {
 public:
  // Starts a value. `merge`: an object that gives a key twice keeps it once, at its first place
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

  // Right after an object's opening brace was written.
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
    if (find(f, k)) {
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
  // Before an object's closing brace is written.
  void close_object() {
    Frame& f = frames_[--depth_];
    if (merge_ && f.repeated) merge(f);
    keys_.resize(f.first);
  }

 private:
  static constexpr std::size_t kLinearMax = 16;
  struct Key {
    std::size_t at;  // the key's opening quote in `out`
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
  bool find(const Frame& f, const Key& k) const { return position(f, k) >= 0; }
  void index_insert(Frame& f, std::size_t pos) {
    if ((pos + 1) * 2 > f.slots.size()) {
      build_index(f);
      return;
    }
    const std::size_t mask = f.slots.size() - 1;
    std::size_t s = keys_[f.first + pos].hash & mask;
    while (f.slots[s] != 0) s = (s + 1) & mask;
    f.slots[s] = static_cast<std::uint32_t>(pos + 1);
  }
  void build_index(Frame& f) {
    const std::size_t n = keys_.size() - f.first;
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
  // Rewrites the members of the object that starts at f.start (up to the end of `out`) with each
  // key once: at its first place, with its last value. The members are the writer's own text.
  void merge(const Frame& f) {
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
    out.resize(f.start);
    out.append(merged.data(), merged.size());
  }
  bool merge_ = true;
  std::size_t depth_ = 0;
  std::vector<Frame> frames_;
  std::vector<Key> keys_;
};

void Reader::free_writer() noexcept { delete writer_; }

bool Reader::read_text(Value& out, bool keep_repeats) {
  if (writer_ == nullptr) writer_ = new TextWriter();
  TextWriter& w = *writer_;
  w.start(!keep_repeats);
  if (!write_any(w)) return false;
  TextBlock* block = w.out.release(keep_repeats && w.repeats);
  out = Value::from_text_ref(TextRef{block, block->bytes(), block->size});
  return true;
}

// What read_any does, step for step (the same failures at the same places), writing the value's
// text instead of building it.
bool Reader::write_any(TextWriter& w) {
  int c = peek_ws();
  if (c < 0) return fail_ahead(kEofValue);
  TextBuffer& out = w.out;
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      out.append("null", 4);
      return true;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      out.append("true", 4);
      return true;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      out.append("false", 5);
      return true;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      bool positive = c != '-';
      if (!positive) eat();
      Number n;
      if (!parse_number(positive, n)) return false;
      switch (n.kind) {
        case NumberKind::U64: append_u64(out, n.u); break;
        case NumberKind::I64: append_i64(out, n.i); break;
        case NumberKind::F64: append_double(out, n.d); break;
      }
      return true;
    }
    case '"': {
      eat();
      std::string_view s;
      if (!parse_string(s)) return false;
      if (decoded_) {
        append_string(out, s);
      } else {
        // Without an escape the string holds nothing the writer escapes: its bytes as they are.
        out.reserve(out.size() + s.size() + 2);
        out.push_back('"');
        out.append(s.data(), s.size());
        out.push_back('"');
      }
      return true;
    }
    case '[': {
      if (!enter()) return false;
      eat();
      out.push_back('[');
      bool first = true, ok = true, first_written = true;
      for (;;) {
        int k = next_element(first);
        if (k <= 0) {
          ok = k == 0;
          break;
        }
        if (!first_written) out.push_back(',');
        first_written = false;
        if (!write_any(w)) {
          ok = false;
          break;
        }
      }
      leave();
      if (!finish_array(ok)) return false;
      out.push_back(']');
      return true;
    }
    case '{': {
      if (!enter()) return false;
      eat();
      out.push_back('{');
      w.open_object();
      bool first = true, ok = true, first_written = true;
      for (;;) {
        std::string_view key;
        int k = next_key(first, key);
        if (k <= 0) {
          ok = k == 0;
          break;
        }
        if (!object_colon()) {
          ok = false;
          break;
        }
        if (!first_written) out.push_back(',');
        first_written = false;
        const std::size_t at = out.size();
        append_string(out, key);
        w.key(at);
        out.push_back(':');
        if (!write_any(w)) {
          ok = false;
          break;
        }
      }
      leave();
      if (!finish_object(ok)) return false;
      w.close_object();
      out.push_back('}');
      return true;
    }
    default: return fail_ahead(kExpectedValue);
  }
}

}  // namespace sorvane::json
