// The declarative wire-struct mechanism.
//
// A wire type is a plain struct plus ONE declaration of its members, found by argument-dependent
// lookup as `json_schema(json::Tag<T>)` in the type's namespace:
//
//   struct FunctionObject {
//     std::string name;
//     std::optional<std::string> description;
//     std::optional<json::Value> parameters;
//     json::ThreeState<bool> strict;
//     json::Object extra_fields;
//   };
//   constexpr auto json_schema(json::Tag<FunctionObject>) {
//     return json::object<FunctionObject>("struct FunctionObject",
//         json::required("name", &FunctionObject::name),
//         json::optional("description", &FunctionObject::description),
//         json::optional("parameters", &FunctionObject::parameters),
//         json::three_state("strict", &FunctionObject::strict),
//         json::extras(&FunctionObject::extra_fields));
//   }
//
// From it come: the reader from text (`read`, `from_text`), the reader from a JSON value or the
// buffered form (`from_value`), the text writer (`write`, `to_text`) and the value writer
// (`to_value`). Member kinds:
//   required   missing: "missing field `x`"; null goes to the member's type (fails unless Value)
//   defaulted  missing: the type's default value; null goes to the member's type
//   optional   std::optional<U>: missing or null read as none; none is not written
//   nullable   std::optional<U>: read as optional; always written, none as null
//   three_state ThreeState<U>: absent / null / value kept apart; absent is not written
//   extras     json::Object of the keys the struct does not name, in arrival order (a repeated
//              unknown key keeps its first place and takes its last value); written last.
// A struct without `extras` is closed: an unknown key fails with "unknown field `k`, expected
// ...", and it also reads from an array of its members in declared order.
//
// A repeated known key fails with "duplicate field `x`" (also after a null). Reading stops at the
// first failure. Member names must need no JSON escaping.
//
// A reader made with `Containers::AsText` holds what goes into `Value` and `Object` members (and
// unknown keys) as text (see value.h); every reader from a value opens such a value one level at
// a time as it descends, so a typed member meets the same value either way.
//
// Untagged unions: a type deriving from std::variant<A...>, declared with
//   constexpr auto json_schema(json::Tag<Stop>) { return json::untagged<Stop>("ChatCompletionStop"); }
// The value is buffered once (repeated keys kept), then A... are tried in order; the first that
// reads wins; otherwise "data did not match any variant of untagged enum ChatCompletionStop".
//
// Member types: std::string, bool, std::uint8_t/16/32/64, std::int32_t/64, double, json::Value,
// json::Object, std::vector<T>, std::optional<T>, ThreeState<T>, std::map / std::unordered_map
// from std::string to T (written in ascending key order), declared structs and unions, and any
// type with a `json::Codec` specialization. A member can also name its own codec:
// `json::required<MyCodec>("x", &T::x)`; a codec is a struct with the four static functions of
// `Codec` below. The codec of an optional, nullable or three-state member may also write the
// whole member itself, key included (`write_member`, see `detail::kWritesMember`), and read it
// whole, null included (`read_member`, `member_from_value`, see `detail::kReadsMember`).
//
// A tagged union whose dispatch is a named function of its own module reads through
// `DispatchCodec` (a `Codec` specialization next to the union's declaration).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "json/error.h"
#include "json/item_budget.h"
#include "json/messages.h"
#include "json/reader.h"
#include "json/text.h"
#include "json/three_state.h"
#include "json/value.h"
#include "json/writer.h"

