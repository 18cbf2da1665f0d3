// Checking that bytes are UTF-8 as the standard defines it: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence. Runs of ASCII are passed over sixteen bytes at a
// time (eight without SSE2), so mostly-ASCII text costs little more than reading it.
#pragma once

#include <string_view>

namespace sorvane {

bool valid_utf8(std::string_view s) noexcept;

}  // namespace sorvane
