// Anthropic stream events into neutral chunks.
//
// Anthropic spreads a reply over many small events (the message starts, blocks start, grow and
// stop, the message ends); the caller receives OpenAI-shaped chunks. `AnthropicStreamState`
// carries what later chunks need from earlier events: the message id and model, the prompt-side
// token counts, and the usage to report at the end. Each chunk holds only neutral fields in its
// choice and parts; the Anthropic fields without a neutral slot are filed under the extras
// namespace "anthropic" at chunk, choice or delta level. No chunk keeps the event as a payload,
// and none has a `created` time. Nothing here fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "gateway/anthropic/api/messages/stream.h"
#include "gateway/types/index_map.h"
#include "gateway/types/response.h"
#include "json/value.h"

namespace sorvane::anthropic {

// The per-stream state of the conversion. Made when an Anthropic stream opens (with the
// request's include_usage), used for each event of that stream in order, by one reader at a time,
// and dropped with the stream. Not shared, not locked.
struct AnthropicStreamState {
  explicit AnthropicStreamState(bool include_usage = false) : include_usage(include_usage) {}

  std::optional<gateway::GatewayUsage> pending_usage;  // set by message_delta, taken by message_stop
  std::string id;     // of the message_start's message (empty before one)
  std::string model;  // likewise
  std::optional<std::uint32_t> input_tokens;
  std::optional<std::uint32_t> cache_read_input_tokens;      // only when the wire count was a number
  std::optional<std::uint32_t> cache_creation_input_tokens;  // likewise
  // Indexes of started blocks of a kind this wire model does not know (a server-side tool call
  // such as a web search), held as 1, and of blocks of a known kind started at such an index
  // later, held as 0: the input_json_delta pieces of a block held as 1 are no call of the
  // caller's tools. Empty in most streams; a compact table, as a stream may start any number.
  gateway::IndexMap<std::uint32_t> foreign_blocks;
  bool include_usage = false;  // whether the caller asked for a usage chunk at the end
};

// One event (consumed; never an `error` event, which the stream reader turns into its error)
// into a chunk, or none: content_block_stop, ping, and a message_stop with no usage pending give
// none. An input_json_delta is a tool-call fragment unless its index was started by a block of a
// kind of its own, whose input stays an opaque part like the block's start.
std::optional<gateway::GatewayChunk> anthropic_event_to_gateway(MessageStreamEvent event, AnthropicStreamState& state);

// A chunk with the state's id and model and one choice holding exactly `part`; `leftovers` go to
// the delta's extras.
gateway::GatewayChunk anthropic_one_part_chunk(const AnthropicStreamState& state, gateway::GatewayDeltaPart part,
                                               json::Object leftovers);

}  // namespace sorvane::anthropic