namespace sorvane::json {

// A value held as text opened (`open`) for a read from values: the members of an object are
// taken from the item budget of the read under way first (json/item_budget.h), each becoming an
// entry of its own, so that millions of them are refused before they are opened. False, with the
// budget's text in `err`, beyond its allowance.
inline bool open_counted(const Value& v, Value& out, std::string& err) {
  if (ItemBudget* budget = ItemBudget::current(); budget != nullptr && !v.text_is_array()) {
    std::string_view too_many;
    if (!budget->take_members(text_size(v.text(), budget->members_left()), too_many)) {
      err = too_many;
      return false;
    }
  }
  out = open(v);
  return true;
}

template <class T>
struct Tag {
  using type = T;
};

// The codec of a type:
//   static bool read(Reader& r, T& out);            // from text; whitespace not yet skipped
//   static bool from_value(const Value& v, T& out, std::string& err);  // err: message only
//     (the codecs below also take `Value&&`, moving out what they keep)
//   static void write(std::string& out, const T& v);
//   static Value to_value(const T& v);
// Specialize it for a custom type, or pass a codec type to a member declaration.
template <class T, class Enable = void>
struct Codec;

// ---- schema declarations -------------------------------------------------------------------

enum class Presence : std::uint8_t { Required, Defaulted, Optional, Nullable, ThreeState, Extras };

template <Presence P, class C, class F, class Cd>
struct Field {
  static constexpr Presence presence = P;
  using Class = C;
  using FieldType = F;
  using CodecType = Cd;  // codec of the value (for optional kinds: of the held type)
  std::string_view name;
  F C::*ptr;
};

template <class Cd, class F>
using codec_or = std::conditional_t<std::is_void_v<Cd>, Codec<F>, Cd>;

template <class Cd = void, class C, class F>
constexpr auto required(std::string_view name, F C::*p) {
  return Field<Presence::Required, C, F, codec_or<Cd, F>>{name, p};
}
template <class Cd = void, class C, class F>
constexpr auto defaulted(std::string_view name, F C::*p) {
  return Field<Presence::Defaulted, C, F, codec_or<Cd, F>>{name, p};
}
template <class Cd = void, class C, class U>
constexpr auto optional(std::string_view name, std::optional<U> C::*p) {
  return Field<Presence::Optional, C, std::optional<U>, codec_or<Cd, U>>{name, p};
}
template <class Cd = void, class C, class U>
constexpr auto nullable(std::string_view name, std::optional<U> C::*p) {
  return Field<Presence::Nullable, C, std::optional<U>, codec_or<Cd, U>>{name, p};
}
template <class Cd = void, class C, class U>
constexpr auto three_state(std::string_view name, ThreeState<U> C::*p) {
  return Field<Presence::ThreeState, C, ThreeState<U>, codec_or<Cd, U>>{name, p};
}
template <class C>
constexpr auto extras(Object C::*p) {
  return Field<Presence::Extras, C, Object, void>{std::string_view(), p};
}

template <class T, class... Fs>
struct ObjectSchema {
  std::string_view type_text;  // "struct X": what invalid-type failures say was expected
  std::tuple<Fs...> fields;
};

template <class T, class... Fs>
constexpr ObjectSchema<T, Fs...> object(std::string_view type_text, Fs... fields) {
  static_assert((std::is_same_v<typename Fs::Class, T> && ...), "every member must belong to the struct");
  return ObjectSchema<T, Fs...>{type_text, std::tuple<Fs...>(fields...)};
}

template <class T>
struct UntaggedSchema {
  std::string_view name;  // the union's name in "data did not match any variant of untagged enum {}"
};

template <class T>
constexpr UntaggedSchema<T> untagged(std::string_view name) {
  return UntaggedSchema<T>{name};
}

// A union tagged by one key (usually "type"): `names[i]` selects alternative i; the LAST
// alternative must be json::Object and holds, unchanged, every object whose tag names no member.
template <class T, std::size_t K>
struct TaggedSchema {
  std::string_view tag_key;
  std::array<std::string_view, K> names;
};

template <class T, std::size_t K>
constexpr TaggedSchema<T, K> tagged(std::string_view tag_key, const std::string_view (&names)[K]) {
  TaggedSchema<T, K> s{tag_key, {}};
  for (std::size_t i = 0; i < K; ++i) s.names[i] = names[i];
  return s;
}

template <class T>
concept HasSchema = requires { json_schema(Tag<T>{}); };

template <class T>
inline constexpr auto schema_of = json_schema(Tag<T>{});

template <class T, class S>
struct SchemaCodec;

// The codec that a type's declared schema makes (what `Codec<T>` is unless specialized).
template <class T>
using SchemaCodecOf = SchemaCodec<T, std::remove_cv_t<decltype(schema_of<T>)>>;

// Types with a declared schema.
template <class T, class Enable>
struct Codec : SchemaCodecOf<T> {};

// ---- entry points --------------------------------------------------------------------------

// Reads a T at the reader's position (whitespace first).
template <class T>
bool read(Reader& r, T& out) {
  return Codec<T>::read(r, out);
}

// One whole JSON text as a T; only whitespace may follow it.
template <class T>
Result<T, Error> from_text(std::string_view text, Containers containers = Containers::AsValues) {
  Reader r(text, containers);
  T out{};
  if (!Codec<T>::read(r, out) || !r.finish_text()) return err(r.error());
  return out;
}

// A T from a JSON value or a buffered value; failures carry no position.
template <class T>
Result<T, Error> from_value(const Value& v) {
  T out{};
  std::string e;
  if (!Codec<T>::from_value(v, out, e)) return err(Error{std::move(e)});
  return out;
}

template <class T>
void write(std::string& out, const T& v) {
  Codec<T>::write(out, v);
}

template <class T>
std::string to_text(const T& v) {
  std::string out = new_text_buffer();
  Codec<T>::write(out, v);
  return out;
}

template <class T>
Value to_value(const T& v) {
  return Codec<T>::to_value(v);
}

// A T (an array or object) as a value held as its compact text (value.h): for a value that is
// kept whole and not looked into, which costs about its bytes that way.
template <class T>
Value to_held_text(const T& v) {
  std::string out = new_text_buffer();
  Codec<T>::write(out, v);
  return adopted_text(std::move(out));
}

// ---- codecs of the basic types -------------------------------------------------------------

namespace detail {

// Whether a forwarded value may be taken over: only rvalues are.
template <class V>
inline constexpr bool kTakes = !std::is_reference_v<V>;

}  // namespace detail

template <std::size_t N>
struct FixedText {
  char text[N];
  constexpr FixedText(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return std::string_view(text, N - 1); }
};

// A text member whose failures name another expectation (for example "path string").
template <FixedText Expected>
struct StringCodec {
  static bool read(Reader& r, std::string& out) { return r.read_string(out, Expected.view()); }
  template <class V>
  static bool from_value(V&& v, std::string& out, std::string& err) {
    if (auto* s = v.if_string()) {
      if constexpr (detail::kTakes<V>)
        out = std::move(*s);
      else
        out = *s;
      return true;
    }
    err = invalid_type(describe(v), Expected.view());
    return false;
  }
  static void write(std::string& out, const std::string& v) { append_string(out, v); }
  static Value to_value(const std::string& v) { return Value(v); }
};

template <>
struct Codec<std::string> : StringCodec<"a string"> {};

template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& out) { return r.read_bool(out); }
  static bool from_value(const Value& v, bool& out, std::string& err) {
    if (v.is_bool()) {
      out = v.as_bool();
      return true;
    }
    err = invalid_type(describe(v), "a boolean");
    return false;
  }
  static void write(std::string& out, bool v) {
    if (v)
      out.append("true", 4);
    else
      out.append("false", 5);
  }
  static Value to_value(bool v) { return Value(v); }
};

namespace detail {

inline Number value_number(const Value& v) {
  switch (v.number_kind()) {
    case NumberKind::U64: return Number::from_u64(v.u64());
    case NumberKind::I64: return Number::from_i64(v.i64());
    default: return Number::from_f64(v.f64());
  }
}

template <class I, FixedText Name>
struct UnsignedCodec {
  static constexpr std::uint64_t kMax = std::numeric_limits<I>::max();
  static bool read(Reader& r, I& out) {
    std::uint64_t v;
    if (!r.read_u64(v, kMax, Name.view())) return false;
    out = static_cast<I>(v);
    return true;
  }
  static bool from_value(const Value& v, I& out, std::string& err) {
    if (!v.is_number()) {
      err = invalid_type(describe(v), Name.view());
      return false;
    }
    std::uint64_t u;
    if (!number_to_u64(value_number(v), kMax, u, Name.view(), err)) return false;
    out = static_cast<I>(u);
    return true;
  }
  static void write(std::string& out, I v) { append_u64(out, v); }
  static Value to_value(I v) { return Value(static_cast<std::uint64_t>(v)); }
};

template <class I, FixedText Name>
struct SignedCodec {
  static bool read(Reader& r, I& out) {
    std::int64_t v;
    if (!r.read_i64(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), Name.view())) return false;
    out = static_cast<I>(v);
    return true;
  }
  static bool from_value(const Value& v, I& out, std::string& err) {
    if (!v.is_number()) {
      err = invalid_type(describe(v), Name.view());
      return false;
    }
    std::int64_t i;
    if (!number_to_i64(value_number(v), std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), i,
                       Name.view(), err))
      return false;
    out = static_cast<I>(i);
    return true;
  }
  static void write(std::string& out, I v) { append_i64(out, v); }
  static Value to_value(I v) { return Value(static_cast<std::int64_t>(v)); }
};

}  // namespace detail

