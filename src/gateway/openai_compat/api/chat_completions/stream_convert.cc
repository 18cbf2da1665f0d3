#include "gateway/openai_compat/api/chat_completions/stream_convert.h"

#include <utility>

#include "gateway/openai_compat/api/chat_completions/response_mapping.h"
#include "gateway/openai_compat/protocol.h"

namespace sorvane::openai_compat {

namespace {

constexpr std::string_view kProvenance = kProtocol.name();

json::Value nullable_string_value(const json::ThreeState<std::string>& s) {
  return s.has_value() ? json::Value(*s) : json::Value();
}

// A fragment that the neutral tool_call part holds without loss.
bool is_plain_fragment(const ChatCompletionMessageToolCallChunk& call) {
  if (!call.function || !call.extra_fields.empty() || !call.function->extra_fields.empty()) return false;
  if (call.type && *call.type != "function") return false;
  return call.function->name.has_value() || call.function->arguments.has_value();
}

gateway::GatewayChunkChoice chunk_choice_to_gateway(StreamChoice choice) {
  gateway::GatewayChunkChoice out;
  ChatCompletionStreamResponseDelta& delta = choice.delta;

  json::Object choice_pass;
  choice_pass.reserve(2 + choice.extra_fields.size());
  choice_pass.put("index", json::Value(choice.index));
  if (choice.logprobs.is_present())
    choice_pass.put("logprobs", serialize_choice_logprobs_value(choice.logprobs.as_optional()));
  for (json::Member& m : choice.extra_fields) choice_pass.put(std::move(m.key), std::move(m.value));

  json::Object delta_pass;
  if (delta.role) {
    gateway::ParsedRole role = gateway::parse_openai_role(std::move(*delta.role));
    out.role = role.role;
    if (role.kept) delta_pass.put("role", json::Value(std::move(*role.kept)));
  }
  if (delta.refusal.is_present()) delta_pass.put("refusal", nullable_string_value(delta.refusal));
  if (delta.function_call) delta_pass.put("function_call", function_call_to_value(*delta.function_call));

  // Parts: reasoning, text, the content parts that have no neutral form, then one per tool-call
  // fragment.
  const json::Value* reasoning = delta.extra_fields.find("reasoning_content");
  if (reasoning && reasoning->is_string())
    out.parts.push_back(gateway::DeltaReasoning{reasoning->as_string(), std::string(kProvenance)});
  if (delta.content.has_value()) {
    if (std::string* text = std::get_if<std::string>(&*delta.content)) {
      out.parts.push_back(gateway::DeltaText{std::move(*text)});
    } else {
      SortedContentParts parts = sort_content_parts(std::move(std::get<json::Array>(*delta.content)));
      if (parts.reasoning) out.parts.push_back(gateway::DeltaReasoning{std::move(*parts.reasoning), std::string(kProvenance)});
      if (parts.text) out.parts.push_back(gateway::DeltaText{std::move(*parts.text)});
      for (json::Value& other : parts.other) out.parts.push_back(gateway::DeltaOpaque{std::move(other)});
    }
  } else if (delta.content.is_null()) {
    delta_pass.put("content", json::Value());
  }
  if (delta.tool_calls) {
    if (delta.tool_calls->empty()) delta_pass.put("tool_calls", json::Value(json::Array()));
    for (ChatCompletionMessageToolCallChunk& call : *delta.tool_calls) {
      // A fragment that opens a function call (it carries the call's id and its function) without
      // a type is a function call: some providers leave "type" out, and the caller is told it on
      // that fragment, also when the fragment is kept whole for keys of its own.
      if (call.id && call.function && !call.type) call.type = "function";
      if (is_plain_fragment(call)) {
        out.parts.push_back(gateway::DeltaToolCall{std::move(call.id), std::move(call.type),
                                                   std::move(call.function->name),
                                                   std::move(call.function->arguments), call.index.value_or(0)});
      } else {
        out.parts.push_back(gateway::DeltaOpaque{tool_call_chunk_to_value(call)});
      }
    }
  }
  for (json::Member& m : delta.extra_fields) delta_pass.put(std::move(m.key), std::move(m.value));

  if (choice.finish_reason) {
    out.finish_reason = parse_openai_finish_reason(*choice.finish_reason);
    out.finish_reason_text = std::move(choice.finish_reason);
  }
  out.delta_extras = gateway::file_extras(kProtocol, std::move(delta_pass));
  out.choice_extras = gateway::file_extras(kProtocol, std::move(choice_pass));
  return out;
}

std::string join(const std::vector<std::string_view>& parts) {
  std::size_t n = 0;
  for (auto p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (auto p : parts) out.append(p);
  return out;
}

}  // namespace

json::Value function_call_to_value(const DeltaFunctionCall& call) { return json::to_value(call); }

json::Value tool_call_chunk_to_value(const ChatCompletionMessageToolCallChunk& call) { return json::to_value(call); }

gateway::GatewayChunk openai_chunk_to_gateway(CreateChatCompletionStreamResponse chunk) {
  gateway::GatewayChunk out;
  // The whole chunk, written before it is taken apart. (Its log probabilities are the texts the
  // chunk holds, shared.)
  out.upstream = gateway::UpstreamPayload{json::to_value(chunk), kProtocol};

  json::Object pass;
  pass.reserve(5 + chunk.extra_fields.size());
  pass.put("object", json::Value(std::move(chunk.object)));
  if (chunk.moderation.is_present())
    pass.put("moderation", serialize_chat_completion_moderation_value(chunk.moderation.as_optional()));
  if (chunk.service_tier.is_present()) pass.put("service_tier", nullable_string_value(chunk.service_tier));
  if (chunk.system_fingerprint) pass.put("system_fingerprint", json::Value(std::move(*chunk.system_fingerprint)));
  if (chunk.usage.is_null()) pass.put("usage", json::Value());
  for (json::Member& m : chunk.extra_fields) pass.put(std::move(m.key), std::move(m.value));

  if (chunk.usage.has_value()) out.usage = openai_usage_to_gateway(std::move(*chunk.usage));
  out.choices.reserve(chunk.choices.size());
  for (StreamChoice& choice : chunk.choices) out.choices.push_back(chunk_choice_to_gateway(std::move(choice)));

  out.created = chunk.created;
  out.id = std::move(chunk.id);
  out.model = std::move(chunk.model);
  out.extras = gateway::file_extras(kProtocol, std::move(pass));
  return out;
}

std::uint32_t ToolCallIndexState::wire_index(std::uint32_t choice, std::uint32_t tool) {
  const std::uint64_t key = (static_cast<std::uint64_t>(choice) << 32) | tool;
  bool inserted;
  std::uint32_t& wire = assigned_.insert(key, 0, inserted);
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
      if (c->kind) call.type = *c->kind == "tool_use" ? std::string("function") : *c->kind;
    } else if (const auto* o = std::get_if<gateway::DeltaOpaque>(&part)) {
      auto read = json::from_value<ChatCompletionMessageToolCallChunk>(o->json);
      // Not a tool-call fragment (one always has its index here): skipped without a trace.
      if (!read.ok() || !read.value().index) continue;
      ChatCompletionMessageToolCallChunk& call = calls.emplace_back(std::move(read).value());
      call.index = state.wire_index(index, *call.index);
    }
  }

