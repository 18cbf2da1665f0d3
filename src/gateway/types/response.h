// The neutral whole reply and stream chunk. Every upstream reply passes through one of these on
// its way to the caller: converters of either protocol build them, the caller's reply and chunk
// renderers read them. Wire fields without a neutral slot travel in `Extras` at the level where
// they were found (reply or chunk, choice, message or delta, usage).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gateway/types/content.h"
#include "gateway/types/extras.h"
#include "gateway/types/request.h"
#include "json/value.h"

namespace sorvane::gateway {

// Why a choice ended. The upstream's own text always travels beside the code.
enum class FinishReason : std::uint8_t { Stop = 0, Length = 1, ToolCalls = 2, ContentFilter = 3, Other = 4 };

// "stop", "length", "tool_calls", "content_filter"; the empty text for Other (whose text is
// always the upstream's own).
std::string_view canonical_finish_reason_text(FinishReason reason) noexcept;

struct GatewayUsage {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> total_tokens;
  std::optional<std::uint64_t> reasoning_tokens;
  std::optional<std::uint64_t> cached_tokens;
  std::optional<std::uint64_t> cache_write_tokens;
  Extras extras;
  friend bool operator==(const GatewayUsage&, const GatewayUsage&) = default;
};

// The upstream reply or chunk, kept whole (always a JSON object) with the protocol that sent it.
struct UpstreamPayload {
  json::Value json;
  Protocol protocol;
  friend bool operator==(const UpstreamPayload&, const UpstreamPayload&) = default;
};

// Whether a reply's conversion keeps the upstream reply whole as its `upstream` payload. A reader
// whose neutral reply is rendered at once leaves it out: no renderer reads it.
enum class KeepUpstream : bool { No, Yes };

// One choice of a whole reply.
struct GatewayChoice {
  std::vector<ContentBlock> content;
  Extras message_extras;
  GatewayRole role = GatewayRole::Assistant;
  // None when the upstream gave no finish reason (the caller's is null then).
  std::optional<FinishReason> finish_reason = FinishReason::Other;
  std::string finish_reason_text;  // the upstream's own text, unchanged; may be empty
  Extras choice_extras;
  friend bool operator==(const GatewayChoice&, const GatewayChoice&) = default;
};

// The pieces of a streamed delta.
struct DeltaText {
  std::string text;
  friend bool operator==(const DeltaText&, const DeltaText&) = default;
};
struct DeltaReasoning {
  std::string text;
  std::string provenance;  // the name of the protocol that produced it
  friend bool operator==(const DeltaReasoning&, const DeltaReasoning&) = default;
};
// A fragment of one tool call; `index` is the upstream's index of the call within its choice.
struct DeltaToolCall {
  std::optional<std::string> id;
  std::optional<std::string> kind;  // the call's kind as the producing protocol names it, if it does
  std::optional<std::string> name;
  std::optional<std::string> arguments;  // a piece of the arguments' JSON text
  std::uint32_t index = 0;
  friend bool operator==(const DeltaToolCall&, const DeltaToolCall&) = default;
};
// A fragment with no neutral form, as the producing protocol's JSON.
struct DeltaOpaque {
  json::Value json;
  friend bool operator==(const DeltaOpaque&, const DeltaOpaque&) = default;
};
using GatewayDeltaPart = std::variant<DeltaText, DeltaReasoning, DeltaToolCall, DeltaOpaque>;

// One choice of a stream chunk.
struct GatewayChunkChoice {
  std::vector<GatewayDeltaPart> parts;
  Extras delta_extras;
  std::optional<GatewayRole> role;
  std::optional<FinishReason> finish_reason;
  std::optional<std::string> finish_reason_text;
  Extras choice_extras;
  friend bool operator==(const GatewayChunkChoice&, const GatewayChunkChoice&) = default;
};

// The whole reply and the chunk share one shape and differ only in their choices.
template <class ChoiceT>
struct GatewayReply {
  std::optional<std::uint64_t> created;  // when the upstream's reply or chunk carries a creation time
  std::optional<GatewayUsage> usage;
  std::string id;
  std::string model;
  std::vector<ChoiceT> choices;
  std::optional<UpstreamPayload> upstream;
  Extras extras;
  friend bool operator==(const GatewayReply&, const GatewayReply&) = default;
};

using GatewayResponse = GatewayReply<GatewayChoice>;
using GatewayChunk = GatewayReply<GatewayChunkChoice>;

}  // namespace sorvane::gateway