template <>
struct Codec<std::uint8_t> : detail::UnsignedCodec<std::uint8_t, "u8"> {};
template <>
struct Codec<std::uint16_t> : detail::UnsignedCodec<std::uint16_t, "u16"> {};
template <>
struct Codec<std::uint32_t> : detail::UnsignedCodec<std::uint32_t, "u32"> {};
template <>
struct Codec<std::uint64_t> : detail::UnsignedCodec<std::uint64_t, "u64"> {};
template <>
struct Codec<std::int32_t> : detail::SignedCodec<std::int32_t, "i32"> {};
template <>
struct Codec<std::int64_t> : detail::SignedCodec<std::int64_t, "i64"> {};

// Any JSON number, converted to the nearest double.
template <>
struct Codec<double> {
  static bool read(Reader& r, double& out) { return r.read_f64(out); }
  static bool from_value(const Value& v, double& out, std::string& err) {
    if (auto d = v.get_f64()) {
      out = *d;
      return true;
    }
    err = invalid_type(describe(v), "f64");
    return false;
  }
  static void write(std::string& out, double v) { append_double(out, v); }
  static Value to_value(double v) { return Value(v); }  // null when not finite
};

template <>
struct Codec<Value> {
  static bool read(Reader& r, Value& out) { return r.read_value(out); }
  template <class V>
  static bool from_value(V&& v, Value& out, std::string&) {
    if constexpr (detail::kTakes<V>) {
      out = std::move(v);
      merge_repeated_keys(out);
    } else {
      out = merged_copy(v);
    }
    return true;
  }
  static void write(std::string& out, const Value& v) { append_value(out, v); }
  static Value to_value(const Value& v) { return v; }
};

template <>
struct Codec<Object> {
  static bool read(Reader& r, Object& out) {
    int c = r.peek_ws();
    if (c < 0) return r.fail_ahead(kEofValue);
    if (c != '{') return r.invalid_type_ahead("a map");
    Value v;
    if (!r.read_value_opened(v)) return false;
    out = std::move(v.as_object());
    return true;
  }
  template <class V>
  static bool from_value(V&& v, Object& out, std::string& err) {
    if (v.is_text()) {
      Value opened;
      return open_counted(v, opened, err) && from_value(std::move(opened), out, err);
    }
    if (!v.is_object()) {
      err = invalid_type(describe(v), "a map");
      return false;
    }
    Value merged;
    if constexpr (detail::kTakes<V>) {
      merged = std::move(v);
      merge_repeated_keys(merged);
    } else {
      merged = merged_copy(v);
    }
    out = std::move(merged.as_object());
    return true;
  }
  static void write(std::string& out, const Object& o) {
    out.push_back('{');
    bool first = true;
    append_members(out, first, o);
    out.push_back('}');
  }
  static Value to_value(const Object& o) { return Value(o); }
};

// A list whose elements are read and written by the codec `E` (by default the element type's own).
template <class T, class E = Codec<T>>
struct ListCodec {
  static bool read(Reader& r, std::vector<T>& out) { return read_up_to(r, out, SIZE_MAX, {}, false); }
  // At most `max` elements: one more fails with `too_long` at that element. `counted`: each
  // element is taken from the item budget of the read under way (json/item_budget.h), and one
  // beyond it fails with the budget's text at that element.
  static bool read_up_to(Reader& r, std::vector<T>& out, std::size_t max, std::string_view too_long, bool counted) {
    int c = r.peek_ws();
    if (c < 0) return r.fail_ahead(kEofValue);
    if (c != '[') return r.invalid_type_ahead("a sequence");
    if (!r.enter()) return false;
    r.eat();
    bool first = true, ok = true;
    std::string_view too_many;
    for (;;) {
      int k = r.next_element(first);
      if (k <= 0) {
        ok = k == 0;
        break;
      }
      if (out.size() == max) {
        ok = r.fail_here(too_long);
        break;
      }
      if (counted && !ItemBudget::take(1, too_many)) {
        ok = r.fail_here(too_many);
        break;
      }
      // Small elements (bytes, numbers) start with room for a few; others grow as usual.
      if constexpr (sizeof(T) <= 8) {
        if (out.capacity() == 0) out.reserve(8);
      }
      if (!E::read(r, out.emplace_back())) {
        ok = false;
        break;
      }
    }
    r.leave();
    return r.finish_array(ok);
  }
  template <class V>
  static bool from_value(V&& v, std::vector<T>& out, std::string& err) {
    return from_value_up_to(std::forward<V>(v), out, err, SIZE_MAX, {}, false);
  }
  // From a value, with the bound and the count of `read_up_to` (the failures without a position).
  template <class V>
  static bool from_value_up_to(V&& v, std::vector<T>& out, std::string& err, std::size_t max,
                               std::string_view too_long, bool counted) {
    if (v.is_text()) {
      // A long list is refused before it is opened into a value of each element.
      if (v.text_is_array() && (max != SIZE_MAX || (counted && ItemBudget::left() != SIZE_MAX)) &&
          !within(text_size(v.text(), std::min(max, ItemBudget::left())), err, max, too_long, counted))
        return false;
      return from_value_up_to(open(v), out, err, max, too_long, counted);
    }
    auto* a = v.if_array();
    if (!a) {
      err = invalid_type(describe(v), "a sequence");
      return false;
    }
    if (!within(a->size(), err, max, too_long, counted)) return false;
    std::string_view too_many;
    if (counted && !ItemBudget::take(a->size(), too_many)) {
      err = too_many;
      return false;
    }
    out.clear();
    out.reserve(a->size());
    for (auto& e : *a) {
      out.emplace_back();
      bool ok;
      if constexpr (detail::kTakes<V>)
        ok = E::from_value(std::move(e), out.back(), err);
      else
        ok = E::from_value(e, out.back(), err);
      if (!ok) return false;
    }
    return true;
  }
  // Whether `n` elements fit the bound and the item budget (taking none of it).
  static bool within(std::size_t n, std::string& err, std::size_t max, std::string_view too_long, bool counted) {
    if (n > max) {
      err = too_long;
      return false;
    }
    std::string_view too_many;
    if (counted && n > ItemBudget::left() && !ItemBudget::take(n, too_many)) {
      err = too_many;
      return false;
    }
    return true;
  }

  static void write(std::string& out, const std::vector<T>& v) {
    out.push_back('[');
    bool first = true;
    for (const T& e : v) {
      if (!first) out.push_back(',');
      first = false;
      E::write(out, e);
    }
    out.push_back(']');
  }
  static Value to_value(const std::vector<T>& v) {
    Array a;
    a.reserve(v.size());
    for (const T& e : v) a.push_back(E::to_value(e));
    return Value(std::move(a));
  }
};

template <class T>
struct Codec<std::vector<T>> : ListCodec<T> {};
// A list of texts is written by the writers of json/writer.h.
template <>
struct Codec<std::vector<std::string>> : ListCodec<std::string> {
  static void write(std::string& out, const std::vector<std::string>& v) { serialize_string_list(out, v); }
  static Value to_value(const std::vector<std::string>& v) { return serialize_string_list_value(v); }
};

