// Anthropic whole replies into the neutral reply, and the pieces the stream conversion shares:
// content blocks, media sources, stop reasons and the filing of leftover wire keys.
//
// Nothing is lost: the whole message is kept as the reply's upstream payload (protocol
// anthropic), every field with a neutral slot goes there, and the Anthropic-only fields are filed
// under the one extras namespace "anthropic" at the level where they were found. None of these
// conversions can fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/anthropic/api/messages/content.h"
#include "gateway/anthropic/api/messages/response.h"
#include "gateway/types/content.h"
#include "gateway/types/extras.h"
#include "gateway/types/request.h"
#include "gateway/types/response.h"
#include "json/value.h"

namespace sorvane::anthropic {

// Consumes the message: one choice, usage always present (prompt = input + cache counts),
// thinking as reasoning blocks of provenance "anthropic", blocks of other kinds as opaque blocks.
// The whole message is kept as the `upstream` payload unless `keep` says not to.
gateway::GatewayResponse anthropic_message_to_gateway(Message message,
                                                      gateway::KeepUpstream keep = gateway::KeepUpstream::Yes);

// One neutral block per block, in order (the blocks are consumed). An image or document whose
// source has no neutral form, and a block of an unknown kind, become opaque blocks holding the
// Anthropic block's JSON.
std::vector<gateway::ContentBlock> anthropic_blocks_to_gateway(std::vector<ContentBlock> blocks);

// None for a text source and a source of an unknown kind.
std::optional<gateway::MediaSource> anthropic_source_to_gateway(const Source& source);

// "end_turn" and "stop_sequence" stop, "max_tokens" and "model_context_window_exceeded" length,
// "tool_use" tool_calls, "refusal" content_filter (exact bytes); anything else, and none, other.
gateway::FinishReason parse_anthropic_stop_reason(std::optional<std::string_view> text) noexcept;

// A message's role: "assistant" gives assistant and any other text user; a text other than
// "assistant" and "user" is kept under "role" in `leftovers`.
gateway::GatewayRole anthropic_role_to_gateway(std::string role, json::Object& leftovers);

}  // namespace sorvane::anthropic
