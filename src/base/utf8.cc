#include "base/utf8.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sorvane {
namespace {

// The first byte of [p, end) at 0x80 or above, or `end`.
const unsigned char* skip_ascii(const unsigned char* p, const unsigned char* end) noexcept {
#if defined(__SSE2__)
  while (end - p >= 16) {
    int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (high != 0) return p + __builtin_ctz(static_cast<unsigned>(high));
    p += 16;
  }
#endif
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    w &= 0x8080808080808080ull;
    if (w != 0) return p + (__builtin_ctzll(w) >> 3);
    p += 8;
  }
  while (p != end && *p < 0x80) ++p;
  return p;
}

// The length of the well-formed sequence that starts at `p` (before `end`), a byte at 0x80 or
// above; 0 when none does.
inline std::size_t sequence_length(const unsigned char* p, const unsigned char* end) noexcept {
  const Utf8Lead lead = utf8_lead(*p);
  const std::size_t need = lead.follow;
  if (need == 0) return 0;
  if (static_cast<std::size_t>(end - p) <= need) return 0;
  if (p[1] < lead.lo || p[1] > lead.hi) return 0;
  for (std::size_t k = 2; k <= need; ++k)
    if ((p[k] & 0xC0) != 0x80) return 0;
  return need + 1;
}

// One character read from UTF-8: its code point and the length of its sequence (0 when the bytes
// do not start a well-formed one).
struct Decoded {
  char32_t code;
  std::size_t length;
};

Decoded decode(std::string_view s) noexcept {
  if (s.empty()) return {0, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (*p < 0x80) return {*p, 1};
  const std::size_t length = sequence_length(p, p + s.size());
  if (length == 0) return {0, 0};
  char32_t code = *p & (0x7F >> length);  // the lead byte's payload bits
  for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (p[k] & 0x3F);
  return {code, length};
}

// Python's `str.isspace()`: Unicode's White_Space characters and the ASCII separators
// U+001C..U+001F (bidirectional class B or S).
bool is_space(char32_t c) noexcept {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::size_t ascii_prefix(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  return static_cast<std::size_t>(skip_ascii(p, p + s.size()) - p);
}

std::size_t utf8_to_utf16(std::string_view s, char16_t* out) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  char16_t* o = out;
  while (p != end) {
    unsigned char c = *p;
    if (c < 0x80) {
#if defined(__SSE2__)
      const __m128i zero = _mm_setzero_si128();
      while (end - p >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        if (_mm_movemask_epi8(bytes) != 0) break;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi8(bytes, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8), _mm_unpackhi_epi8(bytes, zero));
        p += 16;
        o += 16;
      }
#endif
      while (p != end && *p < 0x80) *o++ = *p++;
      continue;
    }
    const Utf8Lead lead = utf8_lead(c);
    const std::size_t need = lead.follow;
    if (need == 0 || static_cast<std::size_t>(end - p) <= need || p[1] < lead.lo || p[1] > lead.hi)
      return s.size() + 1;
    char32_t cp = c & (0x3F >> need);
    for (std::size_t k = 1; k <= need; ++k) {
      if ((p[k] & 0xC0) != 0x80) return s.size() + 1;
      cp = (cp << 6) | (p[k] & 0x3F);
    }
    if (cp < 0x10000) {
      *o++ = static_cast<char16_t>(cp);
    } else {
      cp -= 0x10000;
      *o++ = static_cast<char16_t>(0xD800 + (cp >> 10));
      *o++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
    p += need + 1;
  }
  return static_cast<std::size_t>(o - out);
}

bool valid_utf8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p != end) {
    if (*p < 0x80) {
      p = skip_ascii(p, end);
      continue;
    }
    const std::size_t length = sequence_length(p, end);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

std::string_view strip_space(std::string_view s) noexcept {
  while (!s.empty()) {
    const Decoded d = decode(s);
    if (d.length == 0 || !is_space(d.code)) break;
    s.remove_prefix(d.length);
  }
  while (!s.empty()) {
    // The last character starts at most three bytes before the end, after its continuation bytes.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const Decoded d = decode(s.substr(start));
    if (d.length != s.size() - start || !is_space(d.code)) break;
    s.remove_suffix(d.length);
  }
  return s;
}

}  // namespace sorvane
