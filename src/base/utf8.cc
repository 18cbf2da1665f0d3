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

// One character read from UTF-8: its code point and the length of its sequence (0 when the bytes
// do not start a well-formed one).
struct Decoded {
  char32_t code;
  std::size_t length;
};

Decoded decode(std::string_view s) noexcept {
  if (s.empty()) return {0, 0};
  const auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return {c, 1};
  const Utf8Lead lead = utf8_lead(c);
  if (lead.follow == 0 || s.size() <= lead.follow) return {0, 0};
  const auto second = static_cast<unsigned char>(s[1]);
  if (second < lead.lo || second > lead.hi) return {0, 0};
  char32_t code = c & (0x3F >> lead.follow);
  for (std::size_t k = 1; k <= lead.follow; ++k) {
    const auto next = static_cast<unsigned char>(s[k]);
    if ((next & 0xC0) != 0x80) return {0, 0};
    code = (code << 6) | (next & 0x3F);
  }
  return {code, lead.follow + 1u};
}

// Python's `str.isspace()`: Unicode's White_Space characters and the ASCII separators
// U+001C..U+001F (bidirectional class B or S).
bool is_space(char32_t c) noexcept {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool valid_utf8(std::string_view s) noexcept {
  const auto* begin = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = begin + s.size();
  const unsigned char* p = begin;
  while (p != end) {
    if (*p < 0x80) {
      p = skip_ascii(p, end);
      continue;
    }
    const std::size_t length = decode(s.substr(static_cast<std::size_t>(p - begin))).length;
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
