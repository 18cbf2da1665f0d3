/*
 * Builds JSON in two forms: text appended straight to a caller's string, and Value trees assembled
 * field by field. The text half gets its commas and colons from ObjectWriter::key and its quoting
 * from append_string. In the value half the named fields go through put, while extras travel
 * through the builder's pending-key slot, which must be filled before each json_object_put_extra.
 */
#include "json/writer.h"

#include "base/defect.h"

namespace sorvane::json {

// ---- text ----------------------------------------------------------------------------------

void serialize_string_list(std::string& out, const std::vector<std::string>& list) {
  out.push_back('[');
  // The comma goes before each element but the first, so "a" and "b" give ["a","b"] and an empty
  // list gives [].
  bool first = true;
  for (const std::string& s : list) {
    if (!first) out.push_back(',');
    first = false;
    append_string(out, s);
  }
  out.push_back(']');
}

void write_optional_string_list_field(ObjectWriter& w, std::string_view key,
                                      const std::optional<std::vector<std::string>>& value) {
  // Written in both cases, so an absent list still yields a member holding null, distinct from the
  // [] of an empty list.
  w.key(key);
  if (value)
    serialize_string_list(w.out(), *value);
  else
    w.out().append("null", 4);
}

// ---- values --------------------------------------------------------------------------------

namespace {

// Every field writer but put_extra passes its key through the pending-key slot, which is
// therefore empty afterwards.
inline void put(ObjectBuilder& b, std::string_view key, Value v) {
  b.pending_key.reset();
  b.object.put(std::string(key), std::move(v));
}

}  // namespace

void json_object_put_string(ObjectBuilder& b, std::string_view key, std::string_view value) {
  put(b, key, Value(std::string(value)));
}

void json_object_put_tag(ObjectBuilder& b, std::string_view tag_key, std::string_view variant) {
  put(b, tag_key, Value(std::string(variant)));
}

void json_object_put_bool(ObjectBuilder& b, std::string_view key, bool value) { put(b, key, Value(value)); }

void json_object_put_extra(ObjectBuilder& b, Value&& value) {
  SORVANE_ASSERT(b.pending_key.has_value(), "serialize_value called before serialize_key");
  std::string key = std::move(*b.pending_key);
  // Moving the string out leaves the optional engaged; without this reset a second call would pass
  // the assertion with a moved-from key.
  b.pending_key.reset();
  b.object.put(std::move(key), std::move(value));
}

void json_object_put_extra(ObjectBuilder& b, const Value& value) { json_object_put_extra(b, Value(value)); }

void json_object_put_extras(ObjectBuilder& b, const Object& extra_fields) {
  for (const Member& m : extra_fields) {
    b.set_pending_key(m.key);
    json_object_put_extra(b, m.value);
  }
}

void json_object_put_value(ObjectBuilder& b, std::string_view key, Value value) { put(b, key, std::move(value)); }

Value serialize_string_list_value(const std::vector<std::string>& list) {
  Array a;
  a.reserve(list.size());
  for (const std::string& s : list) a.emplace_back(s);
  return Value(std::move(a));
}

}  // namespace sorvane::json
