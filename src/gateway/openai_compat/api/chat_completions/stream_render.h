// The caller's stream chunk: any neutral `GatewayChunk` (of either protocol) rendered as the
// `chat.completion.chunk` the caller receives, with tool-call indexes kept stable across the whole
// stream. Cannot fail.
#pragma once

#include <cstdint>
#include <string_view>

#include "gateway/openai_compat/api/chat_completions/stream.h"
#include "gateway/types/index_map.h"
#include "gateway/types/response.h"

namespace sorvane::openai_compat {

// The per-stream record that gives every streamed tool call a stable wire `index`: within one
// choice index, upstream tool indexes receive 0, 1, 2, ... in the order they first appear in
// the stream; an index met again gets the wire index it got before. Made empty when a stream
// opens, used for every chunk of that stream, never cleared.
class ToolCallIndexState {
 public:
  // The wire index of upstream tool `tool` within choice `choice`, assigning the next one of
  // that choice when the pair is new.
  std::uint32_t wire_index(std::uint32_t choice, std::uint32_t tool);

 private:
  gateway::IndexMap<std::uint64_t> assigned_;    // (choice << 32 | tool) -> wire index
  gateway::IndexMap<std::uint32_t> per_choice_;  // choice -> tool calls seen so far
};

// The caller's chunk. Reads the neutral chunk without changing it; updates `state`. The result's
// "model" is the neutral model; the caller puts the serving candidate's model key there.
CreateChatCompletionStreamResponse render_openai_chunk(const gateway::GatewayChunk& chunk, std::string_view provider,
                                                       ToolCallIndexState& state);
// The delta of one choice, `index` being the wire index that the choice renders with.
ChatCompletionStreamResponseDelta render_openai_stream_choice(const gateway::GatewayChunkChoice& choice,
                                                              std::string_view provider, std::uint32_t index,
                                                              ToolCallIndexState& state);

}  // namespace sorvane::openai_compat
