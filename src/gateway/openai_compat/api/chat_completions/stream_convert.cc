/*
 * Turns one upstream stream chunk into the neutral chunk, mostly by moving its strings out rather
 * than copying them. The chunk is first written out whole as the upstream payload; after that its
 * fields are emptied one by one, so no later step may read a field that has been moved. What the
 * neutral types model goes into their own fields and parts. The rest is collected in three
 * pass-through objects, for the chunk, each choice and each delta, and filed under the protocol's
 * name, where the stream renderer looks for it again.
 */
#include "gateway/openai_compat/api/chat_completions/stream_convert.h"

#include <utility>

#include "gateway/openai_compat/api/chat_completions/response_mapping.h"
#include "gateway/openai_compat/protocol.h"

namespace sorvane::openai_compat {

namespace {

// Marks each reasoning part made here with the protocol it came from; every part gets its own
// string copy.
constexpr std::string_view kProvenance = kProtocol.name();

// Gives JSON null for an absent value as well as for a null one, so callers test `is_present()`
// first; otherwise a field the provider never sent would be filed as null.
json::Value nullable_string_value(const json::ThreeState<std::string>& s) {
  return s.has_value() ? json::Value(*s) : json::Value();
}

// A fragment that the neutral tool_call part holds without loss.
bool is_plain_fragment(const ChatCompletionMessageToolCallChunk& call) {
  // Unknown keys on the call or on its function have no place in the neutral part, so one such key
  // is enough to keep the fragment whole.
  if (!call.function || !call.extra_fields.empty() || !call.function->extra_fields.empty()) return false;
  if (call.type && *call.type != "function") return false;
  // A function object with neither name nor arguments, as in {"index":0,"function":{}}, is not
  // plain and is kept whole too.
  return call.function->name.has_value() || call.function->arguments.has_value();
}

gateway::GatewayChunkChoice chunk_choice_to_gateway(StreamChoice choice) {
  gateway::GatewayChunkChoice out;
  ChatCompletionStreamResponseDelta& delta = choice.delta;

  json::Object choice_pass;
  choice_pass.reserve(2 + choice.extra_fields.size());
  // The neutral choice is given no index of its own here, so the wire index travels as an extra;
  // the renderer falls back to the position in the list without it.
  choice_pass.put("index", json::Value(choice.index));
  if (choice.logprobs.is_present())
    choice_pass.put("logprobs", serialize_choice_logprobs_value(choice.logprobs.as_optional()));
  for (json::Member& m : choice.extra_fields) choice_pass.put(std::move(m.key), std::move(m.value));

  json::Object delta_pass;
  if (delta.role) {
    gateway::ParsedRole role = gateway::parse_openai_role(std::move(*delta.role));
    out.role = role.role;
    // The role text is filed only when the parser hands it back in `kept`; the renderer prefers it
    // to the canonical text of `out.role`.
    if (role.kept) delta_pass.put("role", json::Value(std::move(*role.kept)));
  }
  if (delta.refusal.is_present()) delta_pass.put("refusal", nullable_string_value(delta.refusal));
  if (delta.function_call) delta_pass.put("function_call", function_call_to_value(*delta.function_call));

  // Parts: reasoning, text, the content parts that have no neutral form, then one per tool-call
  // fragment.
  const json::Value* reasoning = delta.extra_fields.find("reasoning_content");
  // The text is copied, not moved, because the member itself is still filed with the delta's
  // extras below. The renderer then finds "reasoning_content" there and does not rebuild it from
  // the parts.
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
    // An explicit null yields no part, so it is recorded here to stay distinct from absent
    // content.
    delta_pass.put("content", json::Value());
  }
  if (delta.tool_calls) {
    // An empty list yields no parts either; without this entry it would look the same as no list
    // at all.
    if (delta.tool_calls->empty()) delta_pass.put("tool_calls", json::Value(json::Array()));
    for (ChatCompletionMessageToolCallChunk& call : *delta.tool_calls) {
      // A fragment that opens a function call (it carries the call's id and its function) without
      // a type is a function call: some providers leave "type" out, and the caller is told it on
      // that fragment, also when the fragment is kept whole for keys of its own.
      if (call.id && call.function && !call.type) call.type = "function";
      if (is_plain_fragment(call)) {
        // A fragment without an index counts as tool 0, so all such fragments of a choice continue
        // the same call.
        out.parts.push_back(gateway::DeltaToolCall{std::move(call.id), std::move(call.type),
                                                   std::move(call.function->name),
                                                   std::move(call.function->arguments), call.index.value_or(0)});
      } else {
        out.parts.push_back(gateway::DeltaOpaque{tool_call_chunk_to_value(call)});
      }
    }
  }
  // Comes after the last use of `reasoning`, which points into these members.
  for (json::Member& m : delta.extra_fields) delta_pass.put(std::move(m.key), std::move(m.value));

  if (choice.finish_reason) {
    // The text is parsed before the move below empties it. Both forms are kept, since the enum
    // alone could not give back the provider's wording.
    out.finish_reason = parse_openai_finish_reason(*choice.finish_reason);
    out.finish_reason_text = std::move(choice.finish_reason);
  }
  out.delta_extras = gateway::file_extras(kProtocol, std::move(delta_pass));
  out.choice_extras = gateway::file_extras(kProtocol, std::move(choice_pass));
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
  // Five is the number of named keys that may be put below: object, moderation, service_tier,
  // system_fingerprint and usage.
  pass.reserve(5 + chunk.extra_fields.size());
  pass.put("object", json::Value(std::move(chunk.object)));
  if (chunk.moderation.is_present())
    pass.put("moderation", serialize_chat_completion_moderation_value(chunk.moderation.as_optional()));
  if (chunk.service_tier.is_present()) pass.put("service_tier", nullable_string_value(chunk.service_tier));
  if (chunk.system_fingerprint) pass.put("system_fingerprint", json::Value(std::move(*chunk.system_fingerprint)));
  // Usage is split by state: null is filed as an extra, a real value becomes the neutral usage
  // further down, and an absent one leaves no trace.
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

}  // namespace sorvane::openai_compat
