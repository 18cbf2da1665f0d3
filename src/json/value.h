// The library's dynamic JSON value and its insertion-ordered object.
//
// A number is exactly one of: unsigned 64-bit, negative signed 64-bit, double. An object keeps
// its keys in insertion order and holds each key once: `put` of a key it already holds replaces
// the value in that key's place; `take` removes a key by moving the LAST entry into the freed
// place (swap-remove), so the order of what remains depends on the order of removals.
//
// The reader's buffered form (used to try the forms of an untagged union on one value) is the
// same type, except that its objects may hold a key more than once (`push_repeatable`); such an
// object reports `has_repeated_keys()`. Lookups on it find the first occurrence.
//
// A value may also be held as text (`Type::Text`): an array or object kept as the compact JSON
// text that `append_value` writes for it, shared by every copy and never changed. Replies carry
// the values they do not look into this way (a reader asked for `Containers::AsText` makes
// them), so that what arrives as many small values costs about its own bytes. Such a value is no
// array or object to the accessors: `open` gives its top level as one (its own arrays and objects
// again held as text), `unpacked` the whole tree.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/text_block.h"

namespace sorvane::json {

class Value;
struct Member;

enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object, Text };
enum class NumberKind : std::uint8_t { U64, I64, F64 };

using Array = std::vector<Value>;

class Object {
 public:
  Object() noexcept = default;
  Object(std::initializer_list<Member> members);  // later repeats of a key replace earlier ones
  Object(const Object& other);
  Object(Object&& other) noexcept;
  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept;
  ~Object();

  std::size_t size() const noexcept;
  bool empty() const noexcept;

  // Entries in stored order. Values may be changed through the mutable iterators; keys must not.
  const Member* begin() const noexcept;
  const Member* end() const noexcept;
  Member* begin() noexcept;
  Member* end() noexcept;
  const Member& entry(std::size_t i) const;
  Member& entry(std::size_t i);

  // The position of the entry whose key equals `key` byte for byte, or none.
  std::optional<std::size_t> index_of(std::string_view key) const noexcept;
  const Value* find(std::string_view key) const noexcept;
  Value* find(std::string_view key) noexcept;
  bool contains(std::string_view key) const noexcept { return index_of(key).has_value(); }

  // Appends a new key; a key already held keeps its place (and its stored text) and takes the
  // new value. Returns the stored value.
  Value& put(std::string key, Value value);
  // Appends a key the object does not hold yet, without looking for it: for a caller that knows
  // its keys are new (a struct's distinct member names written into a fresh object).
  Value& append_new(std::string key, Value value);
  // Removes `key` by swap-remove: the last entry moves into its place. None when absent.
  std::optional<Value> take(std::string_view key);
  std::optional<Member> take_entry(std::string_view key);

  void reserve(std::size_t n);
  void clear() noexcept;

  // Buffered form only: appends without looking for an earlier occurrence of the key.
  Value& push_repeatable(std::string key, Value value);
  bool has_repeated_keys() const noexcept { return repeated_; }

 private:
  struct Index;
  // Frees the lookup table; only objects above a few entries have one.
  struct IndexDeleter {
    void operator()(Index* index) const noexcept;
  };
  void index_insert(std::size_t pos);
  std::vector<Member> entries_;
  std::unique_ptr<Index, IndexDeleter> index_;
  bool repeated_ = false;
};

class Value {
 public:
  Value() noexcept : type_(Type::Null), nk_(NumberKind::U64), u_(0) {}
  Value(std::nullptr_t) noexcept : Value() {}
  Value(bool b) noexcept : type_(Type::Bool), nk_(NumberKind::U64), b_(b) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                          !std::is_same_v<I, char>,
                                      int> = 0>
  Value(I v) noexcept : type_(Type::Number) {
    if constexpr (std::is_signed_v<I>) {
      if (v < 0) {
        nk_ = NumberKind::I64;
        i_ = static_cast<std::int64_t>(v);
        return;
      }
    }
    nk_ = NumberKind::U64;
    u_ = static_cast<std::uint64_t>(v);
  }
  // A double that is NaN or infinite becomes null (a JSON value holds only finite numbers).
  Value(double d) noexcept;
  Value(float f) noexcept : Value(static_cast<double>(f)) {}
  Value(std::string s) noexcept : type_(Type::String), nk_(NumberKind::U64) {
    new (&s_) std::string(std::move(s));
  }
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(Array a) noexcept : type_(Type::Array), nk_(NumberKind::U64) { new (&a_) Array(std::move(a)); }
  Value(Object o) noexcept : type_(Type::Object), nk_(NumberKind::U64) {
    new (&o_) Object(std::move(o));
  }
  // A value held as text, taking over one reference to `ref.block`. The text must be the compact
  // text of an array or object, as `append_value` writes it.
  static Value from_text_ref(TextRef ref) noexcept {
    Value v;
    v.type_ = Type::Text;
    new (&v.t_) TextRef(ref);
    return v;
  }

