// Checking that bytes are UTF-8 as the standard defines it: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence. Runs of ASCII are passed over sixteen bytes at a
// time (eight without SSE2), so mostly-ASCII text costs little more than reading it. And trimming
// the white space at the ends of a text the way Python's `str.strip()` does.
#pragma once

#include <cstddef>
#include <string_view>

namespace sorvane {

bool valid_utf8(std::string_view s) noexcept;

// The position of the first byte of `s` at 0x80 or above (`s.size()` when it is all ASCII).
std::size_t ascii_prefix(std::string_view s) noexcept;

// Decodes `s` into UTF-16 code units at `out` (a code point beyond U+FFFF as its surrogate pair),
// which has room for `s.size()` of them, and returns how many it wrote; when `s` is not UTF-8 (as
// `valid_utf8` judges it), returns `s.size() + 1` and `out` holds an unspecified part of the
// decoding. ASCII runs are widened sixteen bytes at a time.
std::size_t utf8_to_utf16(std::string_view s, char16_t* out) noexcept;

// `s` without the white space at either end, as Python's `str.strip()` removes it: every
// character for which `str.isspace()` is true (tab, LF, VT, FF, CR, U+001C..U+001F, the blank,
// U+0085, the no-break space U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and
// the ideographic space U+3000). Trimming stops at a byte that is not part of a well-formed
// sequence, so bytes that are not UTF-8 are kept as they are.
std::string_view strip_space(std::string_view s) noexcept;

// What a byte at 0x80 or above may start: `follow` more bytes (none: it starts no sequence),
// the first of them within [lo, hi] (which rules out overlong forms, surrogates and code points
// above U+10FFFF), every later one a continuation byte (0x80..0xBF).
struct Utf8Lead {
  unsigned char follow;
  unsigned char lo;
  unsigned char hi;
};
constexpr Utf8Lead utf8_lead(unsigned char c) noexcept {
  if (c >= 0xC2 && c <= 0xDF) return {1, 0x80, 0xBF};
  if (c >= 0xE0 && c <= 0xEF) return {2, static_cast<unsigned char>(c == 0xE0 ? 0xA0 : 0x80),
                                      static_cast<unsigned char>(c == 0xED ? 0x9F : 0xBF)};
  if (c >= 0xF0 && c <= 0xF4) return {3, static_cast<unsigned char>(c == 0xF0 ? 0x90 : 0x80),
                                      static_cast<unsigned char>(c == 0xF4 ? 0x8F : 0xBF)};
  return {0, 0, 0};
}

}  // namespace sorvane
