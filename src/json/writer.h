// Writing JSON: the text field writers every JSON text of the library is made of, and the value
// field writers every record turned into a JSON value is made of.
//
// Text: compact, into one growing buffer. The caller writes an object's opening brace, makes an
// `ObjectWriter` for it, calls field writers (each writes the separating comma when the object
// already has a member, then the key, a colon and the value), then writes the closing brace.
//
// Values: a record writer starts an `ObjectBuilder`, puts fields into it (a key put twice keeps
// its first place and takes the new value) and hands on `std::move(b).finish()`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/text.h"
#include "json/three_state.h"
#include "json/value.h"

namespace sorvane::json {

// ---- text ----------------------------------------------------------------------------------

// A fresh output buffer for one top-level text.
inline std::string new_text_buffer() {
  std::string s;
  s.reserve(128);
  return s;
}

class ObjectWriter {
 public:
  // Made right after the opening brace has been written.
  explicit ObjectWriter(std::string& out) noexcept : out_(out) {}
  // Writes the separating comma (unless first), the key as a JSON string and the colon.
  void key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    append_string(out_, k);
    out_.push_back(':');
  }
  std::string& out() noexcept { return out_; }
  bool has_members() const noexcept { return !first_; }

 private:
  std::string& out_;
  bool first_ = true;
};

void write_string_field(ObjectWriter& w, std::string_view key, std::string_view value);
void write_string_or_null_field(ObjectWriter& w, std::string_view key, const std::optional<std::string>& value);
// Three-state text: the string, or null when null or absent (callers leave absent out first).
void write_optional_string_field(ObjectWriter& w, std::string_view key, const ThreeState<std::string>& value);
void write_bool_field(ObjectWriter& w, std::string_view key, bool value);
// "strict": true, false, or null for null (and absent; callers skip absent).
void write_strict_field(ObjectWriter& w, const ThreeState<bool>& value);
void write_strict_field(ObjectWriter& w, const std::optional<bool>& value);
void write_u32_field(ObjectWriter& w, std::string_view key, std::uint32_t value);
void write_u64_field(ObjectWriter& w, std::string_view key, std::uint64_t value);
void write_f64_field(ObjectWriter& w, std::string_view key, double value);  // null when not finite
void write_optional_f64_field(ObjectWriter& w, std::string_view key, const std::optional<double>& value);
void write_optional_f64_field(ObjectWriter& w, std::string_view key, const ThreeState<double>& value);
void write_logprob_field(ObjectWriter& w, double value);  // "logprob"
void write_logprob_bytes_field(ObjectWriter& w, const std::optional<std::vector<std::uint8_t>>& bytes);  // "bytes"
void write_json_value_field(ObjectWriter& w, std::string_view key, const Value& value);
void write_json_or_null_field(ObjectWriter& w, std::string_view key, const std::optional<Value>& value);
void write_optional_string_list_field(ObjectWriter& w, std::string_view key,
                                      const std::optional<std::vector<std::string>>& value);
// One entry of an `extra_fields` object (or of any JSON value object).
void write_json_map_entry(ObjectWriter& w, std::string_view key, const Value& value);
inline void write_json_map_entry(ObjectWriter& w, const Member& m) { write_json_map_entry(w, m.key, m.value); }
// Every entry of `extra_fields`, in stored order.
void write_extra_fields(ObjectWriter& w, const Object& extra_fields);
// A JSON array of strings.
void append_string_list(std::string& out, const std::vector<std::string>& list);

// ---- values --------------------------------------------------------------------------------

// An object being built, with the pending-key slot of `json_object_put_extra`.
struct ObjectBuilder {
  Object object;
  std::optional<std::string> pending_key;

  // Sets the key that the next `json_object_put_extra` puts (replacing a key left there).
  void set_pending_key(std::string key) { pending_key = std::move(key); }
  // The finished object as a value; a key still pending is discarded.
  Value finish() && { return Value(std::move(object)); }
};

void json_object_put_string(ObjectBuilder& b, std::string_view key, std::string_view value);
// The tag entry of a tagged union ("type" or "kind" with the variant's name).
void json_object_put_tag(ObjectBuilder& b, std::string_view tag_key, std::string_view variant);
void json_object_put_optional_string(ObjectBuilder& b, std::string_view key, const std::optional<std::string>& value);
// Three-state text: the string; null when null and also when absent.
void json_object_put_nullable_string(ObjectBuilder& b, std::string_view key, const ThreeState<std::string>& value);
void json_object_put_bool(ObjectBuilder& b, std::string_view key, bool value);
// "strict": true or false; null when none.
void json_object_put_strict(ObjectBuilder& b, const std::optional<bool>& value);
void json_object_put_strict(ObjectBuilder& b, const ThreeState<bool>& value);
void json_object_put_u32(ObjectBuilder& b, std::string_view key, std::uint32_t value);
void json_object_put_optional_u32(ObjectBuilder& b, std::string_view key, const std::optional<std::uint32_t>& value);
void json_object_put_u64(ObjectBuilder& b, std::string_view key, std::uint64_t value);
// A float; null when none or not finite.
void json_object_put_optional_f64(ObjectBuilder& b, std::string_view key, const std::optional<double>& value);
void json_object_put_logprob(ObjectBuilder& b, double value);  // "logprob": float, null when not finite
void json_object_put_logprob_bytes(ObjectBuilder& b, const std::optional<std::vector<std::uint8_t>>& bytes);
void json_object_put_optional_json(ObjectBuilder& b, std::string_view key, const std::optional<Value>& value);
// Puts the pending key (which must be set) with a copy of `value`, and clears the slot.
void json_object_put_extra(ObjectBuilder& b, const Value& value);
void json_object_put_extra(ObjectBuilder& b, Value&& value);
// Every entry of `extra_fields` in stored order, each through the pending key and put_extra.
void json_object_put_extras(ObjectBuilder& b, const Object& extra_fields);
// Puts a value that is already built (a nested record, a list) under `key`.
void json_object_put_value(ObjectBuilder& b, std::string_view key, Value value);

Value serialize_string_list_value(const std::vector<std::string>& list);

}  // namespace sorvane::json