  static Value from_u64(std::uint64_t v) noexcept { return Value(v); }
  static Value from_i64(std::int64_t v) noexcept { return Value(v); }
  static Value from_f64(double v) noexcept { return Value(v); }

  Value(const Value& other);
  Value(Value&& other) noexcept : type_(Type::Null) { move_from(std::move(other)); }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept {
    if (this == &other) return *this;
    if (type_ <= Type::Number) {
      move_from(std::move(other));  // a scalar cannot own `other`
      return *this;
    }
    // `other` may live inside this value (a child assigned to its parent): move it out first.
    Value tmp(std::move(other));
    destroy();
    move_from(std::move(tmp));
    return *this;
  }
  ~Value() {
    if (type_ > Type::Number) destroy_heap();
  }

  Type type() const noexcept { return type_; }
  bool is_null() const noexcept { return type_ == Type::Null; }
  bool is_bool() const noexcept { return type_ == Type::Bool; }
  bool is_number() const noexcept { return type_ == Type::Number; }
  bool is_string() const noexcept { return type_ == Type::String; }
  bool is_array() const noexcept { return type_ == Type::Array; }
  bool is_object() const noexcept { return type_ == Type::Object; }
  // An array or object held as its compact text.
  bool is_text() const noexcept { return type_ == Type::Text; }

  // Accessors of the held kind; calling one for another kind is undefined.
  bool as_bool() const noexcept { return b_; }
  NumberKind number_kind() const noexcept { return nk_; }
  std::uint64_t u64() const noexcept { return u_; }  // NumberKind::U64
  std::int64_t i64() const noexcept { return i_; }   // NumberKind::I64 (always negative)
  double f64() const noexcept { return d_; }         // NumberKind::F64
  const std::string& as_string() const noexcept { return s_; }
  std::string& as_string() noexcept { return s_; }
  const Array& as_array() const noexcept { return a_; }
  Array& as_array() noexcept { return a_; }
  const Object& as_object() const noexcept { return o_; }
  Object& as_object() noexcept { return o_; }
  // Type::Text: the compact text; whether it is an array (else an object); whether it may hold
  // a repeated key.
  std::string_view text() const noexcept { return std::string_view(t_.data, t_.size); }
  bool text_is_array() const noexcept { return t_.data[0] == '['; }
  bool text_may_repeat_keys() const noexcept { return t_.block->repeats; }
  const TextRef& text_ref() const noexcept { return t_; }

  // Checked conversions: none for another kind (or a number out of the target's range).
  std::optional<std::int64_t> get_i64() const noexcept;
  std::optional<double> get_f64() const noexcept;  // any number, converted
  const std::string* if_string() const noexcept { return type_ == Type::String ? &s_ : nullptr; }
  std::string* if_string() noexcept { return type_ == Type::String ? &s_ : nullptr; }
  const Array* if_array() const noexcept { return type_ == Type::Array ? &a_ : nullptr; }
  Array* if_array() noexcept { return type_ == Type::Array ? &a_ : nullptr; }
  const Object* if_object() const noexcept { return type_ == Type::Object ? &o_ : nullptr; }
  Object* if_object() noexcept { return type_ == Type::Object ? &o_ : nullptr; }

  // Deep equality as JSON data: numbers equal only within one kind, objects compared as maps
  // (key order ignored), arrays element by element; a value held as text equals its tree.
  friend bool operator==(const Value& a, const Value& b) noexcept;
  friend bool operator!=(const Value& a, const Value& b) noexcept { return !(a == b); }

 private:
  void destroy() noexcept {
    if (type_ > Type::Number) destroy_heap();
    type_ = Type::Null;
  }
  void destroy_heap() noexcept;
  void copy_from(const Value& other);
  void move_from(Value&& other) noexcept;

