/*
 * Builds the caller's chunk from a neutral one by the same steps at chunk, choice and delta level.
 * The extras that apply to this protocol and provider are merged into an object, keys with a typed
 * field are taken out of it, and what remains becomes `extra_fields`. A key must therefore be
 * taken before that last move, or it would appear beside its typed field. The tool-call state is
 * the only thing carried from one chunk to the next, so the chunks of a stream must be rendered in
 * order with the same state object.
 */
#include "gateway/openai_compat/api/chat_completions/stream_render.h"

#include <utility>

#include "gateway/openai_compat/api/chat_completions/response_mapping.h"
#include "gateway/openai_compat/protocol.h"

namespace sorvane::openai_compat {

namespace {

// Sums the sizes first so that the result is allocated once. The views borrow from the neutral
// chunk's parts, which must stay alive until the join is done.
std::string join(const std::vector<std::string_view>& parts) {
  std::size_t n = 0;
  for (auto p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (auto p : parts) out.append(p);
  return out;
}

}  // namespace

std::uint32_t ToolCallIndexState::wire_index(std::uint32_t choice, std::uint32_t tool) {
  // The cast comes before the shift, since shifting a 32-bit value by 32 is undefined. Choice 1
  // with tool 2 gives 4294967298, which no other pair can give.
  const std::uint64_t key = (static_cast<std::uint64_t>(choice) << 32) | tool;
  bool inserted;
  std::uint32_t& wire = assigned_.insert(key, 0, inserted);
  // A new pair takes the choice's running count and raises it: tools 5, 7, 5 of one choice get 0,
  // 1, 0. `wire` refers into the other map, so the insert below, which also overwrites `inserted`,
  // does not disturb it.
  if (inserted) {
    std::uint32_t& seen = per_choice_.insert(choice, 0, inserted);
    wire = seen++;
  }
  return wire;
}

ChatCompletionStreamResponseDelta render_openai_stream_choice(const gateway::GatewayChunkChoice& choice,
                                                              std::string_view provider, std::uint32_t index,
                                                              ToolCallIndexState& state) {
  ChatCompletionStreamResponseDelta out;
  json::Object merged = gateway::collect_extras(choice.delta_extras, kProtocol, provider);

  // Taken out even when it is not a string, in which case the neutral role decides.
  std::optional<json::Value> role = merged.take("role");
  if (role && role->is_string())
    out.role = std::move(role->as_string());
  else if (choice.role)
    out.role = std::string(gateway::canonical_role_text(*choice.role));

  const std::string* text = nullptr;  // the last text part wins; texts are not joined
  std::vector<std::string_view> reasoning;
  std::vector<ChatCompletionMessageToolCallChunk> calls;
  for (const gateway::GatewayDeltaPart& part : choice.parts) {
    if (const auto* t = std::get_if<gateway::DeltaText>(&part)) {
      text = &t->text;
    } else if (const auto* r = std::get_if<gateway::DeltaReasoning>(&part)) {
      reasoning.push_back(r->text);
    } else if (const auto* c = std::get_if<gateway::DeltaToolCall>(&part)) {
      ChatCompletionMessageToolCallChunk& call = calls.emplace_back();
      call.index = state.wire_index(index, c->index);
      call.id = c->id;
      call.function = ToolCallChunkFunction{c->arguments, c->name, {}};
      // The kind "tool_use" is translated to the wire's "function"; other kinds pass unchanged,
      // and a part without a kind gets no "type".
      if (c->kind) call.type = *c->kind == "tool_use" ? std::string("function") : *c->kind;
    } else if (const auto* o = std::get_if<gateway::DeltaOpaque>(&part)) {
      auto read = json::from_value<ChatCompletionMessageToolCallChunk>(o->json);
      // Not a tool-call fragment (one always has its index here): skipped without a trace.
      if (!read.ok() || !read.value().index) continue;
      ChatCompletionMessageToolCallChunk& call = calls.emplace_back(std::move(read).value());
      // Uses the same state as the plain fragments, so a call opened by a fragment kept whole and
      // continued by plain ones keeps one wire index.
      call.index = state.wire_index(index, *call.index);
    }
  }

  if (text) {
    out.content = MessageContent(*text);
  } else if (const json::Value* content = merged.find("content"); content && content->is_null()) {
    out.content.set_null();
  }
  // Only a null was of use above. Any other value is dropped here, so that "content" cannot be
  // written a second time from the extras.
  merged.take("content");

  // With no calls the extra stays where it is, which lets an empty "tool_calls" list reach the
  // caller through `extra_fields`.
  if (!calls.empty()) {
    out.tool_calls = std::move(calls);
    merged.take("tool_calls");
  }
  // A "reasoning_content" already among the extras wins, so the same reasoning is not written
  // twice.
  if (!reasoning.empty() && !merged.contains("reasoning_content"))
    merged.put("reasoning_content", json::Value(join(reasoning)));

  // The key is gone from the extras whether or not it reads, so a malformed function call is left
  // out instead of being passed on.
  if (std::optional<json::Value> call = merged.take("function_call")) {
    if (call->is_object()) {
      auto read = json::from_value<DeltaFunctionCall>(*call);
      if (read.ok()) out.function_call = std::move(read).value();
    }
  }

  std::optional<json::Value> refusal = merged.take("refusal");
  if (refusal && refusal->is_string())
    out.refusal = std::move(refusal->as_string());
  else if (refusal && refusal->is_null())
    out.refusal.set_null();

  out.extra_fields = std::move(merged);
  return out;
}

CreateChatCompletionStreamResponse render_openai_chunk(const gateway::GatewayChunk& chunk, std::string_view provider,
                                                       ToolCallIndexState& state) {
  CreateChatCompletionStreamResponse out;
  json::Object merged = gateway::collect_extras(chunk.extras, kProtocol, provider);

  std::optional<json::Value> object = merged.take("object");
  out.object = object && object->is_string() ? std::move(object->as_string()) : std::string("chat.completion.chunk");

  std::optional<json::Value> usage = merged.take("usage");
  // Neutral usage wins; the filed null is restored only when there is none.
  if (chunk.usage)
    out.usage = render_openai_usage(*chunk.usage, provider);
  else if (usage && usage->is_null())
    out.usage.set_null();

  out.id = chunk.id;
  out.model = chunk.model;

  out.choices.reserve(chunk.choices.size());
  for (std::size_t p = 0; p < chunk.choices.size(); ++p) {
    const gateway::GatewayChunkChoice& choice = chunk.choices[p];
    StreamChoice& c = out.choices.emplace_back();
    json::Object choice_merged = gateway::collect_extras(choice.choice_extras, kProtocol, provider);
    std::optional<json::Value> index = choice_merged.take("index");
    // Only an unsigned integer counts as an index. Otherwise the position stands in, so the second
    // choice of a chunk gets 1.
    c.index = index && index->is_number() && index->number_kind() == json::NumberKind::U64
                  ? static_cast<std::uint32_t>(index->u64())
                  : static_cast<std::uint32_t>(p);
    // `c.index` must be settled first, because the tool-call numbering is kept per wire index.
    c.delta = render_openai_stream_choice(choice, provider, c.index, state);
    // Only the text triggers a finish reason; a missing enum value beside it is read as Other.
    if (choice.finish_reason_text)
      c.finish_reason =
          render_openai_finish_reason(*choice.finish_reason_text, choice.finish_reason.value_or(gateway::FinishReason::Other));
    c.logprobs = choice_logprobs_from_value(choice_merged);
    c.extra_fields = std::move(choice_merged);
  }

  // This and the next step need `merged` intact, so both come before it is moved into
  // `extra_fields`.
  out.moderation = chat_completion_moderation_from_value(merged);

  take_tier_and_fingerprint(merged, out.service_tier, out.system_fingerprint);

  out.created = chunk.created.value_or(0);
  out.extra_fields = std::move(merged);
  return out;
}

}  // namespace sorvane::openai_compat
