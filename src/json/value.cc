/*
 * Implements an object as a vector of entries in stored order plus, once it grows, a hash table
 * that maps keys to positions in that vector, and a value as a tagged union that may own a string,
 * array, object or counted text block. Appending, removing and clearing entries must keep the
 * table in step with the vector, because lookups go through the table whenever it exists. Copying,
 * comparing and writing a value recurse through its nested values, with held text shared by
 * reference count when copied and appended verbatim when written.
 */
#include "json/value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#include "base/defect.h"
#include "json/error.h"
#include "json/scan.h"
#include "json/text.h"

namespace sorvane::json {

// A line of 0 means the error has no position, so the message is returned alone.
std::string Error::to_string() const {
  if (line == 0) return message;
  std::string s = message;
  s += " at line ";
  s += std::to_string(line);
  s += " column ";
  s += std::to_string(column);
  return s;
}

// ---------------------------------------------------------------------------------------------
// Object index: objects up to kLinearMax entries are searched linearly; larger ones keep an
// open-addressing table of entry positions (linear probing, backward-shift deletion).

namespace {

// The table is first built when an append brings the object to 17 entries. Removing entries does
// not drop it again; clear() does.
constexpr std::size_t kLinearMax = 16;

inline std::uint32_t hash_key(std::string_view k) noexcept {
  // FNV-1a over the key bytes, folded to 32 bits; keys are short.
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : k) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // Slots are chosen by the low bits alone, so the high half is mixed into them before the cut to
  // 32 bits.
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

inline bool same_key(const std::string& a, std::string_view b) noexcept {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), b.size()) == 0;
}

}  // namespace

// Slots hold positions rather than pointers, so the table survives reallocation of the entry
// vector and can be copied along with it. Probing stops at an empty slot, which means the table
// must never fill up; index_insert keeps it at most half full.
struct Object::Index {
  struct Slot {
    std::uint32_t hash;
    std::uint32_t pos1;  // position + 1; 0 = empty
  };
  std::vector<Slot> slots;
  std::uint32_t mask = 0;
  std::size_t count = 0;

  // The capacity must be a power of two, since capacity - 1 serves as the bit mask that wraps a
  // probe round to slot 0.
  void reset(std::size_t capacity) {
    slots.assign(capacity, Slot{0, 0});
    mask = static_cast<std::uint32_t>(capacity - 1);
    count = 0;
  }
  // Checks neither for an equal key nor for room: the caller must have ruled out both a duplicate
  // and a full table.
  void insert_raw(std::uint32_t h, std::size_t pos) {
    std::uint32_t i = h & mask;
    while (slots[i].pos1 != 0) i = (i + 1) & mask;
    slots[i] = Slot{h, static_cast<std::uint32_t>(pos + 1)};
    ++count;
  }
  // Slot index holding `key`, or -1.
  long find(std::string_view key, std::uint32_t h, const std::vector<Member>& entries) const {
    std::uint32_t i = h & mask;
    while (slots[i].pos1 != 0) {
      // Comparing the stored hashes first avoids touching the entry's key for most mismatches;
      // equal hashes still need the byte comparison.
      if (slots[i].hash == h && same_key(entries[slots[i].pos1 - 1].key, key)) return i;
      i = (i + 1) & mask;
    }
    return -1;
  }
  void erase_slot(std::uint32_t i) {
    // Backward-shift deletion keeps every probe chain unbroken.
    std::uint32_t j = i;
    // For example, slots 5, 6 and 7 hold homes 5, 5 and 7, and slot 5 is erased. Slot 6 has its
    // home outside (5, 6], so it moves to 5 and the hole becomes 6. Slot 7 is at its home, inside
    // (6, 7], and stays. Slot 8 is empty, so the walk ends and slot 6 is cleared.
    for (;;) {
      j = (j + 1) & mask;
      if (slots[j].pos1 == 0) break;
      std::uint32_t home = slots[j].hash & mask;
      // Move slot j into the hole i unless its home lies cyclically in (i, j].
      bool in_range = (i <= j) ? (home > i && home <= j) : (home > i || home <= j);
      if (!in_range) {
        slots[i] = slots[j];
        i = j;
      }
    }
    slots[i] = Slot{0, 0};
    --count;
  }
};

