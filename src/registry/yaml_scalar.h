// How a YAML scalar is taken as a value, and how the roster reader's messages describe one.
//
// A plain scalar is resolved by its text: null words, booleans, integers (decimal, or 0x / 0o /
// 0b forms, an optional `+`; a leading zero followed by digits stays text), finite floats
// (.inf / .nan forms included), otherwise text. A quoted or block scalar is text. The core
// tags !!bool, !!int, !!float and !!null force their type; !!str forces text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "registry/yaml_events.h"

namespace sorvane::registry::yaml {

struct ScalarValue {
  enum class Kind : std::uint8_t { Null, Bool, Integer, Float, Text };
  Kind kind = Kind::Text;
  bool boolean = false;
  bool negative = false;           // Integer: the value is below zero
  unsigned __int128 magnitude = 0;  // Integer: the absolute value
  double number = 0;               // Float
};

// Resolves a scalar event. Fails with a complete message (without path or position) when a core
// tag does not fit the text, e.g. "invalid value: string \"x\", expected an integer".
Result<ScalarValue, std::string> resolve(const Event& scalar);

// The decimal digits of an integer value, with '-' when negative.
std::string integer_text(const ScalarValue& v);

// The description of a scalar in an "invalid type" message: "unit value", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"abc\"".
std::string describe(const ScalarValue& v, std::string_view text);

// A text in double quotes with backslash escapes (quote, backslash, \t \r \n \0, other control
// characters as \u{hex}).
std::string quoted(std::string_view text);

// A float as a number key is printed: shortest round-trip digits, exponent form outside the
// plain range ("1e16", "1.5e-7"), ".inf", "-.inf", ".nan".
std::string float_key_text(double d);

// A float as an "invalid type" message prints it: plain decimal digits, never an exponent,
// ".0" added to a whole number; "inf", "-inf", "NaN".
std::string float_plain_text(double d);

}  // namespace sorvane::registry::yaml
