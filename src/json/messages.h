// The texts of the reader's typed failures ("invalid type: {found}, expected {what}", ...)
// and the description of a found value in them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "json/value.h"

namespace sorvane::json {

// A number as the reader produced it.
struct Number {
  NumberKind kind = NumberKind::U64;
  union {
    std::uint64_t u = 0;
    std::int64_t i;
    double d;
  };
  static Number from_u64(std::uint64_t v) { Number n; n.kind = NumberKind::U64; n.u = v; return n; }
  static Number from_i64(std::int64_t v) { Number n; n.kind = NumberKind::I64; n.i = v; return n; }
  static Number from_f64(double v) { Number n; n.kind = NumberKind::F64; n.d = v; return n; }
  Value to_value() const;
};

// Descriptions of a found value: "null", "boolean `true`", "integer `5`", "floating point `5.0`",
// "string \"x\"", "sequence", "map".
std::string describe(const Value& v);
std::string describe(const Number& n);
std::string describe_string(std::string_view s);
// A double in the shortest round-trip digits, whole values with ".0", exponent without '+'.
std::string short_f64(double d);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
// "unknown field `k`, expected one of `a`, `b`, `c`" (or "`a` or `b`", "`a`", "there are no fields").
std::string unknown_field(std::string_view key, const std::string_view* names, std::size_t count);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string no_variant_matched(std::string_view union_name);

// Reads a number into an integer or double target the way a typed field does. On failure
// returns false and sets `msg` ("invalid value: integer `-1`, expected u32", ...).
bool number_to_u64(const Number& n, std::uint64_t max, std::uint64_t& out, std::string_view expected,
                   std::string& msg);
bool number_to_i64(const Number& n, std::int64_t min, std::int64_t max, std::int64_t& out,
                   std::string_view expected, std::string& msg);
double number_to_f64(const Number& n);

}  // namespace sorvane::json