namespace {

// Gives the smallest power of two, at least 32, that leaves the table no more than half full: 17
// entries need 34 slots, so the result is 64.
std::size_t capacity_for(std::size_t n) {
  std::size_t c = 32;
  while (c < n * 2) c <<= 1;
  return c;
}

}  // namespace

Object::Object(std::initializer_list<Member> members) {
  entries_.reserve(members.size());
  for (const Member& m : members) put(m.key, m.value);
}

void Object::IndexDeleter::operator()(Index* index) const noexcept { delete index; }

Object::Object(const Object& other) : entries_(other.entries_), repeated_(other.repeated_) {
  if (other.index_) index_.reset(new Index(*other.index_));
}

Object& Object::operator=(const Object& other) {
  if (this != &other) {
    // The copy is complete before the old entries are dropped, so a failed copy leaves this object
    // unchanged and `other` may even sit inside one of its values.
    Object copy(other);
    *this = std::move(copy);
  }
  return *this;
}

std::optional<std::size_t> Object::index_of(std::string_view key) const noexcept {
  if (!index_) {
    for (std::size_t i = 0, n = entries_.size(); i < n; ++i)
      if (same_key(entries_[i].key, key)) return i;
    return std::nullopt;
  }
  long s = index_->find(key, hash_key(key), entries_);
  if (s < 0) return std::nullopt;
  return index_->slots[s].pos1 - 1;
}

// Called after the entry at `pos` has been appended. The first build covers the whole vector, so
// it takes in that entry without using `pos`.
void Object::index_insert(std::size_t pos) {
  if (!index_) {
    if (entries_.size() <= kLinearMax) return;
    index_.reset(new Index());
    index_->reset(capacity_for(entries_.size()));
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      std::uint32_t h = hash_key(entries_[i].key);
      if (repeated_ && index_->find(entries_[i].key, h, entries_) >= 0) continue;  // keep the first
      index_->insert_raw(h, i);
    }
    return;
  }
  // Doubles the table before an insert would take it past half full: with 64 slots, the 33rd key
  // gives 66 > 64 and the table grows to 128. The stored hashes are reused, so no key is hashed
  // again.
  if ((index_->count + 1) * 2 > index_->slots.size()) {
    std::vector<Index::Slot> old = std::move(index_->slots);
    index_->reset(old.size() * 2);
    for (const auto& s : old)
      if (s.pos1 != 0) index_->insert_raw(s.hash, s.pos1 - 1);
  }
  index_->insert_raw(hash_key(entries_[pos].key), pos);
}

// The returned reference points into the entry vector, so a later append or removal can invalidate
// it.
Value& Object::put(std::string key, Value value) {
  if (auto i = index_of(key)) {
    entries_[*i].value = std::move(value);
    return entries_[*i].value;
  }
  entries_.push_back(Member{std::move(key), std::move(value)});
  index_insert(entries_.size() - 1);
  return entries_.back().value;
}

Value& Object::append_new(std::string key, Value value) {
  entries_.push_back(Member{std::move(key), std::move(value)});
  index_insert(entries_.size() - 1);
  return entries_.back().value;
}

Value& Object::push_repeatable(std::string key, Value value) {
  // Looked up before the append; afterwards the key would find its own new entry, and its text
  // would already have been moved away.
  bool repeat = index_of(key).has_value();
  entries_.push_back(Member{std::move(key), std::move(value)});
  if (repeat) {
    repeated_ = true;
    // An existing index keeps pointing at the first occurrence; a table built later skips repeats.
    if (!index_) index_insert(entries_.size() - 1);
  } else {
    index_insert(entries_.size() - 1);
  }
  return entries_.back().value;
}

