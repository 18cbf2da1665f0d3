#include "json/writer.h"

#include <cmath>

#include "base/defect.h"

namespace sorvane::json {

// ---- text ----------------------------------------------------------------------------------

namespace {

void append_f64_or_null(std::string& out, double d) {
  // append_double writes null for NaN and infinities.
  append_double(out, d);
}

}  // namespace

void write_string_field(ObjectWriter& w, std::string_view key, std::string_view value) {
  w.key(key);
  append_string(w.out(), value);
}

void write_string_or_null_field(ObjectWriter& w, std::string_view key, const std::optional<std::string>& value) {
  w.key(key);
  if (value)
    append_string(w.out(), *value);
  else
    w.out().append("null", 4);
}

void write_optional_string_field(ObjectWriter& w, std::string_view key, const ThreeState<std::string>& value) {
  write_string_or_null_field(w, key, value.as_optional());
}

void write_bool_field(ObjectWriter& w, std::string_view key, bool value) {
  w.key(key);
  if (value)
    w.out().append("true", 4);
  else
    w.out().append("false", 5);
}

void write_strict_field(ObjectWriter& w, const std::optional<bool>& value) {
  w.key("strict");
  if (!value)
    w.out().append("null", 4);
  else if (*value)
    w.out().append("true", 4);
  else
    w.out().append("false", 5);
}

void write_strict_field(ObjectWriter& w, const ThreeState<bool>& value) { write_strict_field(w, value.as_optional()); }

void write_u32_field(ObjectWriter& w, std::string_view key, std::uint32_t value) {
  w.key(key);
  append_u64(w.out(), value);
}

void write_u64_field(ObjectWriter& w, std::string_view key, std::uint64_t value) {
  w.key(key);
  append_u64(w.out(), value);
}

void write_f64_field(ObjectWriter& w, std::string_view key, double value) {
  w.key(key);
  append_f64_or_null(w.out(), value);
}

void write_optional_f64_field(ObjectWriter& w, std::string_view key, const std::optional<double>& value) {
  w.key(key);
  if (value)
    append_f64_or_null(w.out(), *value);
  else
    w.out().append("null", 4);
}

void write_optional_f64_field(ObjectWriter& w, std::string_view key, const ThreeState<double>& value) {
  write_optional_f64_field(w, key, value.as_optional());
}

void write_logprob_field(ObjectWriter& w, double value) { write_f64_field(w, "logprob", value); }

void write_logprob_bytes_field(ObjectWriter& w, const std::optional<std::vector<std::uint8_t>>& bytes) {
  w.key("bytes");
  std::string& out = w.out();
  if (!bytes) {
    out.append("null", 4);
    return;
  }
  out.push_back('[');
  bool first = true;
  for (std::uint8_t b : *bytes) {
    if (!first) out.push_back(',');
    first = false;
    append_u64(out, b);
  }
  out.push_back(']');
}

void write_json_value_field(ObjectWriter& w, std::string_view key, const Value& value) {
  w.key(key);
  append_value(w.out(), value);
}

void write_json_or_null_field(ObjectWriter& w, std::string_view key, const std::optional<Value>& value) {
  w.key(key);
  if (value)
    append_value(w.out(), *value);
  else
    w.out().append("null", 4);
}

void append_string_list(std::string& out, const std::vector<std::string>& list) {
  out.push_back('[');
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
  w.key(key);
  if (value)
    append_string_list(w.out(), *value);
  else
    w.out().append("null", 4);
}

void write_json_map_entry(ObjectWriter& w, std::string_view key, const Value& value) {
  w.key(key);
  append_value(w.out(), value);
}

void write_extra_fields(ObjectWriter& w, const Object& extra_fields) {
  for (const Member& m : extra_fields) write_json_map_entry(w, m.key, m.value);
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

void json_object_put_optional_string(ObjectBuilder& b, std::string_view key, const std::optional<std::string>& value) {
  put(b, key, value ? Value(*value) : Value());
}

void json_object_put_nullable_string(ObjectBuilder& b, std::string_view key, const ThreeState<std::string>& value) {
  put(b, key, value.has_value() ? Value(*value) : Value());
}

void json_object_put_bool(ObjectBuilder& b, std::string_view key, bool value) { put(b, key, Value(value)); }

void json_object_put_strict(ObjectBuilder& b, const std::optional<bool>& value) {
  put(b, "strict", value ? Value(*value) : Value());
}

void json_object_put_strict(ObjectBuilder& b, const ThreeState<bool>& value) {
  json_object_put_strict(b, value.as_optional());
}

void json_object_put_u32(ObjectBuilder& b, std::string_view key, std::uint32_t value) {
  put(b, key, Value(static_cast<std::uint64_t>(value)));
}

void json_object_put_optional_u32(ObjectBuilder& b, std::string_view key, const std::optional<std::uint32_t>& value) {
  put(b, key, value ? Value(static_cast<std::uint64_t>(*value)) : Value());
}

void json_object_put_u64(ObjectBuilder& b, std::string_view key, std::uint64_t value) { put(b, key, Value(value)); }

void json_object_put_optional_f64(ObjectBuilder& b, std::string_view key, const std::optional<double>& value) {
  // Value(double) is null for NaN and infinities.
  put(b, key, value ? Value(*value) : Value());
}

void json_object_put_logprob(ObjectBuilder& b, double value) { put(b, "logprob", Value(value)); }

void json_object_put_logprob_bytes(ObjectBuilder& b, const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (!bytes) {
    put(b, "bytes", Value());
    return;
  }
  Array a;
  a.reserve(bytes->size());
  for (std::uint8_t v : *bytes) a.emplace_back(static_cast<std::uint64_t>(v));
  put(b, "bytes", Value(std::move(a)));
}

void json_object_put_optional_json(ObjectBuilder& b, std::string_view key, const std::optional<Value>& value) {
  put(b, key, value ? *value : Value());
}

void json_object_put_extra(ObjectBuilder& b, Value&& value) {
  SORVANE_ASSERT(b.pending_key.has_value(), "serialize_value called before serialize_key");
  std::string key = std::move(*b.pending_key);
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
