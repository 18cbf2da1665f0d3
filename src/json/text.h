// Primitive JSON text output: compact layout, the escaping rule and the number layout
// that every JSON text of the library uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sorvane::json {

// Appends `s` as a JSON string: quotation marks, the quote and backslash escaped,
// control characters as \b \t \n \f \r or \u00XX (lowercase), everything else raw.
void append_string(std::string& out, std::string_view s);

// Appends a double: shortest round-trip digits; plain decimal with at least one digit
// after the point for decimal exponents -5..15, else d[.ddd]e(+|-)N; NaN/inf as null.
void append_double(std::string& out, double d);

void append_u64(std::string& out, std::uint64_t v);
void append_i64(std::string& out, std::int64_t v);

}  // namespace sorvane::json
