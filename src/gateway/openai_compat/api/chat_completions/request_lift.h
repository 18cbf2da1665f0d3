// The lift: a caller's chat request into the neutral `GatewayRequest` for one failover candidate.
//
// Three views of the request are kept at once: the whole request written back as a JSON value
// (`source`), every OpenAI-only field and unknown key verbatim in the "openai_compat" extras (the
// members the neutral form also models are kept there too, as the caller wrote them), and the
// neutral fields that both renderers understand. The lift never fails and loses nothing.
#pragma once

#include <string>
#include <string_view>

#include "gateway/openai_compat/api/chat_completions/request.h"
#include "gateway/types/content.h"
#include "gateway/types/request.h"

namespace sorvane::openai_compat {

// Consumes `request` (the failover loop passes a copy to every candidate but the last); `model`
// is the candidate's upstream model name.
gateway::GatewayRequest openai_request_to_gateway(CreateChatCompletionRequest request, std::string_view model);

// One request message into one neutral message: role, blocks, and message extras holding the
// message's unknown keys followed by its kept role text, content, tool calls and tool call id.
gateway::GatewayMessage lift_message(ChatCompletionRequestMessage message);

// One content part into one neutral block; parts without a neutral form become opaque blocks.
gateway::ContentBlock lift_content_part(ChatCompletionRequestMessageContentPart part);

// An image url: a "data:" url with ";base64," becomes a base64 source (media type between the
// prefix and the first marker, data after it); anything else a url source with the whole text.
gateway::MediaSource split_data_url(std::string url);

}  // namespace sorvane::openai_compat
