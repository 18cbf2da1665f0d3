/*
 * Takes an upstream reply apart into the neutral form, moving strings and values out as it goes.
 * The reply-level function first writes the whole reply to a JSON value if asked, then gathers its
 * pass-through keys and hands each choice to the choice function. What the neutral types model
 * goes into blocks and fields; the rest is collected in one JSON object per level (reply, choice,
 * message) and filed under this protocol. Since sources are emptied on the way, anything that
 * needs a value whole must run before the step that moves it.
 */
#include "gateway/openai_compat/api/chat_completions/response_convert.h"

#include <utility>

#include "base/defect.h"
#include "gateway/openai_compat/api/chat_completions/response_mapping.h"
#include "gateway/openai_compat/protocol.h"

namespace sorvane::openai_compat {

namespace {

constexpr std::string_view kProvenance = kProtocol.name();

// Absent and null both come out as null here, so the caller tests `is_present()` first to keep an
// absent member absent.
json::Value nullable_string_value(const json::ThreeState<std::string>& s) {
  return s.has_value() ? json::Value(*s) : json::Value();
}

// A reasoning block of this protocol; an empty text gives none.
void add_reasoning(std::vector<gateway::ContentBlock>& blocks, std::string text) {
  if (text.empty()) return;
  blocks.push_back(gateway::ReasoningBlock{gateway::ReasoningText{std::move(text), std::nullopt},
                                           std::string(kProvenance), std::nullopt});
}

// A function tool call that the neutral tool_call block holds without loss, or null.
ChatCompletionMessageToolCall* plain_function_call(ChatCompletionMessageToolCallUnion& call) {
  // The pointer looks into `call`, which lets the caller move the id, name and arguments straight
  // out of it.
  auto* f = std::get_if<ChatCompletionMessageToolCall>(&call);
  // The neutral block takes only id, name and arguments, so an unknown key at either level or
  // another type would be lost in it.
  if (!f || f->type != "function" || !f->extra_fields.empty() || !f->function.extra_fields.empty()) return nullptr;
  return f;
}

}  // namespace

gateway::GatewayChoice openai_choice_to_gateway(Choice choice) {
  gateway::GatewayChoice out;
  // `ReplyChoiceCodec` guarantees the message for choices that were read; a `Choice` built by hand
  // must set it before coming here.
  SORVANE_ASSERT(choice.message.has_value(), "a choice is read with its message");
  ChatCompletionResponseMessage& message = *choice.message;

  json::Object choice_pass;
  choice_pass.reserve(2 + choice.extra_fields.size());
  choice_pass.put("index", json::Value(choice.index));
  // An explicit null is kept as a null member, while an absent one adds no key.
  if (choice.logprobs.is_present()) choice_pass.put("logprobs", serialize_choice_logprobs_value(choice.logprobs.as_optional()));
  for (json::Member& m : choice.extra_fields) choice_pass.put(std::move(m.key), std::move(m.value));

  gateway::ParsedRole role = gateway::parse_openai_role(std::move(message.role));

  json::Object message_pass;
  if (role.kept) message_pass.put("role", json::Value(std::move(*role.kept)));
  if (message.refusal) message_pass.put("refusal", json::Value(std::move(*message.refusal)));
  if (message.annotations) message_pass.put("annotations", serialize_annotation_value(*message.annotations));
  if (message.audio.is_present()) message_pass.put("audio", serialize_chat_completion_audio_value(message.audio.as_optional()));
  if (message.function_call.is_present())
    message_pass.put("function_call", serialize_function_call_value(message.function_call.as_optional()));

  // Blocks: reasoning, text, the content parts that have no neutral form, then one per tool call.
  const json::Value* reasoning = message.extra_fields.find("reasoning_content");
  // The text is copied, not moved: `reasoning_content` also stays in the message extras, which are
  // moved out only at the end. A value that is not a string makes no block but is still kept
  // there.
  if (reasoning && reasoning->is_string()) add_reasoning(out.content, reasoning->as_string());
  if (message.content) {
    if (std::string* text = std::get_if<std::string>(&*message.content)) {
      // An empty string still makes a text block, which keeps "" distinct from null content, for
      // which no block is made.
      out.content.push_back(gateway::TextBlock{std::move(*text), std::nullopt});
    } else {
      SortedContentParts parts = sort_content_parts(std::move(std::get<json::Array>(*message.content)));
      if (parts.reasoning) add_reasoning(out.content, std::move(*parts.reasoning));
      if (parts.text) out.content.push_back(gateway::TextBlock{std::move(*parts.text), std::nullopt});
      for (json::Value& other : parts.other) out.content.push_back(gateway::OpaqueBlock{std::move(other)});
    }
  }
  if (message.tool_calls) {
    // An empty list yields no blocks, so it is recorded here; otherwise it would look the same as
    // a missing one.
    if (message.tool_calls->empty()) message_pass.put("tool_calls", json::Value(json::Array()));
    for (ChatCompletionMessageToolCallUnion& call : *message.tool_calls) {
      if (ChatCompletionMessageToolCall* f = plain_function_call(call)) {
        out.content.push_back(
            gateway::ToolCallBlock{std::move(f->id), std::move(f->function.name), std::move(f->function.arguments)});
      } else {
        out.content.push_back(gateway::OpaqueBlock{message_tool_call_to_value(call)});
      }
    }
  }
  for (json::Member& m : message.extra_fields) message_pass.put(std::move(m.key), std::move(m.value));

  out.message_extras = gateway::file_extras(kProtocol, std::move(message_pass));
  out.role = role.role;
  if (choice.finish_reason) {
    // Parsed before the text is moved away. For example "stop" gives `Stop`, while an unlisted
    // word gives `Other` and survives in `finish_reason_text`.
    out.finish_reason = parse_openai_finish_reason(*choice.finish_reason);
    out.finish_reason_text = std::move(*choice.finish_reason);
  } else {
    out.finish_reason.reset();
  }
  out.choice_extras = gateway::file_extras(kProtocol, std::move(choice_pass));
  return out;
}

gateway::GatewayResponse openai_response_to_gateway(CreateChatCompletionResponse reply, gateway::KeepUpstream keep) {
  gateway::GatewayResponse out;
  // The whole reply, written before it is taken apart. (Its log probabilities are the texts the
  // reply holds, shared.)
  if (keep == gateway::KeepUpstream::Yes) out.upstream = gateway::UpstreamPayload{json::to_value(reply), kProtocol};

  json::Object pass;
  // Four is the most named keys put below: object, moderation, service_tier and
  // system_fingerprint.
  pass.reserve(4 + reply.extra_fields.size());
  pass.put("object", json::Value(std::move(reply.object)));
  if (reply.moderation.is_present()) pass.put("moderation", serialize_chat_completion_moderation_value(reply.moderation.as_optional()));
  if (reply.service_tier.is_present()) pass.put("service_tier", nullable_string_value(reply.service_tier));
  if (reply.system_fingerprint) pass.put("system_fingerprint", json::Value(std::move(*reply.system_fingerprint)));
  for (json::Member& m : reply.extra_fields) pass.put(std::move(m.key), std::move(m.value));

  out.choices.reserve(reply.choices.size());
  for (Choice& choice : reply.choices) out.choices.push_back(openai_choice_to_gateway(std::move(choice)));
  if (reply.usage) out.usage = openai_usage_to_gateway(std::move(*reply.usage));

  out.created = reply.created;
  out.id = std::move(reply.id);
  out.model = std::move(reply.model);
  out.extras = gateway::file_extras(kProtocol, std::move(pass));
  return out;
}

}  // namespace sorvane::openai_compat
