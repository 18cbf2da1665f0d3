// Token usage and finish reasons between the OpenAI-compatible wire and the neutral reply, in
// both directions, and the members a reply and a chunk both carry over from the upstream. An OpenAI-compatible reply converted and rendered without changes gives back
// the upstream's own usage and finish texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gateway/openai_compat/api/chat_completions/response_usage.h"
#include "gateway/types/response.h"
#include "json/three_state.h"
#include "json/value.h"

namespace sorvane::openai_compat {

// Wire usage into neutral usage: the three counts (a count sent as null stays absent, and a null
// under its wire name is kept after every other key of the usage's extras, so that it comes
// back as null); `reasoning_tokens`, `cached_tokens` and `cache_write_tokens` taken out of the
// details objects; what remains of each details object (even when nothing remains) and the
// usage's unknown keys go to the usage's extras.
gateway::GatewayUsage openai_usage_to_gateway(CompletionUsage usage);

// Neutral usage back into wire usage for the caller, restoring the details objects and the
// unknown keys from the usage's extras (merged with the serving provider's namespace). An absent
// count is written as 0, or as null when the extras keep it as sent null. Given an rvalue, the
// extras are taken over from it instead of copied.
CompletionUsage render_openai_usage(const gateway::GatewayUsage& usage, std::string_view provider);
CompletionUsage render_openai_usage(gateway::GatewayUsage&& usage, std::string_view provider);

// "stop", "length", "tool_calls", "content_filter" (exact bytes) give their code; any other
// text, the empty text included, gives Other.
gateway::FinishReason parse_openai_finish_reason(std::string_view text) noexcept;

// The upstream's text when it parses to `reason`; otherwise the canonical text of `reason`
// (for Other: the upstream's text).
std::string render_openai_finish_reason(std::string_view text, gateway::FinishReason reason);

// Takes "service_tier" (a string, or null kept as null) and "system_fingerprint" (a string) out
// of the upstream's remaining members; other values leave the targets as they are.
void take_tier_and_fingerprint(json::Object& merged, json::ThreeState<std::string>& service_tier,
                               std::optional<std::string>& system_fingerprint);

}  // namespace sorvane::openai_compat
