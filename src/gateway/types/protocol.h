// The two upstream wire protocols. Their names double as the `Extras` namespace names.
#pragma once

#include <cstdint>
#include <string_view>

namespace sorvane::gateway {

enum class Protocol : std::uint8_t { OpenAiCompat, Anthropic };

inline constexpr std::string_view kOpenAiCompatNamespace = "openai_compat";
inline constexpr std::string_view kAnthropicNamespace = "anthropic";

constexpr std::string_view protocol_name(Protocol p) noexcept {
  return p == Protocol::OpenAiCompat ? kOpenAiCompatNamespace : kAnthropicNamespace;
}

}  // namespace sorvane::gateway
