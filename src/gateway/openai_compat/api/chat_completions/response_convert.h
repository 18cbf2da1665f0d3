// Whole replies between the OpenAI-compatible wire and the neutral form: the conversion of an
// upstream reply into a `GatewayResponse`, and the rendering of any `GatewayResponse` (of either
// protocol) as the caller's reply. Neither can fail.
#pragma once

#include <string_view>

#include "gateway/openai_compat/api/chat_completions/response.h"
#include "gateway/types/response.h"

namespace sorvane::openai_compat {

// Consumes the upstream reply. Keeps it whole as the `upstream` payload, moves the neutral
// fields into place and files every other wire field under "openai_compat" at its level.
gateway::GatewayResponse openai_response_to_gateway(CreateChatCompletionResponse reply);
// Consumes one choice of that reply.
gateway::GatewayChoice openai_choice_to_gateway(Choice choice);

// The caller's reply: neutral fields rendered from the neutral value, the other wire fields
// taken back out of the pass-through extras (those of "openai_compat", then those filed under
// the serving provider's name), and the keys nobody claims kept as unknown keys. The result's
// "model" is the neutral model; the caller puts the serving candidate's model key there.
// Given an rvalue, the pass-through keys are taken over from it instead of copied.
CreateChatCompletionResponse render_openai_response(const gateway::GatewayResponse& response,
                                                    std::string_view provider);
CreateChatCompletionResponse render_openai_response(gateway::GatewayResponse&& response, std::string_view provider);
ChatCompletionResponseMessage render_openai_response_message(const gateway::GatewayChoice& choice,
                                                             std::string_view provider);
ChatCompletionResponseMessage render_openai_response_message(gateway::GatewayChoice&& choice,
                                                             std::string_view provider);

}  // namespace sorvane::openai_compat