// A list whose every element becomes a record of its own, however small its text: each element is
// taken from the item budget of the read under way (json/item_budget.h), and at most `Max` are
// read, one more failing with `TooLong` (at that element when read from text).
template <class T, std::size_t Max, FixedText TooLong, class E = Codec<T>>
struct LimitedListCodec : ListCodec<T, E> {
  static bool read(Reader& r, std::vector<T>& out) {
    return ListCodec<T, E>::read_up_to(r, out, Max, TooLong.view(), true);
  }
  template <class V>
  static bool from_value(V&& v, std::vector<T>& out, std::string& err) {
    return ListCodec<T, E>::from_value_up_to(std::forward<V>(v), out, err, Max, TooLong.view(), true);
  }
};

// The same without a bound of its own: only the item budget counts.
template <class T, class E = Codec<T>>
using CountedListCodec = LimitedListCodec<T, SIZE_MAX, "", E>;

// A value that may be null (an element of a list, say): null reads as none and writes as null.
template <class T>
struct Codec<std::optional<T>> {
  static bool read(Reader& r, std::optional<T>& out) {
    bool is_null;
    if (!r.read_null_or(is_null)) return false;
    if (is_null) {
      out.reset();
      return true;
    }
    return Codec<T>::read(r, out.emplace());
  }
  template <class V>
  static bool from_value(V&& v, std::optional<T>& out, std::string& err) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    return Codec<T>::from_value(std::forward<V>(v), out.emplace(), err);
  }
  static void write(std::string& out, const std::optional<T>& v) {
    if (v)
      Codec<T>::write(out, *v);
    else
      out.append("null", 4);
  }
  static Value to_value(const std::optional<T>& v) { return v ? Codec<T>::to_value(*v) : Value(); }
};

namespace detail {

// Maps from text to T: objects whose repeated keys keep the later value; written in ascending
// key order. Values are read and written by `VC`. `Counted`: each entry is taken from the item
// budget of the read under way (json/item_budget.h), as an element of a counted list is.
template <class M, bool Counted = false, class VC = Codec<typename M::mapped_type>>
struct MapCodec {
  using T = typename M::mapped_type;
  static bool read(Reader& r, M& out) {
    int c = r.peek_ws();
    if (c < 0) return r.fail_ahead(kEofValue);
    if (c != '{') return r.invalid_type_ahead("a map");
    if (!r.enter()) return false;
    r.eat();
    bool first = true, ok = true;
    std::string_view too_many;
    for (;;) {
      std::string_view key;
      int k = r.next_key(first, key);
      if (k <= 0) {
        ok = k == 0;
        break;
      }
      if (Counted && !ItemBudget::take(1, too_many)) {
        ok = r.fail_here(too_many);
        break;
      }
      std::string owned(key);
      T value{};
      if (!r.object_colon() || !VC::read(r, value)) {
        ok = false;
        break;
      }
      out.insert_or_assign(std::move(owned), std::move(value));
    }
    r.leave();
    return r.finish_object(ok);
  }
  template <class V>
  static bool from_value(V&& v, M& out, std::string& err) {
    if (v.is_text()) {
      // A long map is refused before it is opened into a value of each member.
      if (Counted && !v.text_is_array() && ItemBudget::left() != SIZE_MAX) {
        const std::size_t n = text_size(v.text(), ItemBudget::left());
        std::string_view too_many;
        if (n > ItemBudget::left() && !ItemBudget::take(n, too_many)) {
          err = too_many;
          return false;
        }
      }
      return from_value(open(v), out, err);
    }
    auto* o = v.if_object();
    if (!o) {
      err = invalid_type(describe(v), "a map");
      return false;
    }
    std::string_view too_many;
    if (Counted && !ItemBudget::take(o->size(), too_many)) {
      err = too_many;
      return false;
    }
    for (auto& m : *o) {
      T value{};
      if constexpr (kTakes<V>) {
        if (!VC::from_value(std::move(m.value), value, err)) return false;
        out.insert_or_assign(std::move(m.key), std::move(value));
      } else {
        if (!VC::from_value(m.value, value, err)) return false;
        out.insert_or_assign(m.key, std::move(value));
      }
    }
    return true;
  }
  static std::vector<const typename M::value_type*> sorted(const M& m) {
    std::vector<const typename M::value_type*> entries;
    entries.reserve(m.size());
    for (const auto& e : m) entries.push_back(&e);
    if constexpr (!std::is_same_v<M, std::map<std::string, T>>)
      std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    return entries;
  }
  static void write(std::string& out, const M& m) {
    out.push_back('{');
    bool first = true;
    for (const auto* e : sorted(m)) {
      if (!first) out.push_back(',');
      first = false;
      append_string(out, e->first);
      out.push_back(':');
      VC::write(out, e->second);
    }
    out.push_back('}');
  }
  static Value to_value(const M& m) {
    Object o;
    o.reserve(m.size());
    for (const auto* e : sorted(m)) o.put(e->first, VC::to_value(e->second));
    return Value(std::move(o));
  }
};

}  // namespace detail

template <class T>
struct Codec<std::map<std::string, T>> : detail::MapCodec<std::map<std::string, T>> {};
template <class T>
struct Codec<std::unordered_map<std::string, T>> : detail::MapCodec<std::unordered_map<std::string, T>> {};

// A map whose every entry becomes a record of its own, however small its text: each entry is
// taken from the item budget of the read under way (json/item_budget.h); values by `VC`.
template <class M, class VC = Codec<typename M::mapped_type>>
using CountedMapCodec = detail::MapCodec<M, true, VC>;

// ---- declared structs ----------------------------------------------------------------------

namespace detail {

inline void write_key(std::string& out, bool& first, std::string_view name) {
  if (!first) out.push_back(',');
  first = false;
  out.push_back('"');
  out.append(name);
  out.append("\":", 2);
}

// Whether the codec `Cd` writes a whole member of type `F` (comma, key and value) itself:
// `static void write_member(ObjectWriter& w, const F& member)`, called for an optional,
// nullable or three-state member whenever the member is written.
template <class Cd, class F>
inline constexpr bool kWritesMember = requires(ObjectWriter& w, const F& f) { Cd::write_member(w, f); };

// Whether the codec `Cd` reads a whole member of type `F` (null included) itself: from text
// `static bool read_member(Reader& r, F& member)`, from a value (`V` is `const Value&` or
// `Value`, as for `member_from_value` below) `static bool member_from_value(V&& v, F& member,
// std::string& err)`; called for an optional, nullable or three-state member once its key is met.
template <class Cd, class F>
inline constexpr bool kReadsMember = requires(Reader& r, F& f) { Cd::read_member(r, f); };
template <class Cd, class F, class V>
inline constexpr bool kReadsMemberFrom = requires(V&& v, F& f, std::string& e) {
  Cd::member_from_value(std::forward<V>(v), f, e);
};

// A declared member's key as written after an earlier member: `,"name":` (the text from 1 on is
// the key of a first member). Built once per member at compile time.
template <std::size_t N>
struct KeyText {
  std::array<char, N + 4> text{};
  constexpr explicit KeyText(std::string_view name) {
    text[0] = ',';
    text[1] = '"';
    for (std::size_t i = 0; i < N; ++i) text[i + 2] = name[i];
    text[N + 2] = '"';
    text[N + 3] = ':';
  }
  void write(std::string& out, bool& first) const {
    const std::size_t skip = first ? 1 : 0;
    first = false;
    out.append(text.data() + skip, text.size() - skip);
  }
};

}  // namespace detail

