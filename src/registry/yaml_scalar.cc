/*
 * Decides what value a YAML scalar stands for and prints values for messages and keys. `resolve`
 * looks at the tag first: a core tag forces one parser and fails if the text does not fit, while
 * an untagged plain scalar tries null, boolean, integer and float in that order and ends as text.
 * Integers are kept as a sign and a 128-bit magnitude, so the signed and unsigned ranges share one
 * form. The printing functions build on `quoted`, `u128_text` and `shortest`, which splits a
 * double into digits and an exponent that the two float printers lay out differently.
 */
#include "registry/yaml_scalar.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

namespace sorvane::registry::yaml {
namespace {

using u128 = unsigned __int128;
constexpr u128 kU128Max = ~static_cast<u128>(0);
// Negative values reach one further than positive signed ones, so the limit is 2^127 itself and
// not 2^127 - 1.
constexpr u128 kI128NegLimit = static_cast<u128>(1) << 127;  // magnitude of the lowest i128

constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";
constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";

bool starts_with_sign(std::string_view s) { return !s.empty() && (s[0] == '+' || s[0] == '-'); }

bool is_null_word(std::string_view s) { return s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> parse_bool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// A leading zero followed only by digits is text, not a number ("0123").
bool digits_but_not_number(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  // A lone "0" is a number, so at least two characters are needed. "00" and "-012" match; "0.5"
  // and "0x1" do not, because of the character after the zero.
  if (s.size() <= 1 || s[0] != '0') return false;
  for (char c : s.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 is above each radix used here, so the caller's range check refuses the character.
  return 99;
}

// Digits only (no sign), at least one, within `limit`.
std::optional<u128> parse_digits(std::string_view s, unsigned radix, u128 limit) {
  if (s.empty()) return std::nullopt;
  u128 v = 0;
  for (char c : s) {
    int d = digit_value(c);
    if (d >= static_cast<int>(radix)) return std::nullopt;
    // Tests for overflow before multiplying. With a limit of 255 and radix 10, v = 25 takes the
    // digit 5 (250 / 10 = 25) but refuses 6 (249 / 10 = 24).
    if (v > (limit - static_cast<u128>(d)) / radix) return std::nullopt;
    v = v * radix + static_cast<u128>(d);
  }
  return v;
}

std::optional<u128> parse_unsigned(std::string_view scalar) {
  std::string_view rest = scalar;
  if (!rest.empty() && rest[0] == '+') {
    rest.remove_prefix(1);
    // One sign is the most allowed: "+-5" stops here.
    if (starts_with_sign(rest)) return std::nullopt;
  }
  struct Prefix {
    std::string_view text;
    unsigned radix;
  };
  for (const Prefix& p : {Prefix{"0x", 16}, Prefix{"0o", 8}, Prefix{"0b", 2}}) {
    if (rest.substr(0, 2) == p.text) {
      std::string_view digits = rest.substr(2);
      if (starts_with_sign(digits)) return std::nullopt;
      // A failed parse falls through to the decimal attempt, which then refuses the prefix letter,
      // so "0b12" is no integer.
      if (auto v = parse_digits(digits, p.radix, kU128Max)) return v;
    }
  }
  // The whole scalar is tested, sign included, so "+0123" stays text just as "0123" does.
  if (starts_with_sign(rest) || digits_but_not_number(scalar)) return std::nullopt;
  return parse_digits(rest, 10, kU128Max);
}

// A negative integer's magnitude (zero for "-0").
std::optional<u128> parse_negative(std::string_view scalar) {
  struct Prefix {
    std::string_view text;
    unsigned radix;
  };
  for (const Prefix& p : {Prefix{"-0x", 16}, Prefix{"-0o", 8}, Prefix{"-0b", 2}}) {
    if (scalar.substr(0, 3) == p.text) {
      if (auto v = parse_digits(scalar.substr(3), p.radix, kI128NegLimit)) return v;
    }
  }
  if (digits_but_not_number(scalar) || scalar.empty() || scalar[0] != '-') return std::nullopt;
  return parse_digits(scalar.substr(1), 10, kI128NegLimit);
}

// The unsigned form goes first and refuses a leading '-', so the two attempts do not overlap.
// "-0x10" gives magnitude 16 with `negative` set.
std::optional<ScalarValue> parse_integer(std::string_view s) {
  ScalarValue v;
  v.kind = ScalarValue::Kind::Integer;
  if (auto u = parse_unsigned(s)) {
    v.magnitude = *u;
    return v;
  }
  if (auto n = parse_negative(s)) {
    v.magnitude = *n;
    // "-0" is stored as plain zero, so zero has a single form.
    v.negative = *n != 0;
    return v;
  }
  return std::nullopt;
}

// Decimal floating-point syntax: digits with an optional point and exponent, or the words
// inf / infinity / nan in any case.
std::optional<double> parse_decimal_float(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double d = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // The entire text must be consumed; "1.5x" stops at the x and is no float.
  if (ptr != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars refuses what does not fit; the nearest double (zero, or an infinity that the
    // caller turns away) is what the text means.
    std::string copy(s);
    d = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return d;
}

std::optional<double> parse_float(std::string_view scalar) {
  std::string_view rest = scalar;
  if (!rest.empty() && rest[0] == '+') {
    rest.remove_prefix(1);
    // Needed because `from_chars` takes a '-' itself, and "+-1.5" would otherwise read as -1.5.
    if (starts_with_sign(rest)) return std::nullopt;
  }
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") return HUGE_VAL;
  if (scalar == "-.inf" || scalar == "-.Inf" || scalar == "-.INF") return -HUGE_VAL;
  // Compared with the whole scalar, so "+.nan" is not accepted although "+.inf" is.
  if (scalar == ".nan" || scalar == ".NaN" || scalar == ".NAN") return std::nan("");
  // The finite check turns away bare "inf" and "nan", which `from_chars` accepts, and overflow
  // such as "1e400". "1e-400" passes as zero.
  if (auto d = parse_decimal_float(rest); d && std::isfinite(*d)) return d;
  return std::nullopt;
}

ScalarValue make_text() { return ScalarValue{}; }

// The order matters: "16" would also parse as a float, so integers are tried first. Digits too
// large for 128 bits fail there and become a float.
ScalarValue untagged(std::string_view s) {
  ScalarValue v;
  if (s.empty() || is_null_word(s)) {
    v.kind = ScalarValue::Kind::Null;
    return v;
  }
  if (auto b = parse_bool(s)) {
    v.kind = ScalarValue::Kind::Bool;
    v.boolean = *b;
    return v;
  }
  if (auto i = parse_integer(s)) return *i;
  // Without this guard `from_chars` would read "0123" as 123.
  if (!digits_but_not_number(s)) {
    if (auto f = parse_float(s)) {
      v.kind = ScalarValue::Kind::Float;
      v.number = *f;
      return v;
    }
  }
  return make_text();
}

std::string invalid_value(std::string_view text, std::string_view expected) {
  std::string out = "invalid value: string ";
  out += quoted(text);
  out += ", expected ";
  out += expected;
  return out;
}

std::string u128_text(u128 v) {
  // The loop below yields no digits for zero.
  if (v == 0) return "0";
  std::string digits;
  while (v != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return std::string(digits.rbegin(), digits.rend());
}

// Shortest round-trip digits of a finite, non-negative double and the decimal exponent of the
// first digit (value = d.ddd × 10^exponent).
struct Digits {
  std::string digits;
  int exponent = 0;
};
// For 1.5e-7 `to_chars` writes "1.5e-07", giving digits "15" and exponent -7. Zero gives "0" and
// exponent 0. The caller passes the absolute value and deals with sign, infinity and NaN itself.
Digits shortest(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  Digits out;
  std::size_t e = text.find('e');
  for (char c : text.substr(0, e))
    if (c != '.') out.digits.push_back(c);
  std::string_view exp = text.substr(e + 1);
  // `from_chars` accepts a '-' but not a '+'.
  if (!exp.empty() && exp[0] == '+') exp.remove_prefix(1);
  std::from_chars(exp.data(), exp.data() + exp.size(), out.exponent);
  return out;
}

}  // namespace

Result<ScalarValue, std::string> resolve(const Event& scalar) {
  std::string_view v = scalar.value;
  std::string_view tag = scalar.tag;
  // Quoting matters only without a core tag: a quoted "5" is text, but with !!int it is the
  // integer 5.
  if (tag.empty()) return scalar.plain ? untagged(v) : make_text();
  ScalarValue out;
  if (tag == kTagBool) {
    auto b = parse_bool(v);
    if (!b) return err(invalid_value(v, "a boolean"));
    out.kind = ScalarValue::Kind::Bool;
    out.boolean = *b;
    return out;
  }
  if (tag == kTagInt) {
    auto i = parse_integer(v);
    if (!i) return err(invalid_value(v, "an integer"));
    return *i;
  }
  if (tag == kTagFloat) {
    auto f = parse_float(v);
    if (!f) return err(invalid_value(v, "a float"));
    out.kind = ScalarValue::Kind::Float;
    out.number = *f;
    return out;
  }
  if (tag == kTagNull) {
    if (!v.empty() && !is_null_word(v)) return err(invalid_value(v, "null"));
    out.kind = ScalarValue::Kind::Null;
    return out;
  }
  // A local tag leaves a plain scalar's meaning to its text; any other tag makes it text.
  if (tag[0] == '!' && scalar.plain) return untagged(v);
  return make_text();
}

std::string integer_text(const ScalarValue& v) {
  std::string out = v.negative ? "-" : "";
  out += u128_text(v.magnitude);
  return out;
}

// `text` is used for the Text kind alone, since a ScalarValue does not hold the text itself.
std::string describe(const ScalarValue& v, std::string_view text) {
  switch (v.kind) {
    case ScalarValue::Kind::Null:
      return "unit value";
    case ScalarValue::Kind::Bool:
      return v.boolean ? "boolean `true`" : "boolean `false`";
    case ScalarValue::Kind::Integer:
      return "integer `" + integer_text(v) + "`";
    case ScalarValue::Kind::Float:
      return "floating point `" + float_plain_text(v.number) + "`";
    case ScalarValue::Kind::Text:
      break;
  }
  return "string " + quoted(text);
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  static constexpr char kHex[] = "0123456789abcdef";
  auto escape_code = [&](char32_t c) {
    out += "\\u{";
    bool started = false;
    for (int shift = 20; shift >= 0; shift -= 4) {
      unsigned nibble = (c >> shift) & 0xF;
      if (nibble != 0 || started || shift == 0) {
        out.push_back(kHex[nibble]);
        started = true;
      }
    }
    out.push_back('}');
  };
  for (std::size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    switch (b) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    if (b < 0x20 || b == 0x7F) {
      escape_code(b);
      ++i;
      continue;
    }
    if (b == 0xC2 && i + 1 < text.size()) {
      // U+0080..U+009F (C1 controls) and the soft hyphen are not printable.
      unsigned char b2 = static_cast<unsigned char>(text[i + 1]);
      // In UTF-8 the lead byte 0xC2 leaves the second byte equal to the code point, so C2 85 is
      // U+0085 and can be passed on as it is. Other multi-byte characters are copied through byte
      // by byte.
      if (b2 <= 0x9F || b2 == 0xAD) {
        escape_code(b2);
        i += 2;
        continue;
      }
    }
    out.push_back(static_cast<char>(b));
    ++i;
  }
  out.push_back('"');
  return out;
}

std::string float_key_text(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
  // `signbit` keeps the sign of negative zero, which a comparison with 0 would lose.
  std::string out = std::signbit(d) ? "-" : "";
  Digits s = shortest(std::fabs(d));
  int n = static_cast<int>(s.digits.size());
  int k = s.exponent - (n - 1);  // value = digits × 10^k
  // `kk` is the number of digits before the point. For 1.5, n = 2 and k = -1, so kk = 1 and the
  // result is "1.5".
  int kk = n + k;
  // Whole numbers up to 16 digits are padded with zeros: 1e15 has kk = 16 and prints in full,
  // while 1e16 has kk = 17 and takes the exponent form.
  if (k >= 0 && kk <= 16) {
    out += s.digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += s.digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += s.digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += s.digits;
  } else {
    out += s.digits[0];
    if (n > 1) {
      out += '.';
      out += s.digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string float_plain_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string out = std::signbit(d) ? "-" : "";
  Digits s = shortest(std::fabs(d));
  int n = static_cast<int>(s.digits.size());
  int kk = s.exponent + 1;  // digits before the point
  // For 1.5e-7, kk = -6, so six zeros go before "15": "0.00000015".
  if (kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += s.digits;
  } else if (kk >= n) {
    out += s.digits;
    // Pads a whole number to its full length: 1e20 has one digit and kk = 21, so 20 zeros follow.
    out.append(static_cast<std::size_t>(kk - n), '0');
    out += ".0";
  } else {
    out += s.digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += s.digits.substr(static_cast<std::size_t>(kk));
  }
  return out;
}

}  // namespace sorvane::registry::yaml
