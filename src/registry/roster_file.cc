/*
 * Turns roster text into a RegistryFile by walking one parsed event list twice. The first walk
 * takes the document as generic YAML and refuses repeated keys and scalars that do not resolve;
 * the second fills the typed structs from key tables built when compiling. Each walk has its own
 * Cursor, which holds its depth and alias limits, and passes a Path down the recursion to word its
 * errors. The first error ends the read, so whatever the generic walk refuses is reported ahead of
 * any typed fault.
 */
#include "registry/roster_file.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "registry/yaml_events.h"
#include "registry/yaml_scalar.h"

namespace sorvane::registry {
namespace {

using yaml::Event;
using yaml::EventKind;
using yaml::Mark;
using yaml::ScalarValue;

using Text = Result<void, std::string>;

// Also the whole message, without path or position, when the typed reading meets a Void event
// where it needs a value.
constexpr std::string_view kEndOfStream = "EOF while parsing a value";
constexpr std::string_view kMoreThanOneDocument =
    "deserializing from YAML containing more than one document is not supported";

// ---------------------------------------------------------------------------------------------
// Paths: where a value sits, printed as mapping keys joined by "." with sequence indexes in
// brackets ("providers.openai.models.openai/gpt-5.supported_apis[0].api"). A value under a key
// that is not a plain piece of text is "?".

struct Path {
  enum class Kind : std::uint8_t { Root, Seq, Map, Unknown };
  Kind kind = Kind::Root;
  // Points at a Path in a calling frame, so a Path is valid only while its ancestors are. `key` is
  // a view too, of the key event's text when made by entry().
  const Path* parent = nullptr;
  std::string_view key;
  std::size_t index = 0;

