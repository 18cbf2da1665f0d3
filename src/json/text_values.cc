// Values held as text opened into trees: one level (`open`), the whole tree (`unpacked`), and
// the buffered form's repeated keys merged (`merge_repeated_keys`, `merged_copy`), which reads a
// text that may repeat keys again.
#include <charconv>
#include <cstring>
#include <string>
#include <utility>

#include "base/defect.h"
#include "json/reader.h"
#include "json/scan.h"
#include "json/value.h"

namespace sorvane::json {

void merge_repeated_keys(Value& v) {
  if (v.is_text()) {
    if (v.text_may_repeat_keys()) {
      // Read again, this time keeping one entry per key.
      Reader r(v.text(), Containers::AsText);
      Value merged;
      bool ok = r.read_value(merged);
      SORVANE_ASSERT(ok, "a value held as text reads back");
      v = std::move(merged);
    }
    return;
  }
  if (Array* a = v.if_array()) {
    for (Value& e : *a) merge_repeated_keys(e);
  } else if (Object* o = v.if_object()) {
    if (o->has_repeated_keys()) {
      Object merged;
      merged.reserve(o->size());
      for (Member& m : *o) merged.put(std::move(m.key), std::move(m.value));
      *o = std::move(merged);
    }
    for (Member& m : *o) merge_repeated_keys(m.value);
  }
}

Value merged_copy(const Value& v) {
  Value c = v;
  merge_repeated_keys(c);
  return c;
}

namespace {

// The string whose compact text (quotes included) is [p, end): its escapes are the writer's
// (\" \\ \b \f \n \r \t and \u00XX for the other control characters).
std::string string_of(const char* p, const char* end) {
  ++p;
  --end;
  std::string out;
  out.reserve(static_cast<std::size_t>(end - p));
  for (;;) {
    const void* bs = std::memchr(p, '\\', static_cast<std::size_t>(end - p));
    if (bs == nullptr) {
      out.append(p, end);
      return out;
    }
    const char* q = static_cast<const char*>(bs);
    out.append(p, q);
    char c = q[1];
    switch (c) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto hex = [](char h) { return h <= '9' ? h - '0' : h - 'a' + 10; };
        out.push_back(static_cast<char>(hex(q[4]) * 16 + hex(q[5])));
        p = q + 6;
        continue;
      }
      default: out.push_back(c); break;  // a quotation mark or a backslash
    }
    p = q + 2;
  }
}

// The value of the compact text [p, end): a scalar read, an array or object held as text (the
// part of `block` it occupies, one more reference).
Value part_of(TextBlock* block, const char* p, const char* end) {
  const auto n = static_cast<std::size_t>(end - p);
  switch (*p) {
    case '[':
    case '{':
      block->refs.fetch_add(1, std::memory_order_relaxed);
      return Value::from_text_ref(TextRef{block, p, n});
    case 'n': return Value();
    case 't': return Value(true);
    case 'f': return Value(false);
    case '"': return Value(string_of(p, end));
    default: {
      // A number as the writer lays it out: an integer is written without a point or exponent,
      // a double always with one of them.
      if (std::memchr(p, '.', n) == nullptr && std::memchr(p, 'e', n) == nullptr) {
        if (*p == '-') {
          std::int64_t i = 0;
          if (std::from_chars(p, end, i).ec == std::errc()) return Value(i);
        } else {
          std::uint64_t u = 0;
          if (std::from_chars(p, end, u).ec == std::errc()) return Value(u);
        }
      } else {
        double d = 0;
        if (std::from_chars(p, end, d).ec == std::errc()) return Value(d);
      }
      break;
    }
  }
  Reader r(std::string_view(p, n));
  Value v;
  bool ok = r.read_value(v);
  SORVANE_ASSERT(ok, "a value held as text reads back");
  return v;
}

}  // namespace

Value open(const Value& v) {
  if (!v.is_text()) return v;
  const TextRef& ref = v.text_ref();
  const char* p = ref.data;
  const char* text_end = ref.data + ref.size;
  if (*p == '[') {
    Array a;
    ++p;
    while (*p != ']') {
      const char* end = scan::past_compact_value(p, text_end);
      a.push_back(part_of(ref.block, p, end));
      p = *end == ',' ? end + 1 : end;
    }
    return Value(std::move(a));
  }
  Object o;
  const bool repeats = ref.block->repeats;
  ++p;
  while (*p != '}') {
    const char* key_end = scan::past_compact_string(p + 1, text_end);
    std::string key = string_of(p, key_end);
    const char* value = key_end + 1;  // past the colon
    const char* end = scan::past_compact_value(value, text_end);
    if (repeats)
      o.push_repeatable(std::move(key), part_of(ref.block, value, end));
    else
      o.append_new(std::move(key), part_of(ref.block, value, end));
    p = *end == ',' ? end + 1 : end;
  }
  return Value(std::move(o));
}

Value open(Value&& v) { return v.is_text() ? open(std::as_const(v)) : std::move(v); }

Value unpacked(const Value& v) {
  if (v.is_text()) return unpacked(open(v));
  if (const Array* a = v.if_array()) {
    Array out;
    out.reserve(a->size());
    for (const Value& e : *a) out.push_back(unpacked(e));
    return Value(std::move(out));
  }
  if (const Object* o = v.if_object()) {
    Object out;
    out.reserve(o->size());
    for (const Member& m : *o) {
      if (o->has_repeated_keys())
        out.push_repeatable(m.key, unpacked(m.value));
      else
        out.append_new(m.key, unpacked(m.value));
    }
    return Value(std::move(out));
  }
  return v;
}

std::size_t text_size(std::string_view compact, std::size_t stop) {
  const bool object = compact.front() == '{';
  const char* p = compact.data() + 1;  // past the opening bracket
  const char* end = compact.data() + compact.size();
  std::size_t n = 0;
  while (*p != ']' && *p != '}' && n <= stop) {
    if (object) p = scan::past_compact_string(p + 1, end) + 1;  // the key and its colon
    p = scan::past_compact_value(p, end);
    ++n;
    if (*p == ',') ++p;
  }
  return n;
}

Value adopted_text(std::string&& compact) {
  TextBlock* block = adopt_text(std::move(compact), false);
  return Value::from_text_ref(TextRef{block, block->bytes(), block->size});
}

Value held_text(std::string_view compact) {
  TextBuffer buffer;
  buffer.append(compact.data(), compact.size());
  TextBlock* block = buffer.release(false);
  return Value::from_text_ref(TextRef{block, block->bytes(), block->size});
}

}  // namespace sorvane::json
