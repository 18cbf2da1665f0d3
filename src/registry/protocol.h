// The upstream wire protocols. A candidate's protocol is decided where the candidate is looked up
// (registry/lookup.h: the surface it is asked on); the protocol seam (protocol/wire) keeps one row
// of operations per protocol.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sorvane::registry {

enum class Protocol : std::uint8_t { OpenAiCompat, Anthropic };

// How many protocols there are: the rows of the seam's table.
inline constexpr std::size_t kProtocolCount = 2;

}  // namespace sorvane::registry
