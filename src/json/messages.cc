/*
 * Builds the message texts for values that do not fit what a reader expected, and converts numbers
 * to typed targets. The describe overloads turn a value into a short phrase, with strings quoted
 * and escaped. That phrase goes as `found` into invalid_type or invalid_value, which insert it
 * unchanged. The integer conversions follow the same path themselves, so their callers receive a
 * finished message. Nothing here keeps state between calls.
 */
#include "json/messages.h"

#include "json/text.h"

namespace sorvane::json {

Value Number::to_value() const {
  // `kind` tells which union member was written last, so it must be checked before any of them is
  // read; the default branch is the double.
  switch (kind) {
    case NumberKind::U64: return Value(u);
    case NumberKind::I64: return Value(i);
    default: return Value(d);
  }
}

std::string short_f64(double d) {
  std::string s;
  append_double(s, d);
  // The text layout writes a signed exponent ("1e+16"); descriptions write "1e16".
  auto plus = s.find('+');
  if (plus != std::string::npos) s.erase(plus, 1);
  return s;
}

namespace {

// Decodes one UTF-8 sequence (the input is valid UTF-8); returns its length.
std::size_t decode_utf8(std::string_view s, std::size_t i, std::uint32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  // A sequence cut off by the end of the text counts as one byte, so the caller neither reads past
  // the end nor stops advancing.
  if (i + n > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or four
  // bytes. For E2 80 8B it leaves 2, and the loop goes on to 0x80 and then 0x200B.
  cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

// Characters that a debug rendering of a string writes as \u{..}: controls, format characters
// and combining marks that would attach to the quotation mark.
bool escaped_in_debug(std::uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return true;
  // Settles everything below 0xA0, so ordinary ASCII text returns here without walking the ranges
  // below.
  if (cp < 0xA0) return cp >= 0x80;
  if (cp == 0xAD) return true;
  if (cp >= 0x300 && cp <= 0x36F) return true;  // combining diacritical marks
  if (cp >= 0x483 && cp <= 0x489) return true;
  if (cp == 0x61C || cp == 0x180E) return true;
  if (cp >= 0x200B && cp <= 0x200F) return true;
  if (cp >= 0x2028 && cp <= 0x202E) return true;
  if (cp >= 0x2060 && cp <= 0x206F) return true;
  if (cp >= 0x20D0 && cp <= 0x20F0) return true;
  if (cp >= 0xFE00 && cp <= 0xFE0F) return true;
  if (cp >= 0xFE20 && cp <= 0xFE2F) return true;
  if (cp == 0xFEFF) return true;
  if (cp >= 0xFFF0 && cp <= 0xFFFB) return true;
  if (cp >= 0xE0000 && cp <= 0xE0FFF) return true;
  return false;
}

}  // namespace

std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  // The opening text and the closing quote take nine bytes, so a string with nothing to escape is
  // built without growing the buffer again.
  out.reserve(s.size() + 10);
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp;
    std::size_t n = decode_utf8(s, i, cp);
    // These cases come before the general test because NUL, tab, CR and LF would also satisfy
    // escaped_in_debug and would lose their short forms.
    switch (cp) {
      case 0: out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (escaped_in_debug(cp)) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          // Starts at the highest of eight hex digits and skips leading zeros. Stopping at shift 0
          // keeps at least one digit. For 0x200B the shift falls from 28 to 12, and the loop then
          // writes "200b".
          int shift = 28;
          while (shift > 0 && ((cp >> shift) & 0xF) == 0) shift -= 4;
          for (; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
          out.push_back('}');
        } else {
          // Copies the source bytes instead of encoding `cp` again, so a cut-off sequence appears
          // as its original byte, not as U+FFFD.
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string describe(const Number& n) {
  switch (n.kind) {
    case NumberKind::U64: return "integer `" + std::to_string(n.u) + "`";
    case NumberKind::I64: return "integer `" + std::to_string(n.i) + "`";
    default: return "floating point `" + short_f64(n.d) + "`";
  }
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Type::Null: return "null";
    case Type::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Type::Number:
      switch (v.number_kind()) {
        case NumberKind::U64: return describe(Number::from_u64(v.u64()));
        case NumberKind::I64: return describe(Number::from_i64(v.i64()));
        default: return describe(Number::from_f64(v.f64()));
      }
    case Type::String: return describe_string(v.as_string());
    case Type::Array: return "sequence";
    case Type::Object: return "map";
    // A value held as its text is described like a parsed one, so the message does not reveal
    // which form the reader kept.
    case Type::Text: return v.text_is_array() ? "sequence" : "map";
  }
  return "null";
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  std::string s = "invalid type: ";
  s.append(found);
  s += ", expected ";
  s.append(expected);
  return s;
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  std::string s = "invalid value: ";
  s.append(found);
  s += ", expected ";
  s.append(expected);
  return s;
}

std::string missing_field(std::string_view name) {
  std::string s = "missing field `";
  s.append(name);
  s += '`';
  return s;
}

std::string duplicate_field(std::string_view name) {
  std::string s = "duplicate field `";
  s.append(name);
  s += '`';
  return s;
}

std::string unknown_field(std::string_view key, const std::string_view* names, std::size_t count) {
  std::string s = "unknown field `";
  s.append(key);
  s += "`, ";
  // Returns before `names` is touched, so the pointer may be null when the count is zero.
  if (count == 0) {
    s += "there are no fields";
    return s;
  }
  s += "expected ";
  auto tick = [&](std::string_view n) {
    s += '`';
    s.append(n);
    s += '`';
  };
  if (count == 1) {
    tick(names[0]);
  } else if (count == 2) {
    tick(names[0]);
    s += " or ";
    tick(names[1]);
  } else {
    s += "one of ";
    for (std::size_t i = 0; i < count; ++i) {
      if (i) s += ", ";
      tick(names[i]);
    }
  }
  return s;
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  std::string s = "invalid length ";
  s += std::to_string(n);
  s += ", expected ";
  s.append(expected);
  return s;
}

std::string no_variant_matched(std::string_view union_name) {
  std::string s = "data did not match any variant of untagged enum ";
  s.append(union_name);
  return s;
}

// Writes `out` only on success and `msg` only on failure, leaving the other as the caller had it.
bool number_to_u64(const Number& n, std::uint64_t max, std::uint64_t& out, std::string_view expected,
                   std::string& msg) {
  switch (n.kind) {
    case NumberKind::U64:
      if (n.u <= max) {
        out = n.u;
        return true;
      }
      msg = invalid_value(describe(n), expected);
      return false;
    // Refused without looking at the value: even a Number made by from_i64(5) fails here, so
    // non-negative integers must arrive as U64.
    case NumberKind::I64: msg = invalid_value(describe(n), expected); return false;
    // A double is the wrong type even when whole: 5.0 with "u32" expected gives "invalid type:
    // floating point `5.0`, expected u32".
    default: msg = invalid_type(describe(n), expected); return false;
  }
}

bool number_to_i64(const Number& n, std::int64_t min, std::int64_t max, std::int64_t& out,
                   std::string_view expected, std::string& msg) {
  switch (n.kind) {
    case NumberKind::U64:
      // The cast needs `max` to be non-negative, since a negative one would become a huge unsigned
      // bound. With a range of -128 to 127, an unsigned 200 is refused here.
      if (n.u <= static_cast<std::uint64_t>(max)) {
        out = static_cast<std::int64_t>(n.u);
        return true;
      }
      msg = invalid_value(describe(n), expected);
      return false;
    case NumberKind::I64:
      // Only the lower bound is tested, which suffices while this kind carries negative numbers
      // and `max` is not below zero. With a minimum of -128, -129 is refused.
      if (n.i >= min) {
        out = n.i;
        return true;
      }
      msg = invalid_value(describe(n), expected);
      return false;
    default: msg = invalid_type(describe(n), expected); return false;
  }
}

double number_to_f64(const Number& n) {
  switch (n.kind) {
    // Integers beyond 2^53 may lose their low bits: 9007199254740993 becomes 9007199254740992
    // under the default rounding. No failure is reported for this.
    case NumberKind::U64: return static_cast<double>(n.u);
    case NumberKind::I64: return static_cast<double>(n.i);
    default: return n.d;
  }
}

}  // namespace sorvane::json