template <class T, class... Fs>
struct SchemaCodec<T, ObjectSchema<T, Fs...>> {
  static constexpr std::size_t N = sizeof...(Fs);
  static_assert(N <= 64, "a declared struct holds at most 64 members");
  using Fields = std::tuple<Fs...>;
  template <std::size_t I>
  using F = std::tuple_element_t<I, Fields>;

  static constexpr bool kHasExtras = ((Fs::presence == Presence::Extras) || ...);
  static constexpr std::size_t kExtrasIndex = [] {
    std::size_t i = 0, found = N;
    ((Fs::presence == Presence::Extras ? (found = i, ++i) : ++i), ...);
    return found;
  }();
  static_assert(((Fs::presence == Presence::Extras ? 1 : 0) + ... + 0) <= 1, "at most one extras member");

  static constexpr const auto& schema() { return schema_of<T>; }
  template <std::size_t I>
  static constexpr const auto& field() {
    return std::get<I>(schema_of<T>.fields);
  }

  static constexpr std::array<std::string_view, N> kNames = [] {
    std::array<std::string_view, N> a{};
    std::size_t i = 0;
    std::apply([&](const auto&... f) { ((a[i++] = f.name), ...); }, schema_of<T>.fields);
    return a;
  }();
  static constexpr std::array<Presence, N> kPresence = {Fs::presence...};
  static_assert(
      [] {
        for (std::size_t i = 0; i < N; ++i)
          for (std::size_t j = i + 1; j < N; ++j)
            if (kPresence[i] != Presence::Extras && kPresence[j] != Presence::Extras && kNames[i] == kNames[j])
              return false;
        return true;
      }(),
      "a struct declares each member name once");
  // Declared names in order (for the unknown-field text of closed structs).
  static constexpr std::size_t kKnownCount = N - (kHasExtras ? 1 : 0);
  static constexpr std::array<std::string_view, (kKnownCount > 0 ? kKnownCount : 1)> kKnownNames = [] {
    std::array<std::string_view, (kKnownCount > 0 ? kKnownCount : 1)> a{};
    std::size_t k = 0;
    for (std::size_t i = 0; i < N; ++i)
      if (kPresence[i] != Presence::Extras) a[k++] = kNames[i];
    return a;
  }();

  static int match(std::string_view key) noexcept {
    for (std::size_t i = 0; i < N; ++i) {
      const std::string_view n = kNames[i];
      if (n.size() == key.size() && kPresence[i] != Presence::Extras && !n.empty() && n[0] == key[0] &&
          std::char_traits<char>::compare(n.data(), key.data(), n.size()) == 0)
        return static_cast<int>(i);
    }
    return -1;
  }

  static Object& extras_of(T& out)
    requires kHasExtras
  {
    return out.*(field<kExtrasIndex>().ptr);
  }

  // -- one member from text / from a value

  template <std::size_t I>
  static bool read_member(Reader& r, T& out) {
    using Fd = F<I>;
    auto& slot = out.*(field<I>().ptr);
    using Cd = typename Fd::CodecType;
    if constexpr (Fd::presence == Presence::Required || Fd::presence == Presence::Defaulted) {
      return Cd::read(r, slot);
    } else if constexpr (Fd::presence != Presence::Extras && detail::kReadsMember<Cd, typename Fd::FieldType>) {
      return Cd::read_member(r, slot);
    } else if constexpr (Fd::presence == Presence::Optional || Fd::presence == Presence::Nullable) {
      bool is_null;
      if (!r.read_null_or(is_null)) return false;
      if (is_null) {
        slot.reset();
        return true;
      }
      return Cd::read(r, slot.emplace());
    } else if constexpr (Fd::presence == Presence::ThreeState) {
      bool is_null;
      if (!r.read_null_or(is_null)) return false;
      if (is_null) {
        slot.set_null();
        return true;
      }
      return Cd::read(r, slot.emplace());
    } else {
      return false;
    }
  }

  // V is `const Value&` (copy what is kept) or `Value` (take it over).
  template <std::size_t I, class V>
  static bool member_from_value(std::conditional_t<detail::kTakes<V>, Value&&, const Value&> v, T& out,
                                std::string& err) {
    using Fd = F<I>;
    auto& slot = out.*(field<I>().ptr);
    using Cd = typename Fd::CodecType;
    if constexpr (Fd::presence == Presence::Required || Fd::presence == Presence::Defaulted) {
      return Cd::from_value(std::forward<V>(v), slot, err);
    } else if constexpr (Fd::presence != Presence::Extras && detail::kReadsMemberFrom<Cd, typename Fd::FieldType, V>) {
      return Cd::member_from_value(std::forward<V>(v), slot, err);
    } else if constexpr (Fd::presence == Presence::Optional || Fd::presence == Presence::Nullable) {
      if (v.is_null()) {
        slot.reset();
        return true;
      }
      return Cd::from_value(std::forward<V>(v), slot.emplace(), err);
    } else if constexpr (Fd::presence == Presence::ThreeState) {
      if (v.is_null()) {
        slot.set_null();
        return true;
      }
      return Cd::from_value(std::forward<V>(v), slot.emplace(), err);
    } else {
      return false;
    }
  }

  using TextReader = bool (*)(Reader&, T&);
  using ValueReader = bool (*)(const Value&, T&, std::string&);
  using ValueTaker = bool (*)(Value&&, T&, std::string&);
  template <std::size_t... I>
  static constexpr std::array<TextReader, N> text_readers(std::index_sequence<I...>) {
    return {&read_member<I>...};
  }
  template <std::size_t... I>
  static constexpr std::array<ValueReader, N> value_readers(std::index_sequence<I...>) {
    return {&member_from_value<I, const Value&>...};
  }
  template <std::size_t... I>
  static constexpr std::array<ValueTaker, N> value_takers(std::index_sequence<I...>) {
    return {&member_from_value<I, Value>...};
  }
  static constexpr std::array<TextReader, N> kTextReaders = text_readers(std::make_index_sequence<N>());
  static constexpr std::array<ValueReader, N> kValueReaders = value_readers(std::make_index_sequence<N>());
  static constexpr std::array<ValueTaker, N> kValueTakers = value_takers(std::make_index_sequence<N>());