  if (text) {
    out.content = MessageContent(*text);
  } else if (const json::Value* content = merged.find("content"); content && content->is_null()) {
    out.content.set_null();
  }
  merged.take("content");

  if (!calls.empty()) {
    out.tool_calls = std::move(calls);
    merged.take("tool_calls");
  }
  if (!reasoning.empty() && !merged.contains("reasoning_content"))
    merged.put("reasoning_content", json::Value(join(reasoning)));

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
    c.index = index && index->is_number() && index->number_kind() == json::NumberKind::U64
                  ? static_cast<std::uint32_t>(index->u64())
                  : static_cast<std::uint32_t>(p);
    c.delta = render_openai_stream_choice(choice, provider, c.index, state);
    if (choice.finish_reason_text)
      c.finish_reason =
          render_openai_finish_reason(*choice.finish_reason_text, choice.finish_reason.value_or(gateway::FinishReason::Other));
    c.logprobs = choice_logprobs_from_value(choice_merged);
    c.extra_fields = std::move(choice_merged);
  }

  out.moderation = chat_completion_moderation_from_value(merged);

  take_tier_and_fingerprint(merged, out.service_tier, out.system_fingerprint);

  out.created = chunk.created.value_or(0);
  out.extra_fields = std::move(merged);
  return out;
}

}  // namespace sorvane::openai_compat
