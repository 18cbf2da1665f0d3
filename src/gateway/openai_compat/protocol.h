// The OpenAI-compatible protocol as the library names it: its descriptor row (registry/protocol.h).
// Its pass-through fields are filed under its name, and it is the wire shape of the caller's own
// requests, replies and chunks.
#pragma once

#include "registry/protocol.h"

namespace sorvane::openai_compat {

inline constexpr registry::Protocol kProtocol = registry::protocol_named("openai_compat");

}  // namespace sorvane::openai_compat