  // The first required member not seen, in declared order; empty when none is missing.
  static std::string_view first_missing(std::uint64_t seen) {
    for (std::size_t i = 0; i < N; ++i)
      if (kPresence[i] == Presence::Required && !(seen & (std::uint64_t{1} << i))) return kNames[i];
    return {};
  }

  static std::string element_count_text() {
    std::string s(schema().type_text);
    s += " with ";
    s += std::to_string(kKnownCount);
    s += kKnownCount == 1 ? " element" : " elements";
    return s;
  }

  // -- from text

  static bool visit_members(Reader& r, T& out) {
    std::uint64_t seen = 0;
    bool first = true;
    for (;;) {
      std::string_view key;
      int k = r.next_key(first, key);
      if (k < 0) return false;
      if (k == 0) break;
      int i = match(key);
      if (i >= 0) {
        std::uint64_t bit = std::uint64_t{1} << i;
        if (seen & bit) return r.fail_unplaced(duplicate_field(kNames[i]));
        seen |= bit;
        if (!r.object_colon() || !kTextReaders[i](r, out)) return false;
      } else if constexpr (kHasExtras) {
        std::string owned(key);
        Value v;
        if (!r.object_colon() || !r.take_member() || !r.read_value(v)) return false;
        extras_of(out).put(std::move(owned), std::move(v));
      } else {
        return r.fail_unplaced(unknown_field(key, kKnownNames.data(), kKnownCount));
      }
    }
    std::string_view missing = first_missing(seen);
    if (!missing.empty()) return r.fail_unplaced(missing_field(missing));
    return true;
  }

  template <std::size_t I>
  static bool element_at(Reader& r, T& out, bool& first, bool& ended, std::size_t& count) {
    if constexpr (F<I>::presence == Presence::Extras) {
      return true;
    } else {
      if (!ended) {
        int k = r.next_element(first);
        if (k < 0) return false;
        ended = k == 0;
      }
      if (ended) {
        if constexpr (F<I>::presence == Presence::Defaulted) return true;
        return r.fail_unplaced(invalid_length(count, element_count_text()));
      }
      ++count;
      return read_member<I>(r, out);
    }
  }

  template <std::size_t... I>
  static bool visit_elements(Reader& r, T& out, std::index_sequence<I...>) {
    bool first = true, ended = false;
    std::size_t count = 0;
    return (element_at<I>(r, out, first, ended, count) && ...);
  }

  static bool read(Reader& r, T& out) {
    int c = r.peek_ws();
    if (c < 0) return r.fail_ahead(kEofValue);
    if (c == '{') {
      if (!r.enter()) return false;
      r.eat();
      bool ok = visit_members(r, out);
      r.leave();
      return r.finish_object(ok);
    }
    if constexpr (!kHasExtras) {
      if (c == '[') {
        if (!r.enter()) return false;
        r.eat();
        bool ok = visit_elements(r, out, std::make_index_sequence<N>());
        r.leave();
        return r.finish_array(ok);
      }
    }
    return r.invalid_type_ahead(schema().type_text);
  }

  // -- from a value

  template <std::size_t I>
  static bool element_from_value(const Array& a, T& out, std::size_t& pos, std::string& err) {
    if constexpr (F<I>::presence == Presence::Extras) {
      return true;
    } else {
      if (pos >= a.size()) {
        if constexpr (F<I>::presence == Presence::Defaulted) return true;
        err = invalid_length(pos, element_count_text());
        return false;
      }
      return member_from_value<I, const Value&>(a[pos++], out, err);
    }
  }

  template <std::size_t... I>
  static bool elements_from_value(const Array& a, T& out, std::string& err, std::index_sequence<I...>) {
    std::size_t pos = 0;
    if (!(element_from_value<I>(a, out, pos, err) && ...)) return false;
    if (pos < a.size()) {
      err = invalid_length(a.size(), "fewer elements in array");
      return false;
    }
    return true;
  }

  // From a value (the buffered form included); `Value&&` takes its parts over.
  template <class V>
  static bool from_value(V&& v, T& out, std::string& err) {
    if (v.is_text()) {
      Value opened;
      return open_counted(v, opened, err) && from_value(std::move(opened), out, err);
    }
    if (auto* o = v.if_object()) {
      std::uint64_t seen = 0;
      for (auto& m : *o) {
        int i = match(m.key);
        if (i >= 0) {
          std::uint64_t bit = std::uint64_t{1} << i;
          if (seen & bit) {
            err = duplicate_field(kNames[i]);
            return false;
          }
          seen |= bit;
          bool ok;
          if constexpr (detail::kTakes<V>)
            ok = kValueTakers[i](std::move(m.value), out, err);
          else
            ok = kValueReaders[i](m.value, out, err);
          if (!ok) return false;
        } else if constexpr (kHasExtras) {
          if constexpr (detail::kTakes<V>) {
            merge_repeated_keys(m.value);
            extras_of(out).put(std::move(m.key), std::move(m.value));
          } else {
            extras_of(out).put(m.key, merged_copy(m.value));
          }
        } else {
          err = unknown_field(m.key, kKnownNames.data(), kKnownCount);
          return false;
        }
      }
      std::string_view missing = first_missing(seen);
      if (!missing.empty()) {
        err = missing_field(missing);
        return false;
      }
      return true;
    }
    if constexpr (!kHasExtras) {
      if (const Array* a = v.if_array()) return elements_from_value(*a, out, err, std::make_index_sequence<N>());
    }
    err = invalid_type(describe(v), schema().type_text);
    return false;
  }

  // -- writers

  template <std::size_t I>
  static constexpr detail::KeyText<kNames[I].size()> kKeyText{kNames[I]};

