// Primitive JSON text output: compact layout, the escaping rule and the number layout
// that every JSON text of the library uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sorvane::json {

class TextBuffer;

// Each writes into a std::string or a `TextBuffer` (the text of a value held as text).

// Appends `s` as a JSON string: quotation marks, the quote and backslash escaped,
// control characters as \b \t \n \f \r or \u00XX (lowercase), everything else raw.
template <class Out>
void append_string(Out& out, std::string_view s);

// Appends a double: shortest round-trip digits; plain decimal with at least one digit
// after the point for decimal exponents -5..15, else d[.ddd]e(+|-)N; NaN/inf as null.
template <class Out>
void append_double(Out& out, double d);

template <class Out>
void append_u64(Out& out, std::uint64_t v);
template <class Out>
void append_i64(Out& out, std::int64_t v);

#define SORVANE_JSON_TEXT_WRITERS(Out)                            \
  extern template void append_string<Out>(Out&, std::string_view); \
  extern template void append_double<Out>(Out&, double);           \
  extern template void append_u64<Out>(Out&, std::uint64_t);       \
  extern template void append_i64<Out>(Out&, std::int64_t);
SORVANE_JSON_TEXT_WRITERS(std::string)
SORVANE_JSON_TEXT_WRITERS(TextBuffer)
#undef SORVANE_JSON_TEXT_WRITERS

}  // namespace sorvane::json
