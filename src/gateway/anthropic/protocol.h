// The Anthropic messages protocol as the library names it: its descriptor row (registry/protocol.h).
// Its pass-through fields are filed under its name, and so is the provenance of its reasoning.
#pragma once

#include "registry/protocol.h"

namespace sorvane::anthropic {

inline constexpr registry::Protocol kProtocol = registry::protocol_named("anthropic");

}  // namespace sorvane::anthropic
