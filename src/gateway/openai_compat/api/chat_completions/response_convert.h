// The OpenAI-compatible row's side of a whole reply: an upstream reply, read into its wire type,
// converted into the neutral `GatewayResponse`. Cannot fail. (The caller's reply is rendered from
// the neutral one in response_render.h, whichever protocol made it.)
#pragma once

#include "gateway/openai_compat/api/chat_completions/response.h"
#include "gateway/types/response.h"

namespace sorvane::openai_compat {

// Consumes the upstream reply. Keeps it whole as the `upstream` payload (unless `keep` says
// not to), moves the neutral fields into place and files every other wire field under
// "openai_compat" at its level.
gateway::GatewayResponse openai_response_to_gateway(CreateChatCompletionResponse reply,
                                                    gateway::KeepUpstream keep = gateway::KeepUpstream::Yes);
// Consumes one choice of that reply.
gateway::GatewayChoice openai_choice_to_gateway(Choice choice);

}  // namespace sorvane::openai_compat