  static Path seq(const Path& parent, std::size_t index) { return Path{Kind::Seq, &parent, {}, index}; }
  static Path map(const Path& parent, std::string_view key) { return Path{Kind::Map, &parent, key, 0}; }
  static Path unknown(const Path& parent) { return Path{Kind::Unknown, &parent, {}, 0}; }
  // The path of the value under the key event `key` of the mapping at `parent`.
  static Path entry(const Path& parent, const Event& key) {
    // An alias used as a key is not followed here, so its value is shown under `?` even if it
    // leads to a scalar.
    return key.kind == EventKind::Scalar ? map(parent, key.value) : unknown(parent);
  }
};

void append_path(std::string& out, const Path& p);

// The root adds nothing before a key, so a top key prints as `providers` and not `.providers`. A
// sequence calls append_path on its parent directly, so the first item of a top-level sequence
// prints as `.[0]`.
void append_parent(std::string& out, const Path& p) {
  if (p.kind == Path::Kind::Root) return;
  append_path(out, p);
  out += '.';
}

void append_path(std::string& out, const Path& p) {
  switch (p.kind) {
    case Path::Kind::Root:
      out += '.';
      return;
    case Path::Kind::Seq:
      append_path(out, *p.parent);
      out += '[';
      out += std::to_string(p.index);
      out += ']';
      return;
    case Path::Kind::Map:
      append_parent(out, *p.parent);
      out += p.key;
      return;
    case Path::Kind::Unknown:
      append_parent(out, *p.parent);
      out += '?';
      return;
  }
}

// "{path}: {message} at line L column C"; no path at the root, no position at the very start.
std::string fault(const Path& path, Mark mark, std::string_view message) {
  std::string out;
  if (path.kind != Path::Kind::Root) {
    append_path(out, path);
    out += ": ";
  }
  out += message;
  yaml::append_position(out, mark);
  return out;
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
template <std::size_t N>
std::string name_list(const std::array<std::string_view, N>& names) {
  std::string out;
  if (N == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  if (N >= 3) out = "one of ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i != 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

// Tells a value left blank from one that is written. `~` and `null` have text and a quoted empty
// string is not plain, so none of them passes; where a collection or struct is read directly they
// are a wrong type.
bool is_empty_plain(const Event& e) { return e.kind == EventKind::Scalar && e.plain && e.value.empty(); }

// ---------------------------------------------------------------------------------------------
// The walk over the event list shared by both readings: bounds, aliases and the two limits.

constexpr int kDepthLimit = 128;
constexpr std::size_t kRepetitionFactor = 100;

// Holds the limits of one walk but no position. Callers keep positions as indexes into the event
// list, which lets a reader follow an alias with a second index and leave the first where it was.
class Cursor {
 public:
  explicit Cursor(const yaml::Document& doc) : doc_(doc) {}

  // The event at `pos`. Running past the end of a document cut short reports why it was.
  Result<const Event*, std::string> peek(std::size_t pos) const {
    if (pos < doc_.events.size()) return &doc_.events[pos];
    return err(doc_.error ? *doc_.error : std::string(kEndOfStream));
  }
  // Leaves `pos` unchanged when the events have run out.
  Result<const Event*, std::string> next(std::size_t& pos) {
    SORVANE_TRY(const Event* e, peek(pos));
    ++pos;
    return e;
  }

  // Where an alias leads. Every alias followed counts, replays included, against a budget of
  // 100 times the document's events, so a small text cannot expand without bound.
  Result<std::size_t, std::string> jump(const Event& alias) {
    // With 50 events the budget is 5000: the 5000th jump passes and the next one fails.
    if (++jumps_ > doc_.events.size() * kRepetitionFactor) return err(std::string("repetition limit exceeded"));
    return alias.target;
  }

  // Bounds the recursion of both readings: 128 collections may be open at once, those reached
  // through aliases included, and the next one fails. Each success is paired with one leave() when
  // the collection closes. Error returns skip leave(), which does no harm because an error
  // abandons the whole walk and its cursor.
  Text enter(Mark mark) {
    if (remaining_depth_ == 0) {
      std::string message = "recursion limit exceeded";
      yaml::append_position(message, mark);
      return err(std::move(message));
    }
    --remaining_depth_;
    return {};
  }
  void leave() { ++remaining_depth_; }

 private:
  // A reference, so the document must outlive the cursor.
  const yaml::Document& doc_;
  std::size_t jumps_ = 0;
  int remaining_depth_ = kDepthLimit;
};

// ---------------------------------------------------------------------------------------------
// First reading: the document as a generic YAML value. It keeps nothing but refuses a key
// repeated within one mapping, comparing keys as values (so `1` and `"1"` differ, `0x1` and `1`
// do not, and mappings compare regardless of their key order).

class GenericReading {
 public:
  explicit GenericReading(Cursor& cursor) : cur_(cursor) {}

  // Walks one node. With `canon`, also writes an encoding that is equal for equal values; with
  // `desc`, how a duplicate-entry message names the value as a key.
  Text node(std::size_t& pos, const Path& path, std::string* canon, std::string* desc) {
    SORVANE_TRY(const Event* e, cur_.next(pos));
    switch (e->kind) {
      case EventKind::Alias: {
        // The replay advances the local `target`, so `pos` stays one past the alias and the caller
        // carries on from there. Errors inside the replay name the path where the alias stands,
        // not the one where its anchor does.
        SORVANE_TRY(std::size_t target, cur_.jump(*e));
        return node(target, path, canon, desc);
      }
      case EventKind::Void:
        // The same encoding as a null scalar, so the two compare equal as keys.
        if (canon) *canon = "~";
        if (desc) *desc = "with null key";
        return {};
      case EventKind::Scalar:
        return scalar(*e, path, canon, desc);
      case EventKind::SequenceStart:
        return sequence(*e, pos, path, canon, desc);
      case EventKind::MappingStart:
        return mapping(*e, pos, path, canon, desc);
      case EventKind::SequenceEnd:
      case EventKind::MappingEnd:
        break;
    }
    // The event list is balanced, so a node never begins with a closing event.
    return err(fault(path, e->mark, "unexpected end of a collection"));
  }

 private:
  // The length in front keeps neighbouring parts apart: `ab`, `c` becomes `2:ab1:c`, while `a`,
  // `bc` becomes `1:a2:bc`. Without it, different collections could share an encoding and be taken
  // for duplicates.
  static void add_part(std::string& canon, std::string_view part) {
    canon += std::to_string(part.size());
    canon += ':';
    canon += part;
  }

  Text scalar(const Event& e, const Path& path, std::string* canon, std::string* desc) {
    // Resolved even when no encoding is wanted, so that a scalar that cannot be resolved is an
    // error wherever it stands, including under keys the typed reading would reject later.
    auto resolved = yaml::resolve(e);
    if (!resolved) return err(fault(path, e.mark, resolved.error()));
    if (!canon && !desc) return {};
    const ScalarValue& v = *resolved;
    // The first character of the encoding marks the kind: the integer 1 gives `I1` and the quoted
    // text \"1\" gives `S1`, so they are different keys.
    std::string c, d;
    switch (v.kind) {
      case ScalarValue::Kind::Null:
        c = "~";
        d = "with null key";
        break;
      case ScalarValue::Kind::Bool:
        c = v.boolean ? "T" : "F";
        d = v.boolean ? "with key `true`" : "with key `false`";
        break;
      case ScalarValue::Kind::Integer:
        c = "I" + yaml::integer_text(v);
        d = "with key " + yaml::integer_text(v);
        break;
      case ScalarValue::Kind::Float: {
        double x = v.number == 0 ? 0.0 : v.number;  // -0.0 equals 0.0
        // A NaN differs from itself and has many bit patterns. All of them are given one encoding,
        // so two NaN keys count as a repeat.
        if (std::isnan(x)) x = std::numeric_limits<double>::quiet_NaN();
        std::uint64_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        c = "D" + std::to_string(std::isnan(x) ? 0x7ff8000000000000ULL : bits);
        d = "with key " + yaml::float_key_text(v.number);
        break;
      }
      case ScalarValue::Kind::Text:
        c = "S" + e.value;
        d = "with key " + yaml::quoted(e.value);
        break;
    }
    if (canon) *canon = std::move(c);
    if (desc) *desc = std::move(d);
    return {};
  }

  Text sequence(const Event& start, std::size_t& pos, const Path& path, std::string* canon, std::string* desc) {
    SORVANE_TRY_VOID(cur_.enter(start.mark));
    if (canon) *canon = "[";
    for (std::size_t i = 0;; ++i) {
      // Only peeked at, because node() must read the item's first event itself.
      SORVANE_TRY(const Event* e, cur_.peek(pos));
      if (e->kind == EventKind::SequenceEnd) {
        ++pos;
        break;
      }
      std::string item;
      // Items are encoded only when this sequence is part of a key. Elsewhere they are walked just
      // for their errors, and no encoding is built.
      SORVANE_TRY_VOID(node(pos, Path::seq(path, i), canon ? &item : nullptr, nullptr));
      if (canon) add_part(*canon, item);
    }
    cur_.leave();
    if (canon) *canon += ']';
    // Collections used as keys are not spelled out, so a repeat reads \"duplicate entry in YAML
    // map\".
    if (desc) *desc = "in YAML map";
    return {};
  }

  Text mapping(const Event& start, std::size_t& pos, const Path& path, std::string* canon, std::string* desc) {
    SORVANE_TRY_VOID(cur_.enter(start.mark));
    std::unordered_set<std::string> keys;
    std::vector<std::string> entries;
    for (;;) {
      SORVANE_TRY(const Event* k, cur_.peek(pos));
      if (k->kind == EventKind::MappingEnd) {
        ++pos;
        break;
      }
      Path value_path = Path::entry(path, *k);
      std::string key_canon, key_desc;
      // Keys are encoded even when the mapping itself needs no encoding, since repeats are refused
      // in every mapping. Errors within the key carry the mapping's path; only the value gets the
      // longer one.
      SORVANE_TRY_VOID(node(pos, path, &key_canon, &key_desc));
      // Refused before the second value is read, and positioned at the start of the mapping rather
      // than at the repeated key.
      if (!keys.insert(key_canon).second) return err(fault(path, start.mark, "duplicate entry " + key_desc));
      std::string value_canon;
      SORVANE_TRY_VOID(node(pos, value_path, canon ? &value_canon : nullptr, nullptr));
      if (canon) {
        // Key and value are joined as one entry so that sorting cannot part them. For `a: 1` the
        // parts `Sa` and `I1` make `2:Sa2:I1`, and the finished mapping is `{8:2:Sa2:I1}`.
        std::string entry;
        add_part(entry, key_canon);
        add_part(entry, value_canon);
        entries.push_back(std::move(entry));
      }
    }
    cur_.leave();
    if (canon) {
      // Sorting removes the written order, so `{a: 1, b: 2}` and `{b: 2, a: 1}` encode alike and
      // clash when both are keys of one mapping.
      std::sort(entries.begin(), entries.end());
      *canon = "{";
      for (const std::string& entry : entries) add_part(*canon, entry);
      *canon += '}';
    }
    if (desc) *desc = "in YAML map";
    return {};
  }

  Cursor& cur_;
};

// ---------------------------------------------------------------------------------------------
// Second reading: the typed roster. Each struct is one declaration of its keys, in order, each
// required or optional, and the text naming it where a value of the wrong kind is found.

template <class T, class M>
struct Key {
  std::string_view name;
  // The type of this pointer carries the field's type, which is what selects its reader in
  // TypedReading::value.
  M T::*member;
  bool required;
};
template <class T, class M>
constexpr Key<T, M> required_key(std::string_view name, M T::*member) {
  return {name, member, true};
}
template <class T, class M>
constexpr Key<T, M> optional_key(std::string_view name, M T::*member) {
  return {name, member, false};
}

// Left undefined, so a type that falls through to structure() without its own specialisation does
// not compile. The order of `keys` is the order in which an unknown-field message lists the names
// and in which missing fields are looked for.
template <class T>
struct Schema;

template <>
struct Schema<RegistryFile> {
  static constexpr std::string_view expected = "struct RegistryFile";
  static constexpr auto keys = std::make_tuple(required_key("providers", &RegistryFile::providers));
};

template <>
struct Schema<ProviderEntry> {
  static constexpr std::string_view expected = "struct ProviderEntry";
  static constexpr auto keys = std::make_tuple(required_key("base_url", &ProviderEntry::base_url),
                                               optional_key("env_api_key", &ProviderEntry::env_api_key),
                                               optional_key("auth", &ProviderEntry::auth),
                                               optional_key("models", &ProviderEntry::models));
};

template <>
struct Schema<ModelEntry> {
  static constexpr std::string_view expected = "struct ModelEntry";
  static constexpr auto keys = std::make_tuple(required_key("supported_apis", &ModelEntry::supported_apis),
                                               optional_key("model", &ModelEntry::model),
                                               optional_key("capabilities", &ModelEntry::capabilities),
                                               optional_key("deprecation_date", &ModelEntry::deprecation_date));
};

template <>
struct Schema<SupportedApi> {
  static constexpr std::string_view expected = "struct SupportedApi";
  static constexpr auto keys = std::make_tuple(required_key("api", &SupportedApi::api));
};

template <>
struct Schema<Capabilities> {
  static constexpr std::string_view expected = "struct Capabilities";
  static constexpr auto keys =
      std::make_tuple(optional_key("max_input_tokens", &Capabilities::max_input_tokens),
                      optional_key("max_output_tokens", &Capabilities::max_output_tokens),
                      optional_key("max_concurrent_requests", &Capabilities::max_concurrent_requests));
};

// The closed sets of names a scalar may take.
template <class E>
struct Variants;

// Count and names come from the protocol rows, so a surface added there is accepted in rosters
// with no change here.
template <>
struct Variants<Api> {
  static constexpr std::string_view expected = "enum Api";
  static constexpr std::size_t count = kApiCount;
  static Api at(std::size_t i) { return Api::at(i); }
  static std::string_view name(std::size_t i) { return roster_name(at(i)); }
};

template <>
struct Variants<Auth> {
  static constexpr std::string_view expected = "enum Auth";
  static constexpr std::size_t count = kAuthCount;
  // Relies on Auth's values running from 0 to kAuthCount - 1 without gaps.
  static Auth at(std::size_t i) { return static_cast<Auth>(i); }
  static std::string_view name(std::size_t i) { return roster_name(at(i)); }
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsTextMap : std::false_type {};
// Matches only maps keyed by std::string; another map type would fall through to structure() and
// need a Schema.
template <class T>
struct IsTextMap<std::map<std::string, T>> : std::true_type {};

// Each Key in the tuple has a type of its own, so the names are copied into an array that can be
// searched with a run-time index.
template <class Tuple, std::size_t... I>
constexpr auto key_names(const Tuple& keys, std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::get<I>(keys).name...};
}

class TypedReading {
 public:
  explicit TypedReading(Cursor& cursor) : cur_(cursor) {}

  // Reads one node into `out`, with the reader chosen from the type of `out` when compiling.
  // Containers and structs call back into this for their parts. On success `pos` is one past the
  // whole node; on failure `out` may be partly filled and must not be used.
  template <class T>
  Text value(std::size_t& pos, const Path& path, T& out) {
    if constexpr (std::is_same_v<T, std::string>) {
      return text(pos, path, "a string", out, nullptr);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
      return u32(pos, path, out);
    } else if constexpr (requires { Variants<T>::count; }) {
      return variant(pos, path, out);
    } else if constexpr (IsOptional<T>::value) {
      return optional(pos, path, out);
    } else if constexpr (IsVector<T>::value) {
      return sequence(pos, path, out);
    } else if constexpr (IsTextMap<T>::value) {
      return map(pos, path, out);
    } else {
      return structure(pos, path, out);
    }
  }

 private:
  // The event that holds the node at `pos` (following an alias), with `pos` moved past the
  // node's first event. A node reached through an alias is read from a position of its own.
  Result<const Event*, std::string> open(std::size_t& pos, std::size_t& local, std::size_t*& cursor) {
    SORVANE_TRY(const Event* e, cur_.next(pos));
    cursor = &pos;
    // Suppose the alias is event 20 and leads to event 5. `pos` is already 21 and stays there,
    // `local` becomes 5 and then 6, and `cursor` points at `local`, so the caller reads the
    // children from 6 and its own walk later resumes at 21. Without an alias, `cursor` is `pos`
    // itself. `local` lives in the caller's frame because `cursor` is used after this returns.
    while (e->kind == EventKind::Alias) {
      SORVANE_TRY(std::size_t target, cur_.jump(*e));
      local = target;
      cursor = &local;
      SORVANE_TRY(const Event* t, cur_.next(local));
      e = t;
    }
    return e;
  }

  // "invalid type: {found}, expected {expected}" for the node that opens with `e`.
  std::string invalid_type(const Event& e, const Path& path, std::string_view expected) {
    std::string found;
    switch (e.kind) {
      case EventKind::Void:
        return std::string(kEndOfStream);
      case EventKind::Scalar: {
        auto v = yaml::resolve(e);
        // A scalar that does not resolve has no kind to describe, so its own error replaces the
        // type message.
        if (!v) return fault(path, e.mark, v.error());
        found = yaml::describe(*v, e.value);
        break;
      }
      case EventKind::SequenceStart:
        found = "sequence";
        break;
      case EventKind::MappingStart:
        found = "map";
        break;
      default:
        found = "unexpected event";
        break;
    }
    return fault(path, e.mark, "invalid type: " + found + ", expected " + std::string(expected));
  }

  // Any scalar is taken as its text, whatever it looks like.
  Text text(std::size_t& pos, const Path& path, std::string_view expected, std::string& out, Mark* mark) {
    std::size_t local = 0;
    std::size_t* at = nullptr;
    SORVANE_TRY(const Event* e, open(pos, local, at));
    if (e->kind != EventKind::Scalar) return err(invalid_type(*e, path, expected));
    // Taken without resolving, so a plain `null` or `1.0` stays those characters when a string is
    // read directly.
    out = e->value;
    if (mark) *mark = e->mark;
    return {};
  }

  Text u32(std::size_t& pos, const Path& path, std::uint32_t& out) {
    constexpr std::string_view kExpected = "u32";
    std::size_t local = 0;
    std::size_t* at = nullptr;
    SORVANE_TRY(const Event* e, open(pos, local, at));
    if (e->kind != EventKind::Scalar) return err(invalid_type(*e, path, kExpected));
    auto v = yaml::resolve(*e);
    if (!v) return err(fault(path, e->mark, v.error()));
    // The sign is held apart from the magnitude. 4294967295 is the largest value taken; 4294967296
    // is reported as an invalid value, while -1 skips this block and ends as a wrong type.
    if (v->kind == ScalarValue::Kind::Integer && !v->negative) {
      if (v->magnitude <= std::numeric_limits<std::uint32_t>::max()) {
        out = static_cast<std::uint32_t>(v->magnitude);
        return {};
      }
      return err(fault(path, e->mark, "invalid value: integer `" + yaml::integer_text(*v) + "`, expected u32"));
    }
    if (v->kind == ScalarValue::Kind::Float && e->plain) {
      // Decimal digits too many for any integer type still name an integer out of range.
      std::string_view digits = e->value;
      // Only a plus sign is dropped. A minus sign, a point or an exponent fails the digit test, so
      // `1.5` and `1e30` end as a wrong type.
      if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
      if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return err(fault(path, e->mark, "invalid value: integer `" + std::string(digits) + "`, expected u32"));
      }
    }
    return err(invalid_type(*e, path, kExpected));
  }

  template <class E>
  Text variant(std::size_t& pos, const Path& path, E& out) {
    std::size_t local = 0;
    std::size_t* at = nullptr;
    SORVANE_TRY(const Event* e, open(pos, local, at));
    if (e->kind != EventKind::Scalar) return err(invalid_type(*e, path, Variants<E>::expected));
    // Filled while searching, so it is complete exactly when nothing matched and the message has
    // to list every name. The match is on exact text, letter case included.
    std::array<std::string_view, Variants<E>::count> names;
    for (std::size_t i = 0; i < names.size(); ++i) {
      names[i] = Variants<E>::name(i);
      if (names[i] == e->value) {
        out = Variants<E>::at(i);
        return {};
      }
    }
    return err(fault(path, e->mark, "unknown variant `" + e->value + "`, expected " + name_list(names)));
  }

  // Absent and null read alike: an empty plain scalar, ~, null, Null, NULL or !!null.
  template <class T>
  Text optional(std::size_t& pos, const Path& path, std::optional<T>& out) {
    // Peeked at rather than taken, because value() has to read this event itself when the node is
    // not null.
    SORVANE_TRY(const Event* e, cur_.peek(pos));
    if (e->kind == EventKind::Alias) {
      ++pos;
      SORVANE_TRY(std::size_t target, cur_.jump(*e));
      // Follows the alias before testing for null, so an alias to a null reads as absent. As in
      // the generic reading, only `target` moves on from here.
      return optional(target, path, out);
    }
    bool null = e->kind == EventKind::Void;
    if (e->kind == EventKind::Scalar && e->plain) {
      bool null_text = e->value.empty() || e->value == "~" || e->value == "null" || e->value == "Null" ||
                       e->value == "NULL";
      // A tag outranks the look of the text: `!!str null` is kept as a value, while `!!null` makes
      // it absent provided the text resolves under that tag. Quoted text never gets here and so is
      // never null.
      if (e->tag.empty()) {
        null = null_text;
      } else if (e->tag == "tag:yaml.org,2002:null") {
        auto v = yaml::resolve(*e);
        if (!v) return err(fault(path, e->mark, v.error()));
        null = true;
      }
    }
    if (null) {
      ++pos;
      out.reset();
      return {};
    }
    // An empty value is put in place first because the reader writes into an existing object.
    out.emplace();
    return value(pos, path, *out);
  }

  template <class T>
  Text sequence(std::size_t& pos, const Path& path, std::vector<T>& out) {
    std::size_t local = 0;
    std::size_t* at = nullptr;
    SORVANE_TRY(const Event* e, open(pos, local, at));
    out.clear();
    // A blank value reads as an empty list. open() has already moved past it, so nothing is left
    // to consume.
    if (is_empty_plain(*e)) return {};
    if (e->kind != EventKind::SequenceStart) return err(invalid_type(*e, path, "a sequence"));
    SORVANE_TRY_VOID(cur_.enter(e->mark));
    for (std::size_t i = 0;; ++i) {
      // Children are read through `at`, which open() has set to `pos` or, behind an alias, to
      // `local`. Using `pos` here would read what follows the alias instead of the anchored items.
      SORVANE_TRY(const Event* item, cur_.peek(*at));
      if (item->kind == EventKind::SequenceEnd) {
        ++*at;
        break;
      }
      T element{};
      SORVANE_TRY_VOID(value(*at, Path::seq(path, i), element));
      out.push_back(std::move(element));
    }
    cur_.leave();
    return {};
  }

  // A mapping from text keys; a key given twice in two spellings (`1` and "1") keeps the later.
  template <class T>
  Text map(std::size_t& pos, const Path& path, std::map<std::string, T>& out) {
    std::size_t local = 0;
    std::size_t* at = nullptr;
    SORVANE_TRY(const Event* e, open(pos, local, at));
    out.clear();
    if (is_empty_plain(*e)) return {};
    if (e->kind != EventKind::MappingStart) return err(invalid_type(*e, path, "a map"));
    SORVANE_TRY_VOID(cur_.enter(e->mark));
    for (;;) {
      SORVANE_TRY(const Event* k, cur_.peek(*at));
      if (k->kind == EventKind::MappingEnd) {
        ++*at;
        break;
      }
      Path value_path = Path::entry(path, *k);
      std::string key;
      // Reading the key also moves the cursor on to its value. text() follows an alias used as a
      // key, so the entry gets its real name even though `value_path` shows `?`.
      SORVANE_TRY_VOID(text(*at, path, "a string", key, nullptr));
      T item{};
      SORVANE_TRY_VOID(value(*at, value_path, item));
      // Two such keys get past the generic reading because it compares values (`I1` against `S1`),
      // but here both are the text `1`. A plain emplace would keep the earlier one.
      out.insert_or_assign(std::move(key), std::move(item));
    }
    cur_.leave();
    return {};
  }

  // Fields differ in type, so a run-time index cannot pick one directly. The fold compares `index`
  // with each position in turn, reads into the field that matches, and stops there because the
  // matching branch yields true. For index 1 of ProviderEntry, position 0 gives false, env_api_key
  // is read, and the rest are skipped. An index outside the keys would read nothing and leave
  // `pos` on the value, so the caller rules that out first.
  template <class T, class Tuple, std::size_t... I>
  Text member(const Tuple& keys, std::size_t index, std::size_t& pos, const Path& path, T& out,
              std::index_sequence<I...>) {
    Text result;
    (void)((index == I ? (result = value(pos, path, out.*(std::get<I>(keys).member)), true) : false) || ...);
    return result;
  }

  template <class T>
  Text structure(std::size_t& pos, const Path& path, T& out) {
    constexpr const auto& keys = Schema<T>::keys;
    constexpr std::size_t kCount = std::tuple_size_v<std::decay_t<decltype(keys)>>;
    using Indexes = std::make_index_sequence<kCount>;
    // Built when compiling from the schema; positions in `kNames`, `kRequired` and `seen` all mean
    // the same key.
    static constexpr auto kNames = key_names(keys, Indexes{});
    static constexpr std::array<bool, kCount> kRequired = std::apply(
        [](const auto&... k) { return std::array<bool, kCount>{k.required...}; }, keys);

    std::size_t local = 0;
    std::size_t* at = nullptr;
    SORVANE_TRY(const Event* e, open(pos, local, at));
    std::array<bool, kCount> seen{};
    if (e->kind == EventKind::MappingStart) {
      SORVANE_TRY_VOID(cur_.enter(e->mark));
      for (;;) {
        SORVANE_TRY(const Event* k, cur_.peek(*at));
        if (k->kind == EventKind::MappingEnd) {
          ++*at;
          break;
        }
        Path value_path = Path::entry(path, *k);
        std::string name;
        Mark key_mark;
        SORVANE_TRY_VOID(text(*at, path, "field identifier", name, &key_mark));
        // A name that is not found gives the end of the array, which is `kCount`.
        std::size_t index = std::find(kNames.begin(), kNames.end(), name) - kNames.begin();
        if (index == kCount) {
          return err(fault(path, key_mark, "unknown field `" + name + "`, expected " + name_list(kNames)));
        }
        // Positioned at the start of the mapping, as the generic reading does for a repeat; an
        // unknown field is positioned at its key.
        if (seen[index]) return err(fault(path, e->mark, "duplicate field `" + name + "`"));
        seen[index] = true;
        SORVANE_TRY_VOID(member(keys, index, *at, value_path, out, Indexes{}));
      }
      cur_.leave();
    } else if (!is_empty_plain(*e)) {
      return err(invalid_type(*e, path, Schema<T>::expected));
    }
    // A blank value arrives here with nothing seen. Capabilities then passes, as none of its keys
    // is required, while ProviderEntry fails with missing field `base_url`. The first missing key
    // in declared order is the one reported.
    for (std::size_t i = 0; i < kCount; ++i) {
      if (kRequired[i] && !seen[i]) {
        return err(fault(path, e->mark, "missing field `" + std::string(kNames[i]) + "`"));
      }
    }
    return {};
  }

  Cursor& cur_;
};

}  // namespace

Result<RegistryFile, std::string> read_roster_text(std::string_view text) {
  // Must stay alive for the whole function: both cursors refer to it, and the events they hand out
  // point into it.
  const yaml::Document doc = yaml::load(text);
  const Path root;
  {
    Cursor cursor(doc);
    GenericReading generic(cursor);
    std::size_t pos = 0;
    SORVANE_TRY_VOID(generic.node(pos, root, nullptr, nullptr));
    // Tested after the walk, so a repeated key in the events before the break is reported ahead of
    // the parse error. The test is still needed when the walk succeeds, since it ends with the
    // first node and may not reach the place where parsing stopped.
    if (doc.error) return err(*doc.error);
    if (doc.more_documents) return err(std::string(kMoreThanOneDocument));
  }
  // A new cursor, so the jumps counted in the first reading do not use up the budget of the
  // second, which starts again from event 0.
  Cursor cursor(doc);
  TypedReading typed(cursor);
  RegistryFile file;
  std::size_t pos = 0;
  SORVANE_TRY_VOID(typed.value(pos, root, file));
  return file;
}

}  // namespace sorvane::registry
