// The caller's whole reply: any neutral `GatewayResponse` (of either protocol) rendered as the
// OpenAI-shaped reply the caller receives. Cannot fail.
#pragma once

#include <string_view>

#include "gateway/openai_compat/api/chat_completions/response.h"
#include "gateway/types/response.h"

namespace sorvane::openai_compat {

// The caller's reply: neutral fields rendered from the neutral value, the other wire fields
// taken back out of the pass-through extras (those of "openai_compat", then those filed under
// the serving provider's name), and the keys nobody claims kept as unknown keys. The result's
// "model" is the neutral model; the caller puts the serving candidate's model key there.
// Given an rvalue, the neutral reply is taken apart: its texts and pass-through keys are taken
// over instead of copied, and its upstream payload (which nothing renders) is dropped first.
CreateChatCompletionResponse render_openai_response(const gateway::GatewayResponse& response,
                                                    std::string_view provider);
CreateChatCompletionResponse render_openai_response(gateway::GatewayResponse&& response, std::string_view provider);
ChatCompletionResponseMessage render_openai_response_message(const gateway::GatewayChoice& choice,
                                                             std::string_view provider);
ChatCompletionResponseMessage render_openai_response_message(gateway::GatewayChoice&& choice,
                                                             std::string_view provider);

}  // namespace sorvane::openai_compat