  Type type_;
  NumberKind nk_;
  union {
    bool b_;
    std::uint64_t u_;
    std::int64_t i_;
    double d_;
    std::string s_;
    Array a_;
    Object o_;
    TextRef t_;
  };
};

struct Member {
  std::string key;
  Value value;
};

// Appends `v` as compact JSON text: objects in stored order, integers as integers, doubles in
// the library's double layout; a value held as text as it is held.
void append_value(std::string& out, const Value& v);
// Appends a text held as it is (that of a value held as text, or of a list held as text).
void append_held_text(std::string& out, std::string_view text);
// Appends the members of `o` in stored order, each as `"key":value` with a comma before it
// unless it is the first member of the object being written (`first`, cleared by a write).
void append_members(std::string& out, bool& first, const Object& o);
std::string to_text(const Value& v);

// A deep copy in which every object holding a repeated key keeps the key at its first place
// with its last value (how a buffered value becomes a plain JSON value). A value held as text
// stays text (its buffer is shared unless it holds a repeated key).
Value merged_copy(const Value& v);
// The same rule applied in place.
void merge_repeated_keys(Value& v);

// The top level of a value held as text, as an array or object whose own arrays and objects are
// held as text (sharing its buffer); an object keeps repeated keys as the text holds them. Any
// other value is returned as it is.
Value open(const Value& v);
Value open(Value&& v);
// `v` itself, or, when it is held as text, its top level opened into `storage`: for code that
// looks into a value it does not own.
inline const Value& opened(const Value& v, Value& storage) {
  if (!v.is_text()) return v;
  storage = open(v);
  return storage;
}
// The whole tree of a value: every part held as text unpacked.
Value unpacked(const Value& v);
// A value held as text: a copy of `compact`, the compact text of an array or object as
// `append_value` writes it (each key once).
Value held_text(std::string_view compact);
// The same, taking the text over instead of copying it.
Value adopted_text(std::string&& compact);
// The number of elements of a compact array text, or of members of a compact object text (the
// text of a value held as text), counted without reading them; once it passes `stop`, `stop + 1`.
std::size_t text_size(std::string_view compact, std::size_t stop);

// ---- inline definitions that need Member complete ----

inline void Value::move_from(Value&& o) noexcept {
  const Type type = o.type_;
  nk_ = o.nk_;
  switch (type) {
    case Type::String: new (&s_) std::string(std::move(o.s_)); break;
    case Type::Array: new (&a_) Array(std::move(o.a_)); break;
    case Type::Object: new (&o_) Object(std::move(o.o_)); break;
    case Type::Text:
      new (&t_) TextRef(o.t_);
      o.type_ = Type::Null;  // the reference moved here
      break;
    default: u_ = o.u_; break;
  }
  type_ = type;
}

// Objects are built and dropped by the thousand (every wire struct has one for its unknown keys,
// mostly empty): moving and destroying them stays inline.
inline Object::Object(Object&& other) noexcept
    : entries_(std::move(other.entries_)), index_(std::move(other.index_)), repeated_(other.repeated_) {
  other.entries_.clear();
  other.repeated_ = false;
}

inline Object& Object::operator=(Object&& other) noexcept {
  if (this != &other) {
    entries_ = std::move(other.entries_);
    index_ = std::move(other.index_);
    repeated_ = other.repeated_;
    other.entries_.clear();
    other.repeated_ = false;
  }
  return *this;
}

inline Object::~Object() = default;

inline std::size_t Object::size() const noexcept { return entries_.size(); }
inline bool Object::empty() const noexcept { return entries_.empty(); }
inline const Member* Object::begin() const noexcept { return entries_.data(); }
inline const Member* Object::end() const noexcept { return entries_.data() + entries_.size(); }
inline Member* Object::begin() noexcept { return entries_.data(); }
inline Member* Object::end() noexcept { return entries_.data() + entries_.size(); }
inline const Member& Object::entry(std::size_t i) const { return entries_[i]; }
inline Member& Object::entry(std::size_t i) { return entries_[i]; }
inline const Value* Object::find(std::string_view key) const noexcept {
  auto i = index_of(key);
  return i ? &entries_[*i].value : nullptr;
}
inline Value* Object::find(std::string_view key) noexcept {
  auto i = index_of(key);
  return i ? &entries_[*i].value : nullptr;
}

}  // namespace sorvane::json