  template <std::size_t I>
  static void write_member(std::string& out, const T& v, bool& first) {
    using Fd = F<I>;
    const auto& slot = v.*(field<I>().ptr);
    if constexpr (Fd::presence == Presence::Required || Fd::presence == Presence::Defaulted) {
      kKeyText<I>.write(out, first);
      Fd::CodecType::write(out, slot);
    } else if constexpr (detail::kWritesMember<typename Fd::CodecType, typename Fd::FieldType>) {
      // The codec writes the member itself (key and value) once the member is to be written.
      bool present;
      if constexpr (Fd::presence == Presence::ThreeState)
        present = slot.is_present();
      else
        present = Fd::presence != Presence::Optional || slot.has_value();
      if (present) {
        ObjectWriter w(out, first);
        Fd::CodecType::write_member(w, slot);
      }
    } else if constexpr (Fd::presence == Presence::Optional) {
      if (slot) {
        kKeyText<I>.write(out, first);
        Fd::CodecType::write(out, *slot);
      }
    } else if constexpr (Fd::presence == Presence::Nullable) {
      kKeyText<I>.write(out, first);
      if (slot)
        Fd::CodecType::write(out, *slot);
      else
        out.append("null", 4);
    } else if constexpr (Fd::presence == Presence::ThreeState) {
      if (slot.is_present()) {
        kKeyText<I>.write(out, first);
        if (slot.has_value())
          Fd::CodecType::write(out, *slot);
        else
          out.append("null", 4);
      }
    } else {
      append_members(out, first, slot);
    }
  }

  template <std::size_t... I>
  static void write_members(std::string& out, const T& v, std::index_sequence<I...>) {
    bool first = true;
    (write_member<I>(out, v, first), ...);
  }

  static void write(std::string& out, const T& v) {
    out.push_back('{');
    write_members(out, v, std::make_index_sequence<N>());
    out.push_back('}');
  }

  // The members alone, into an object whose earlier members `first` accounts for.
  template <std::size_t... I>
  static void write_members_after(std::string& out, const T& v, bool& first, std::index_sequence<I...>) {
    (write_member<I>(out, v, first), ...);
  }
  static void write_fields(std::string& out, const T& v, bool& first) {
    write_members_after(out, v, first, std::make_index_sequence<N>());
  }

  // The declared names are distinct, so into an object that started empty (`fresh`) a declared
  // member is appended without looking for its key; into one that already held entries (a tagged
  // union's tag) it is put.
  static void put_declared(ObjectBuilder& b, bool fresh, std::string_view name, Value value) {
    if (fresh)
      b.object.append_new(std::string(name), std::move(value));
    else
      json_object_put_value(b, name, std::move(value));
  }

  template <std::size_t I>
  static void put_member(ObjectBuilder& b, bool fresh, const T& v) {
    using Fd = F<I>;
    const auto& slot = v.*(field<I>().ptr);
    constexpr std::string_view name = std::get<I>(schema_of<T>.fields).name;
    if constexpr (Fd::presence == Presence::Required || Fd::presence == Presence::Defaulted) {
      put_declared(b, fresh, name, Fd::CodecType::to_value(slot));
    } else if constexpr (Fd::presence == Presence::Optional) {
      if (slot) put_declared(b, fresh, name, Fd::CodecType::to_value(*slot));
    } else if constexpr (Fd::presence == Presence::Nullable) {
      put_declared(b, fresh, name, slot ? Fd::CodecType::to_value(*slot) : Value());
    } else if constexpr (Fd::presence == Presence::ThreeState) {
      if (slot.is_present()) put_declared(b, fresh, name, slot.has_value() ? Fd::CodecType::to_value(*slot) : Value());
    } else {
      json_object_put_extras(b, slot);
    }
  }

  template <std::size_t... I>
  static void put_members(ObjectBuilder& b, bool fresh, const T& v, std::index_sequence<I...>) {
    (put_member<I>(b, fresh, v), ...);
  }

  // Known members in declared order, then the extras with put semantics (an extra key equal to a
  // member already put replaces that member's value in its place).
  static void put_into(ObjectBuilder& b, const T& v) {
    put_members(b, b.object.empty(), v, std::make_index_sequence<N>());
  }

  // How many members put_member<I> puts for `v` (the extras: as many as they hold).
  template <std::size_t I>
  static std::size_t members_put(const T& v) {
    using Fd = F<I>;
    const auto& slot = v.*(field<I>().ptr);
    if constexpr (Fd::presence == Presence::Required || Fd::presence == Presence::Defaulted ||
                  Fd::presence == Presence::Nullable) {
      return 1;
    } else if constexpr (Fd::presence == Presence::Optional) {
      return slot ? 1 : 0;
    } else if constexpr (Fd::presence == Presence::ThreeState) {
      return slot.is_present() ? 1 : 0;
    } else {
      return slot.size();
    }
  }
  template <std::size_t... I>
  static std::size_t members_put_all(const T& v, std::index_sequence<I...>) {
    return (members_put<I>(v) + ... + std::size_t{0});
  }

  // At most this many members are put for `v` (known members present, then the extras; fewer
  // when an extra replaces a member), so that an object is made with its room at once and no more.
  static std::size_t member_bound(const T& v) { return members_put_all(v, std::make_index_sequence<N>()); }

  static Value to_value(const T& v) {
    ObjectBuilder b;
    b.object.reserve(member_bound(v));
    put_into(b, v);
    return std::move(b).finish();
  }
};

// ---- untagged unions -----------------------------------------------------------------------

namespace detail {

template <class... A>
std::variant<A...> variant_base_of(const std::variant<A...>&);

}  // namespace detail

template <class T>
using variant_base_t = decltype(detail::variant_base_of(std::declval<const T&>()));

template <class T>
struct SchemaCodec<T, UntaggedSchema<T>> {
  using V = variant_base_t<T>;
  static constexpr std::size_t N = std::variant_size_v<V>;

  // A form that does not match gives back the items it took; once one ran out of the budget, no
  // other form is tried.
  template <std::size_t I>
  static bool try_form(const Value& v, T& out, std::string& err) {
    using A = std::variant_alternative_t<I, V>;
    std::string_view too_many;
    if (ItemBudget::spent(too_many)) return false;
    const std::size_t left = ItemBudget::left();
    A tmp{};
    if (!Codec<A>::from_value(v, tmp, err)) {
      if (!ItemBudget::spent(too_many)) ItemBudget::give_back(left);
      return false;
    }
    static_cast<V&>(out).template emplace<I>(std::move(tmp));
    return true;
  }

  template <std::size_t... I>
  static bool try_forms(const Value& v, T& out, std::string& err, std::index_sequence<I...>) {
    return (try_form<I>(v, out, err) || ...);
  }

  // Every form is tried on the same value, so nothing is taken over (a value held as text is
  // opened once for all of them).
  static bool from_value(const Value& v, T& out, std::string& err) {
    if (v.is_text()) {
      Value opened;
      return open_counted(v, opened, err) && from_value(std::move(opened), out, err);
    }
    if (try_forms(v, out, err, std::make_index_sequence<N>())) return true;
    err = no_form_matched();
    return false;
  }

  static bool read(Reader& r, T& out) {
    Value buffered;
    if (!r.read_buffered_opened(buffered)) return false;
    std::string err;
    if (try_forms(buffered, out, err, std::make_index_sequence<N>())) return true;
    return r.fail_unplaced(no_form_matched());
  }