std::optional<Member> Object::take_entry(std::string_view key) {
  std::size_t pos;
  if (!index_) {
    auto i = index_of(key);
    if (!i) return std::nullopt;
    pos = *i;
  } else {
    long s = index_->find(key, hash_key(key), entries_);
    if (s < 0) return std::nullopt;
    pos = index_->slots[s].pos1 - 1;
    // The slot goes while the entries are still in place. Once the hole is closed, the search
    // below for the moved entry's slot can rely on unbroken probe chains.
    index_->erase_slot(static_cast<std::uint32_t>(s));
  }
  Member out = std::move(entries_[pos]);
  std::size_t last = entries_.size() - 1;
  if (pos != last) {
    // With a, b, c, d stored, taking b leaves a, d, c, and d's slot must change from position 3 to
    // position 1.
    entries_[pos] = std::move(entries_[last]);
    if (index_) {
      // The moved entry's slot still records its old position: find it by that position.
      std::uint32_t h = hash_key(entries_[pos].key);
      std::uint32_t i = h & index_->mask;
      while (index_->slots[i].pos1 != 0) {
        // Positions are unique among the slots, so this match needs no key comparison even when
        // hashes collide.
        if (index_->slots[i].pos1 == last + 1) {
          index_->slots[i].pos1 = static_cast<std::uint32_t>(pos + 1);
          break;
        }
        i = (i + 1) & index_->mask;
      }
    }
  }
  entries_.pop_back();
  return out;
}

std::optional<Value> Object::take(std::string_view key) {
  auto e = take_entry(key);
  if (!e) return std::nullopt;
  return std::move(e->value);
}

void Object::reserve(std::size_t n) { entries_.reserve(n); }

void Object::clear() noexcept {
  entries_.clear();
  // Dropping the table returns the emptied object to linear search until it outgrows the limit
  // again.
  index_.reset();
  repeated_ = false;
}

// ---------------------------------------------------------------------------------------------
// Value

Value::Value(double d) noexcept : nk_(NumberKind::F64) {
  if (std::isfinite(d)) {
    type_ = Type::Number;
    d_ = d;
  } else {
    type_ = Type::Null;
    u_ = 0;
  }
}

// Ends the lifetime of the active union member but leaves type_ as it was, so a caller that goes
// on using the value must set a new type.
void Value::destroy_heap() noexcept {
  switch (type_) {
    case Type::String: s_.~basic_string(); break;
    case Type::Array: a_.~vector(); break;
    case Type::Object: o_.~Object(); break;
    case Type::Text:
      // fetch_sub returns the count before the decrement, so 1 marks the last holder, which frees
      // the block. The acquire-release order makes other holders' earlier use of the block happen
      // before that.
      if (t_.block->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) free_text_block(t_.block);
      break;
    default: break;
  }
}

// Builds into raw union storage, so this value must not own anything on entry. type_ is set last:
// if an allocation throws, the value does not claim a member that was never built.
void Value::copy_from(const Value& o) {
  nk_ = o.nk_;
  switch (o.type_) {
    case Type::String: new (&s_) std::string(o.s_); break;
    case Type::Array: new (&a_) Array(o.a_); break;
    case Type::Object: new (&o_) Object(o.o_); break;
    case Type::Text:
      // Relaxed order is enough, because `o` already holds a reference and the count cannot reach
      // zero meanwhile.
      o.t_.block->refs.fetch_add(1, std::memory_order_relaxed);
      new (&t_) TextRef(o.t_);
      break;
    default: u_ = o.u_; break;
  }
  type_ = o.type_;
}

Value::Value(const Value& other) : type_(Type::Null) { copy_from(other); }

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // Copying first matters when `other` is a descendant of this value: destroy() would otherwise
    // free the source before it was read.
    Value copy(other);
    destroy();
    move_from(std::move(copy));
  }
  return *this;
}

