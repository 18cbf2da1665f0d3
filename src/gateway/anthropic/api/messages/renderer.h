// The anthropic renderer: a neutral `GatewayRequest` into the body of an Anthropic messages
// request, for a candidate served over the Anthropic protocol.
//
// What this wire cannot carry is refused as NotImplemented (text ending in "on the anthropic
// renderer"); content the caller must change (tool-call arguments that are not a JSON object, a
// block kept from another protocol, another provider's file reference, no max_tokens anywhere)
// as InvalidInput. Pass-through fields come only from the extras namespaces "anthropic" and the
// serving provider's (never "openai_compat"): the keys tools, system, stop_sequences,
// tool_choice, thinking and output_config (and per turn role and content) replace the member
// they name when their value reads as that member, and are dropped silently when it does not;
// every other key is sent after the known members. The neutral request is only read.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "error.h"
#include "base/result.h"
#include "gateway/anthropic/api/messages/content.h"
#include "gateway/anthropic/api/messages/request.h"
#include "gateway/types/content.h"
#include "gateway/types/extras.h"
#include "gateway/types/request.h"
#include "json/value.h"

namespace sorvane::anthropic {

// The request body, or the first refusal. `max_output_tokens` is the roster's ceiling of the
// model, used when the request gives no max_tokens.
Result<MessagesRequest> render_anthropic_request(const gateway::GatewayRequest& request, std::string_view provider,
                                                 std::optional<std::uint32_t> max_output_tokens);

// One neutral block: its Anthropic block, none (no Anthropic form: left out), or a refusal.
Result<std::optional<ContentBlock>> render_anthropic_content_block(const gateway::ContentBlock& block);
Result<Source> render_anthropic_source(const gateway::MediaSource& source);
// A cache marker of type "ephemeral", with the hint's ttl when it has one.
CacheControl ephemeral_cache_control(const gateway::CacheHint& hint);
// A custom tool, or the refusal of a tool without an arguments schema.
Result<CustomTool> render_anthropic_tool(const gateway::GatewayTool& tool);

}  // namespace sorvane::anthropic
