/*
 * Turns one Anthropic stream event at a time into at most one neutral chunk, dispatching on the
 * event's variant index. The message_start event fills the state with the id, model and prompt
 * counts that later chunks copy, so events must be given in stream order. A message_delta leaves
 * the usage in the state and the message_stop takes it out. The message and block builders render
 * the wire form into a pass-through object first and only then move strings out of the event, so
 * that order must hold.
 */
#include "gateway/anthropic/api/messages/stream_convert.h"

#include <utility>
#include <variant>

#include "gateway/anthropic/api/messages/response_convert.h"
#include "gateway/anthropic/protocol.h"

namespace sorvane::anthropic {

namespace {

constexpr std::string_view kProvenance = kProtocol.name();

// The delta extras of a block event: its index, its block or delta as written, its unknown keys.
json::Object block_event_pass(std::uint32_t index, std::string_view key, json::Value written, json::Object& extra) {
  json::Object pass;
  pass.reserve(2 + extra.size());
  pass.put("index", json::Value(index));
  pass.put(std::string(key), std::move(written));
  // The members are moved out, so the event's own extras are spent once this returns.
  for (json::Member& m : extra) pass.put(std::move(m.key), std::move(m.value));
  return pass;
}

// Whether the block at `index` was started with a kind of its own.
bool is_foreign(const AnthropicStreamState& state, std::uint32_t index) {
  // An index that was never entered and one held as 0 give the same answer; only a held 1 marks
  // the block as foreign.
  const std::uint32_t* kind = state.foreign_blocks.find(index);
  return kind != nullptr && *kind == 1;
}

// Copies the id and model instead of moving them, because the chunks that follow need them too.
// Before a message_start both are empty.
gateway::GatewayChunk state_chunk(const AnthropicStreamState& state) {
  gateway::GatewayChunk chunk;
  chunk.id = state.id;
  chunk.model = state.model;
  return chunk;
}

// Absent and null both come out as no count, so the fallback in pending_usage treats them alike.
std::optional<std::uint32_t> number_of(const json::ThreeState<std::uint32_t>& count) {
  return count.has_value() ? std::optional<std::uint32_t>(*count) : std::nullopt;
}

gateway::GatewayChunk message_start(MessageStartEvent&& event, AnthropicStreamState& state) {
  Message& message = event.message;
  json::Object pass;
  pass.reserve(1 + event.extra_fields.size());
  // The whole message is rendered here, while its role, id and model are still in place; the moves
  // further down would leave them unspecified in the extras.
  pass.put("message", message_to_value(message));
  for (json::Member& m : event.extra_fields) pass.put(std::move(m.key), std::move(m.value));

  // The state takes copies because the same two strings are moved into the chunk below.
  state.id = message.id;
  state.model = message.model;
  state.input_tokens = message.usage.input_tokens;
  state.cache_read_input_tokens = number_of(message.usage.cache_read_input_tokens);
  state.cache_creation_input_tokens = number_of(message.usage.cache_creation_input_tokens);

  gateway::GatewayChunkChoice choice;
  json::Object delta_pass;
  choice.role = anthropic_role_to_gateway(std::move(message.role), delta_pass);
  choice.delta_extras = gateway::file_extras(kProtocol, std::move(delta_pass));

  gateway::GatewayChunk chunk;
  chunk.id = std::move(message.id);
  chunk.model = std::move(message.model);
  chunk.choices.push_back(std::move(choice));
  chunk.extras = gateway::file_extras(kProtocol, std::move(pass));
  return chunk;
}

gateway::GatewayChunk block_start(ContentBlockStartEvent&& event, AnthropicStreamState& state) {
  // Rendered before the branches below move the text, id and name out of the block.
  json::Object pass = block_event_pass(event.index, "content_block", content_block_to_value(event.content_block),
                                       event.extra_fields);

  gateway::GatewayDeltaPart part;
  auto& block = static_cast<ContentBlock::variant&>(event.content_block);
  const bool foreign = std::holds_alternative<json::Object>(block);
  // The table is touched only for a foreign block, or for a known one that reuses an index held as
  // 1. For example, a foreign start at index 2 stores 1, a later text block at index 2 stores 0,
  // and a text block at index 0 stores nothing if no foreign block held that index.
  if (foreign || is_foreign(state, event.index)) {
    bool inserted;
    // The value is assigned through the returned reference, so it takes effect for a new entry and
    // an existing one alike; `inserted` is needed only for the call.
    state.foreign_blocks.insert(event.index, 1, inserted) = foreign ? 1 : 0;
  }
  if (auto* t = std::get_if<TextBlock>(&block)) {
    part = gateway::DeltaText{std::move(t->text)};
  } else if (auto* u = std::get_if<ToolUseBlock>(&block)) {
    // The start gives the id and name but no arguments. Those come in input_json_delta pieces,
    // tied to this call by the same event index.
    part = gateway::DeltaToolCall{std::move(u->id), std::string("tool_use"), std::move(u->name), std::nullopt,
                                  event.index};
  } else if (auto* k = std::get_if<ThinkingBlock>(&block)) {
    part = gateway::DeltaReasoning{std::move(k->thinking), std::string(kProvenance)};
  } else {
    // The lookup can't miss, as block_event_pass has just put this key. The value is copied, so
    // the block is both the opaque part and an entry in the delta extras.
    part = gateway::DeltaOpaque{*pass.find("content_block")};
  }
  return anthropic_one_part_chunk(state, std::move(part), std::move(pass));
}

gateway::GatewayChunk block_delta(ContentBlockDeltaEvent&& event, const AnthropicStreamState& state) {
  // As in block_start, the delta is written out before its text is moved into the part.
  json::Object pass = block_event_pass(event.index, "delta", content_block_delta_to_value(event.delta), event.extra_fields);

  gateway::GatewayDeltaPart part;
  auto& delta = static_cast<ContentBlockDelta::variant&>(event.delta);
  if (auto* t = std::get_if<TextDelta>(&delta)) {
    part = gateway::DeltaText{std::move(t->text)};
  } else if (auto* j = std::get_if<InputJsonDelta>(&delta); j && !is_foreign(state, event.index)) {
    // A fragment carries only its text and index, with the id and name left out because
    // block_start has sent them. The text may be cut anywhere, so it is passed on unparsed. In a
    // foreign block the condition fails and the delta falls through to the opaque branch.
    part = gateway::DeltaToolCall{std::nullopt, std::nullopt, std::nullopt, std::move(j->partial_json), event.index};
  } else if (auto* k = std::get_if<ThinkingDelta>(&delta)) {
    part = gateway::DeltaReasoning{std::move(k->thinking), std::string(kProvenance)};
  } else {
    // A signature, a delta of a kind of its own, or the input of a block of a kind of its own.
    part = gateway::DeltaOpaque{*pass.find("delta")};
  }
  return anthropic_one_part_chunk(state, std::move(part), std::move(pass));
}

// The usage that the last chunk reports: the event's counts, falling back to those the
// message_start gave.
gateway::GatewayUsage pending_usage(const MessageDeltaUsage& usage, const AnthropicStreamState& state) {
  // A null count in the event falls back to the state just as an absent one does.
  std::optional<std::uint32_t> input = usage.input_tokens.has_value() ? *usage.input_tokens : state.input_tokens;
  std::optional<std::uint32_t> read =
      usage.cache_read_input_tokens.has_value() ? *usage.cache_read_input_tokens : state.cache_read_input_tokens;
  std::optional<std::uint32_t> creation = usage.cache_creation_input_tokens.has_value()
                                              ? *usage.cache_creation_input_tokens
                                              : state.cache_creation_input_tokens;
  gateway::GatewayUsage out;
  out.output_tokens = usage.output_tokens;
  if (input) {
    // The wire counts cached tokens apart from input_tokens, while the neutral input count
    // includes them. With input 10, creation 200, read 3000 and output 50, input_tokens is 3210
    // and total_tokens 3260. The first operand is widened to 64 bits so the sum can't wrap at 32.
    // Without an input count, neither the input nor the total is reported.
    out.input_tokens = std::uint64_t{*input} + creation.value_or(0) + read.value_or(0);
    if (out.output_tokens) out.total_tokens = *out.input_tokens + *out.output_tokens;
  }
  // These two are reported even when the input count is missing. They are already part of
  // input_tokens, so they must not be added to it again.
  if (read) out.cached_tokens = *read;
  if (creation) out.cache_write_tokens = *creation;
  return out;
}

gateway::GatewayChunk message_delta(MessageDeltaEvent&& event, AnthropicStreamState& state) {
  MessageDelta& delta = event.delta;
  gateway::GatewayChunkChoice choice;
  json::Object choice_pass;
  // An explicit null would look like an absent reason in finish_reason, so it is kept in the
  // choice extras.
  if (delta.stop_reason.is_null()) choice_pass.put("stop_reason", json::Value());
  if (delta.stop_sequence.is_present())
    choice_pass.put("stop_sequence",
                    delta.stop_sequence.has_value() ? json::Value(std::move(*delta.stop_sequence)) : json::Value());
  for (json::Member& m : delta.extra_fields) choice_pass.put(std::move(m.key), std::move(m.value));
  if (delta.stop_reason.has_value()) {
    // Parsed before the next line moves the text away; the text is kept beside the parsed reason.
    choice.finish_reason = parse_anthropic_stop_reason(*delta.stop_reason);
    choice.finish_reason_text = std::move(*delta.stop_reason);
  }
  choice.choice_extras = gateway::file_extras(kProtocol, std::move(choice_pass));

  // The usage is held back for message_stop instead of going on this chunk. A further
  // message_delta replaces it, and the raw counts go into this chunk's extras whether or not usage
  // was asked for.
  if (state.include_usage) state.pending_usage = pending_usage(event.usage, state);

  json::Object pass;
  pass.reserve(1 + event.extra_fields.size());
  pass.put("usage", json::to_value(event.usage));
  for (json::Member& m : event.extra_fields) pass.put(std::move(m.key), std::move(m.value));

  gateway::GatewayChunk chunk = state_chunk(state);
  chunk.choices.push_back(std::move(choice));
  chunk.extras = gateway::file_extras(kProtocol, std::move(pass));
  return chunk;
}

}  // namespace

gateway::GatewayChunk anthropic_one_part_chunk(const AnthropicStreamState& state, gateway::GatewayDeltaPart part,
                                               json::Object leftovers) {
  gateway::GatewayChunkChoice choice;
  choice.parts.push_back(std::move(part));
  choice.delta_extras = gateway::file_extras(kProtocol, std::move(leftovers));
  gateway::GatewayChunk chunk = state_chunk(state);
  chunk.choices.push_back(std::move(choice));
  return chunk;
}

std::optional<gateway::GatewayChunk> anthropic_event_to_gateway(MessageStreamEvent event, AnthropicStreamState& state) {
  auto& v = static_cast<MessageStreamEvent::variant&>(event);
  // The case numbers are positions in MessageStreamEvent's variant list and must change with it. A
  // number that no longer fits its type makes std::get throw.
  switch (v.index()) {
    case 0: return message_start(std::move(std::get<MessageStartEvent>(v)), state);
    case 1: return block_start(std::move(std::get<ContentBlockStartEvent>(v)), state);
    case 2: return block_delta(std::move(std::get<ContentBlockDeltaEvent>(v)), state);
    case 4: return message_delta(std::move(std::get<MessageDeltaEvent>(v)), state);
    case 5: {
      if (!state.pending_usage) return std::nullopt;
      gateway::GatewayChunk chunk = state_chunk(state);
      chunk.usage = std::move(state.pending_usage);
      // A moved-from optional still counts as engaged, so without the reset a second message_stop
      // would send another usage chunk.
      state.pending_usage.reset();
      return chunk;
    }
    case 8: {
      // An event of an unknown kind still gives a chunk, with no choices and the raw object under
      // "event" in the extras.
      gateway::GatewayChunk chunk = state_chunk(state);
      json::Object pass;
      pass.put("event", json::Value(std::move(std::get<json::Object>(v))));
      chunk.extras = gateway::file_extras(kProtocol, std::move(pass));
      return chunk;
    }
    default: return std::nullopt;  // content_block_stop, ping, error
  }
}

}  // namespace sorvane::anthropic