// Judges by the stored kind, not the numeric value: a double gives none even when it is whole, as
// does an unsigned number above INT64_MAX.
std::optional<std::int64_t> Value::get_i64() const noexcept {
  if (type_ != Type::Number) return std::nullopt;
  if (nk_ == NumberKind::I64) return i_;
  if (nk_ == NumberKind::U64 && u_ <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(u_);
  return std::nullopt;
}

// Integers of magnitude beyond 2^53 may be rounded to the nearest double.
std::optional<double> Value::get_f64() const noexcept {
  if (type_ != Type::Number) return std::nullopt;
  switch (nk_) {
    case NumberKind::U64: return static_cast<double>(u_);
    case NumberKind::I64: return static_cast<double>(i_);
    default: return d_;
  }
}

bool operator==(const Value& a, const Value& b) noexcept {
  if (a.type_ == Type::Text || b.type_ == Type::Text) {
    // Equal texts settle the matter cheaply, but different texts do not prove inequality:
    // {"a":1,"b":2} and {"b":2,"a":1} are equal as maps, so the trees must then be compared.
    if (a.type_ == Type::Text && b.type_ == Type::Text && a.text() == b.text()) return true;
    return unpacked(a) == unpacked(b);
  }
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case Type::Null: return true;
    case Type::Bool: return a.b_ == b.b_;
    case Type::Number:
      // Kinds must match, so the integer 1 and the double 1.0 are unequal.
      if (a.nk_ != b.nk_) return false;
      if (a.nk_ == NumberKind::F64) return a.d_ == b.d_;
      return a.u_ == b.u_;
    case Type::String: return a.s_ == b.s_;
    case Type::Array: return a.a_ == b.a_;
    case Type::Object: {
      // With each key held once, equal sizes and a match for every member of `a` leave no room for
      // an extra key in `b`.
      if (a.o_.size() != b.o_.size()) return false;
      for (const Member& m : a.o_) {
        const Value* v = b.o_.find(m.key);
        if (!v || !(m.value == *v)) return false;
      }
      return true;
    }
    case Type::Text: break;  // unpacked above
  }
  return false;
}

// ---------------------------------------------------------------------------------------------

void append_value(std::string& out, const Value& v) {
  switch (v.type()) {
    case Type::Null: out.append("null", 4); return;
    case Type::Bool:
      if (v.as_bool())
        out.append("true", 4);
      else
        out.append("false", 5);
      return;
    case Type::Number:
      switch (v.number_kind()) {
        case NumberKind::U64: append_u64(out, v.u64()); return;
        case NumberKind::I64: append_i64(out, v.i64()); return;
        case NumberKind::F64: append_double(out, v.f64()); return;
      }
      return;
    case Type::String: append_string(out, v.as_string()); return;
    case Type::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_value(out, e);
      }
      out.push_back(']');
      return;
    }
    case Type::Object: {
      out.push_back('{');
      bool first = true;
      append_members(out, first, v.as_object());
      out.push_back('}');
      return;
    }
    case Type::Text: append_held_text(out, v.text()); return;
  }
}

void append_held_text(std::string& out, std::string_view text) {
  // A long text is given its room at once, with some to spare for what follows it, so that the
  // text it is written into grows by one copy of what came before, not by doubling.
  if (text.size() >= (64u << 10) && out.capacity() - out.size() < text.size()) {
    // With 1000 bytes written and a 65536-byte text, want is 66536 and the request is 66536 + 4158
    // + 4096 = 74790 bytes.
    std::size_t want = out.size() + text.size();
    out.reserve(want + want / 16 + 4096);
  }
  out.append(text);
}

// Writes no braces, and `first` belongs to the caller, so several calls can contribute to one
// object with correct commas. An empty object leaves `first` untouched.
void append_members(std::string& out, bool& first, const Object& o) {
  for (const Member& m : o) {
    if (!first) out.push_back(',');
    first = false;
    append_string(out, m.key);
    out.push_back(':');
    append_value(out, m.value);
  }
}

std::string to_text(const Value& v) {
  std::string out;
  out.reserve(128);
  append_value(out, v);
  return out;
}

}  // namespace sorvane::json
