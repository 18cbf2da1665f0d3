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
  explicit ObjectWriter(std::string& out) noexcept : out_(out), first_(own_first_) {}
  // Made inside an object being written elsewhere, which `first` tells whether it has a member
  // yet (and learns it from here).
  ObjectWriter(std::string& out, bool& first) noexcept : out_(out), first_(first) {}
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;
  // Writes the separating comma (unless first), the key as a JSON string and the colon.
  void key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    append_string(out_, k);
    out_.push_back(':');
  }
  // The same for a key that needs no escaping, given as it is written after an earlier member
  // (`,"key":`); one append, the comma left out before a first member.
  void plain_key(std::string_view comma_quoted_key) {
    const std::size_t skip = first_ ? 1 : 0;
    first_ = false;
    out_.append(comma_quoted_key.data() + skip, comma_quoted_key.size() - skip);
  }
  std::string& out() noexcept { return out_; }
  bool has_members() const noexcept { return !first_; }

 private:
  std::string& out_;
  bool own_first_ = true;
  bool& first_;
};

// "key": the list of texts through `serialize_string_list`, or null when there is none.
void write_optional_string_list_field(ObjectWriter& w, std::string_view key,
                                      const std::optional<std::vector<std::string>>& value);
// A JSON array of texts (no key, no comma before it).
void serialize_string_list(std::string& out, const std::vector<std::string>& list);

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
void json_object_put_bool(ObjectBuilder& b, std::string_view key, bool value);
// Puts the pending key (which must be set) with a copy of `value`, and clears the slot.
void json_object_put_extra(ObjectBuilder& b, const Value& value);
void json_object_put_extra(ObjectBuilder& b, Value&& value);
// Every entry of `extra_fields` in stored order, each through the pending key and put_extra.
void json_object_put_extras(ObjectBuilder& b, const Object& extra_fields);
// Puts a value that is already built (a nested record, a list) under `key`.
void json_object_put_value(ObjectBuilder& b, std::string_view key, Value value);

// A JSON array of texts, as a value.
Value serialize_string_list_value(const std::vector<std::string>& list);

}  // namespace sorvane::json
