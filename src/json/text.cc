/*
 * Appends strings, integers and doubles as compact JSON text to `out`, a std::string or a
 * TextBuffer. A string is scanned for bytes that need an escape, and the runs between them are
 * copied whole; a number is laid out in a stack buffer and appended in one call. No state outlives
 * a call. The bodies are compiled just for the two output types instantiated at the end, which the
 * header declares extern, so a further type needs a line in both places.
 */
#include "json/text.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "json/scan.h"
#include "json/text_block.h"

namespace sorvane::json {
namespace {

// The letter of a byte's short escape (\n for a line feed); 0 for the bytes written \u00XX.
constexpr auto kShortEscape = [] {
  struct Table {
    char v[256];
  } t{};
  auto at = [&t](char c) -> char& { return t.v[static_cast<unsigned char>(c)]; };
  at('\b') = 'b';
  at('\t') = 't';
  at('\n') = 'n';
  at('\f') = 'f';
  at('\r') = 'r';
  at('"') = '"';
  at('\\') = '\\';
  return t;
}();

}  // namespace

template <class Out>
void append_string(Out& out, std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  bool beyond_ascii = false;  // escaping does not depend on it
  const char* hit = scan::find_special(p, end, beyond_ascii);
  if (hit == end) {  // nothing to escape: one copy
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    out.append(p, s.size());
    out.push_back('"');
    return;
  }
  // Room for the whole string, its quotes and some escapes at once; the cursor doubles it when
  // the escapes need more.
  scan::Cursor c(out, s.size() + s.size() / 8 + 16);
  *c.o++ = '"';
  for (;;) {
    auto n = static_cast<std::size_t>(hit - p);
    c.room(n + 7);  // the run, an escape of up to six bytes, or the closing quote
    std::memcpy(c.o, p, n);
    c.o += n;
    if (hit == end) break;
    // Unsigned, since a plain char may be negative and would index before the table.
    auto b = static_cast<unsigned char>(*hit);
    char short_form = kShortEscape.v[b];
    *c.o++ = '\\';
    if (short_form != 0) {
      *c.o++ = short_form;
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      // Byte 0x1f gives u001f after the backslash already written.
      const char u[5] = {'u', '0', '0', kHex[b >> 4], kHex[b & 15]};
      std::memcpy(c.o, u, 5);
      c.o += 5;
    }
    p = hit + 1;
    hit = scan::find_special(p, end, beyond_ascii);
  }
  *c.o++ = '"';
  c.finish();
}

template <class Out>
void append_u64(Out& out, std::uint64_t v) {
  // The largest value has 20 digits, so the conversion cannot run out of room and its error code
  // is not read.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

template <class Out>
void append_i64(Out& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

template <class Out>
void append_double(Out& out, double d) {
  // to_chars would spell these as nan or inf, which JSON does not allow.
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  if (d == 0) {
    out.append(std::signbit(d) ? "-0.0" : "0.0");
    return;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)XX
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  const char* p = sci;
  const char* end = r.ptr;
  char buf[48];
  char* o = buf;
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  // Shortest round-trip form needs at most 17 digits.
  char digits[24];
  int n = 0;
  for (; p != end && *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  while (n > 1 && digits[n - 1] == '0') --n;
  int exp = 0;
  if (p != end) {
    ++p;  // 'e'
    bool neg = *p == '-';
    ++p;
    for (; p != end; ++p) exp = exp * 10 + (*p - '0');
    if (neg) exp = -exp;
  }
  if (exp >= -5 && exp <= 15) {
    if (exp < 0) {
      *o++ = '0';
      *o++ = '.';
      // 1.5e-3 has digits 15 and exp -3: two zeros after the point give 0.0015.
      for (int i = 0; i < -exp - 1; ++i) *o++ = '0';
      std::memcpy(o, digits, n);
      o += n;
    } else if (exp <= n - 2) {
      // 123.45 has digits 12345 and exp 2: three digits go before the point, two after.
      std::memcpy(o, digits, exp + 1);
      o += exp + 1;
      *o++ = '.';
      std::memcpy(o, digits + exp + 1, n - exp - 1);
      o += n - exp - 1;
    } else {
      // 1200 has digits 12 and exp 3: two zeros are added, giving 1200.0. The final .0 matters
      // because `part_of` reads a number without point or exponent as an integer.
      std::memcpy(o, digits, n);
      o += n;
      for (int i = 0; i < exp - n + 1; ++i) *o++ = '0';
      *o++ = '.';
      *o++ = '0';
    }
  } else {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, n - 1);
      o += n - 1;
    }
    *o++ = 'e';
    *o++ = exp < 0 ? '-' : '+';
    // Written anew to drop the padding of to_chars: 1e-07 becomes 1e-7.
    auto r2 = std::to_chars(o, buf + sizeof buf, exp < 0 ? -exp : exp);
    o = r2.ptr;
  }
  out.append(buf, o);
}

#define SORVANE_JSON_TEXT_WRITERS(Out)                     \
  template void append_string<Out>(Out&, std::string_view); \
  template void append_double<Out>(Out&, double);           \
  template void append_u64<Out>(Out&, std::uint64_t);       \
  template void append_i64<Out>(Out&, std::int64_t);
SORVANE_JSON_TEXT_WRITERS(std::string)
SORVANE_JSON_TEXT_WRITERS(TextBuffer)
#undef SORVANE_JSON_TEXT_WRITERS

}  // namespace sorvane::json
