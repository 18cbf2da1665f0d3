// The openai_compat renderer: a neutral `GatewayRequest` into the upstream chat-completions
// request for a provider that speaks the OpenAI-compatible protocol.
//
// Features this wire cannot carry are refused (NotImplemented) before anything is built. Every
// wire field that the neutral model also describes is taken from the merged pass-through extras
// when they hold a usable value for it (the key is taken out by swap-removal either way), and
// rendered from the neutral field otherwise; what is left of the extras becomes the request's
// unknown keys. So a caller's OpenAI-shaped request reaches an OpenAI-compatible provider with
// its own values, shapes and unknown keys.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "error.h"
#include "gateway/openai_compat/api/chat_completions/request.h"
#include "gateway/openai_compat/api/chat_completions/tool_calls.h"
#include "gateway/types/content.h"
#include "gateway/types/request.h"

namespace sorvane::openai_compat {

// The upstream request (`stream` true or absent, never false; `models` always absent), or the
// first refusal.
Result<CreateChatCompletionRequest> render_openai_request(const gateway::GatewayRequest& request,
                                                          std::string_view provider);

// A text, image or document block with a cache hint, at any depth inside tool results.
bool any_block_has_cache_hint(const std::vector<gateway::ContentBlock>& blocks);
// A tool result marked as an error, at any depth inside tool results.
bool any_tool_result_failed(const std::vector<gateway::ContentBlock>& blocks);

// One neutral message into one wire message, or one per tool result when it holds two or more;
// appended to `out`.
void render_openai_message(const gateway::GatewayMessage& message, std::string_view provider,
                           std::vector<ChatCompletionRequestMessage>& out);
// None, one plain text, or a list of parts.
std::optional<ChatCompletionRequestMessageContent> render_openai_content(
    const std::vector<gateway::ContentBlock>& blocks);
// The part of one block, or none for a block with no form on this wire (an opaque block that
// holds a tool call included: that call goes in "tool_calls").
std::optional<ChatCompletionRequestMessageContentPart> render_openai_content_part(const gateway::ContentBlock& block);
// The tool calls of the blocks, in block order (not looking inside tool results): a function
// call per tool_call block, and the call an opaque block holds (a custom tool call) as it is.
std::vector<ChatCompletionMessageToolCallUnion> render_openai_tool_calls(
    const std::vector<gateway::ContentBlock>& blocks);
// A function tool, or the refusal of a tool without an arguments schema.
Result<ChatCompletionTool> render_openai_tool(const gateway::GatewayTool& tool);

}  // namespace sorvane::openai_compat