  // Why no form read: none matched, unless one ran out of the item budget (json/item_budget.h),
  // which is the reason then, whatever the other forms say.
  static std::string no_form_matched() {
    std::string_view too_many;
    if (ItemBudget::spent(too_many)) return std::string(too_many);
    return no_variant_matched(schema_of<T>.name);
  }

  static void write(std::string& out, const T& v) {
    std::visit([&](const auto& a) { Codec<std::decay_t<decltype(a)>>::write(out, a); }, static_cast<const V&>(v));
  }

  static Value to_value(const T& v) {
    return std::visit([](const auto& a) { return Codec<std::decay_t<decltype(a)>>::to_value(a); },
                      static_cast<const V&>(v));
  }
};

// ---- unions tagged by a key ----------------------------------------------------------------

template <class T, std::size_t K>
struct SchemaCodec<T, TaggedSchema<T, K>> {
  using V = variant_base_t<T>;
  static constexpr std::size_t N = std::variant_size_v<V>;
  static_assert(N == K + 1, "a tagged union names every alternative but the last, which is the raw object");
  static_assert(std::is_same_v<std::variant_alternative_t<N - 1, V>, Object>,
                "the last alternative of a tagged union is json::Object");

  static constexpr const auto& schema() { return schema_of<T>; }

  template <std::size_t I>
  static bool read_member(Object&& rest, T& out, std::string& err) {
    using A = std::variant_alternative_t<I, V>;
    A member{};
    Value taken(std::move(rest));
    if (!Codec<A>::from_value(std::move(taken), member, err)) return false;
    static_cast<V&>(out).template emplace<I>(std::move(member));
    return true;
  }

  template <std::size_t... I>
  static bool read_selected(std::size_t which, Object&& rest, T& out, std::string& err, std::index_sequence<I...>) {
    bool ok = false;
    (void)((which == I ? (ok = read_member<I>(std::move(rest), out, err), true) : false) || ...);
    return ok;
  }

  // The dispatch on one object value, taken over.
  static bool dispatch(Value&& v, T& out, std::string& err) {
    if (v.is_text()) {
      Value opened;
      if (!open_counted(v, opened, err)) return false;
      v = std::move(opened);
    }
    const std::string_view key = schema().tag_key;
    Object* o = v.if_object();
    const Value* tag = o ? o->find(key) : nullptr;
    if (!tag) {
      err = missing_field(key);
      return false;
    }
    if (!tag->is_string()) {
      err = "`";
      err.append(key);
      err += "` must be a string naming the variant, found ";
      append_value(err, *tag);
      return false;
    }
    const std::string& name = tag->as_string();
    for (std::size_t i = 0; i < K; ++i) {
      if (schema().names[i] == name) {
        o->take(key);
        return read_selected(i, std::move(*o), out, err, std::make_index_sequence<K>());
      }
    }
    static_cast<V&>(out).template emplace<N - 1>(std::move(*o));
    return true;
  }

  using Dispatcher = bool (*)(Value&&, T&, std::string&);

  // From text: the element is read whole as a value first (its tag may stand anywhere), then
  // handed to `Dispatch` (the dispatch above, or a named function that runs it).
  template <Dispatcher Dispatch>
  static bool read_then(Reader& r, T& out) {
    Value v;
    if (!r.read_value_opened(v)) return false;
    std::string err;
    if (!Dispatch(std::move(v), out, err)) return r.fail_unplaced(std::move(err));
    return true;
  }

  static bool read(Reader& r, T& out) { return read_then<&dispatch>(r, out); }
  static bool from_value(const Value& v, T& out, std::string& err) { return dispatch(merged_copy(v), out, err); }
  static bool from_value(Value&& v, T& out, std::string& err) { return dispatch(std::move(v), out, err); }

  template <std::size_t I>
  static void write_alt(std::string& out, const T& v) {
    const auto& a = std::get<I>(static_cast<const V&>(v));
    if constexpr (I == N - 1) {
      Codec<Object>::write(out, a);
    } else {
      out.push_back('{');
      bool first = true;
      detail::write_key(out, first, schema().tag_key);
      append_string(out, schema().names[I]);
      Codec<std::variant_alternative_t<I, V>>::write_fields(out, a, first);
      out.push_back('}');
    }
  }

  template <std::size_t I>
  static Value alt_value(const T& v) {
    const auto& a = std::get<I>(static_cast<const V&>(v));
    if constexpr (I == N - 1) {
      return Value(a);
    } else {
      ObjectBuilder b;
      b.object.reserve(1 + Codec<std::variant_alternative_t<I, V>>::member_bound(a));
      json_object_put_tag(b, schema().tag_key, schema().names[I]);
      Codec<std::variant_alternative_t<I, V>>::put_into(b, a);
      return std::move(b).finish();
    }
  }

  template <std::size_t... I>
  static void write_any(std::string& out, const T& v, std::index_sequence<I...>) {
    (void)((v.index() == I ? (write_alt<I>(out, v), true) : false) || ...);
  }
  template <std::size_t... I>
  static Value value_any(const T& v, std::index_sequence<I...>) {
    Value result;
    (void)((v.index() == I ? (result = alt_value<I>(v), true) : false) || ...);
    return result;
  }

  // A member: the tag first, then the member's fields; the raw object: unchanged.
  static void write(std::string& out, const T& v) { write_any(out, v, std::make_index_sequence<N>()); }
  static Value to_value(const T& v) { return value_any(v, std::make_index_sequence<N>()); }
};

// The codec of a tagged union whose dispatch is a named function of the union's module:
// `Dispatch` takes one element's value over and runs `SchemaCodecOf<T>::dispatch`, so every read
// of an element, from text or from a value, goes through it. Declared, in namespace json, as
// the union's codec: `template <> struct Codec<Thing> : DispatchCodec<Thing, &thing_from_value> {};`
template <class T, typename SchemaCodecOf<T>::Dispatcher Dispatch>
struct DispatchCodec : SchemaCodecOf<T> {
  static bool read(Reader& r, T& out) { return SchemaCodecOf<T>::template read_then<Dispatch>(r, out); }
  static bool from_value(const Value& v, T& out, std::string& err) { return Dispatch(merged_copy(v), out, err); }
  static bool from_value(Value&& v, T& out, std::string& err) { return Dispatch(std::move(v), out, err); }
};

// A T from a value taken over (a tagged union dispatches on it without copying the object).
template <class T>
Result<T, Error> from_value(Value&& v) {
  T out{};
  std::string e;
  if (!Codec<T>::from_value(std::move(v), out, e)) return err(Error{std::move(e)});
  return out;
}

}  // namespace sorvane::json
