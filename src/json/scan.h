// The inner loops of JSON strings, shared by the reader and the writer.
//
// `find_special` finds the bytes of a string that need attention, many bytes at a time: the
// quotation mark, the backslash and the control characters (below 0x20). The writer escapes
// exactly these; the reader stops at exactly these. Everything between them is one run. Sixteen
// bytes per step with SSE2 (every x86-64 processor has it), eight per step elsewhere (plain
// 64-bit arithmetic), then one at a time for the tail; nothing is read past `end`.
//
// `Cursor` writes the runs and the escapes into a std::string through a plain pointer, with one
// bounds check per run or escape and geometric growth.
//
// `past_compact_string` and `past_compact_value` step over the parts of a text the writer wrote
// (values held as text), which need no checks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sorvane::json::scan {

// The first byte of [p, end) that is a quotation mark, a backslash or a control character, or
// `end`. `beyond_ascii` is set when a byte passed over is 0x80 or above (it is never cleared).
inline const char* find_special(const char* p, const char* end, bool& beyond_ascii) noexcept {
#if defined(__SSE2__)
  if (end - p >= 16) {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i below_space = _mm_set1_epi8(0x1F);
    __m128i seen = _mm_setzero_si128();
    do {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      // x <= 0x1F unsigned: max(x, 0x1F) == 0x1F.
      __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                 _mm_cmpeq_epi8(_mm_max_epu8(x, below_space), below_space));
      int mask = _mm_movemask_epi8(hit);
      if (mask != 0) {
        int n = __builtin_ctz(static_cast<unsigned>(mask));
        // Only the bytes before the hit count as passed over.
        if (_mm_movemask_epi8(seen) != 0 || (_mm_movemask_epi8(x) & ((1 << n) - 1)) != 0) beyond_ascii = true;
        return p + n;
      }
      seen = _mm_or_si128(seen, x);
      p += 16;
    } while (end - p >= 16);
    if (_mm_movemask_epi8(seen) != 0) beyond_ascii = true;
  }
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  std::uint64_t seen64 = 0;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    std::uint64_t q = w ^ (kOnes * '"');
    std::uint64_t b = w ^ (kOnes * '\\');
    // The lowest flagged byte is exactly the first hit: false flags only arise above a true one.
    std::uint64_t hit = (((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w)) & kHigh;
    if (hit != 0) {
      int n = __builtin_ctzll(hit) >> 3;
      seen64 |= w & ((std::uint64_t{1} << (n * 8)) - 1);
      if (seen64 & kHigh) beyond_ascii = true;
      return p + n;
    }
    seen64 |= w;
    p += 8;
  }
  if (seen64 & kHigh) beyond_ascii = true;
  for (; p != end; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '"' || c == '\\') return p;
    if (c >= 0x80) beyond_ascii = true;
  }
  return end;
}

// In a compact text (valid JSON as the library writes it: no whitespace, a quotation mark inside
// a string escaped with a backslash) that ends at `end`:

// Just past the closing quote of the string whose content starts at `p`.
inline const char* past_compact_string(const char* p, const char* end) noexcept {
  for (;;) {
    p = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
    const char* b = p;
    while (b[-1] == '\\') --b;  // an even run of backslashes escapes only itself
    ++p;
    if (((p - 1 - b) & 1) == 0) return p;
  }
}

// Just past the value that starts at `p`: a number or literal ends at the next comma or closing
// bracket (or at `end`).
inline const char* past_compact_value(const char* p, const char* end) noexcept {
  int depth = 0;
  for (;;) {
    switch (*p) {
      case '"': p = past_compact_string(p + 1, end); break;
      case '[':
      case '{': ++depth; ++p; break;
      case ']':
      case '}': --depth; ++p; break;
      default:
        if (depth == 0) {
          while (p != end && *p != ',' && *p != ']' && *p != '}') ++p;
          return p;
        }
        ++p;
        break;
    }
    if (depth == 0) return p;
  }
}

// Appends to `s` (a std::string, or a buffer with its size, resize and data) through `o`. While
// the cursor lives, `s` holds some bytes more than written (their content is unspecified);
// `finish` cuts it to what was written. Nothing else may touch `s` in between. Growing doubles
// the room of what this cursor wrote (never the text before it, so a short string at the end of
// a long text fills no more than its own share).
template <class S = std::string>
class Cursor {
 public:
  Cursor(S& s, std::size_t room) : s_(s), start_(s.size()) {
    s_.resize(start_ + room);
    o = s_.data() + start_;
    limit_ = s_.data() + s_.size();
  }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  // Makes room for `n` more bytes at `o`.
  void room(std::size_t n) {
    if (static_cast<std::size_t>(limit_ - o) >= n) return;
    auto used = static_cast<std::size_t>(o - s_.data());
    s_.resize(used + std::max(n, used - start_ + 64));
    o = s_.data() + used;
    limit_ = s_.data() + s_.size();
  }
  void finish() { s_.resize(static_cast<std::size_t>(o - s_.data())); }

  char* o;  // the write position

 private:
  S& s_;
  std::size_t start_;
  char* limit_;
};

}  // namespace sorvane::json::scan
