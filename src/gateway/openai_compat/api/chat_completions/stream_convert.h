// The OpenAI-compatible row's side of a stream chunk: an upstream chunk, read into its wire type,
// converted into the neutral `GatewayChunk`. Cannot fail. (The caller's chunk is rendered from the
// neutral one in stream_render.h, whichever protocol made it.)
#pragma once

#include "gateway/openai_compat/api/chat_completions/stream.h"
#include "gateway/types/response.h"
#include "json/value.h"

namespace sorvane::openai_compat {

// Consumes the upstream chunk. Keeps it whole as the `upstream` payload, turns each delta into
// ordered parts (reasoning, text, tool-call fragments) and files every other wire field under
// "openai_compat" at its level.
gateway::GatewayChunk openai_chunk_to_gateway(CreateChatCompletionStreamResponse chunk);

// JSON objects of a delta's function call and of a tool-call fragment, members in the order of
// the caller's chunk text, absent members left out.
json::Value function_call_to_value(const DeltaFunctionCall& call);
json::Value tool_call_chunk_to_value(const ChatCompletionMessageToolCallChunk& call);

}  // namespace sorvane::openai_compat
