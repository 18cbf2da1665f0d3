#include "gateway/openai_compat/api/chat_completions/response_convert.h"

#include <type_traits>
#include <utility>

#include "base/defect.h"
#include "gateway/openai_compat/api/chat_completions/response_mapping.h"

namespace sorvane::openai_compat {

namespace {

constexpr std::string_view kProvenance = "openai_compat";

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
  auto* f = std::get_if<ChatCompletionMessageToolCall>(&call);
  if (!f || f->type != "function" || !f->extra_fields.empty() || !f->function.extra_fields.empty()) return nullptr;
  return f;
}

std::string join(const std::vector<std::string_view>& parts, char sep) {
  std::size_t n = parts.empty() ? 0 : parts.size() - 1;
  for (auto p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back(sep);
    out.append(parts[i]);
  }
  return out;
}

// The choice index kept in the pass-through, when it is an unsigned integer (low 32 bits).
std::optional<std::uint32_t> take_index(json::Object& merged) {
  std::optional<json::Value> v = merged.take("index");
  if (v && v->is_number() && v->number_kind() == json::NumberKind::U64) return static_cast<std::uint32_t>(v->u64());
  return std::nullopt;
}

}  // namespace

gateway::GatewayChoice openai_choice_to_gateway(Choice choice) {
  gateway::GatewayChoice out;
  SORVANE_ASSERT(choice.message.has_value(), "a choice is read with its message");
  ChatCompletionResponseMessage& message = *choice.message;

  json::Object choice_pass;
  choice_pass.reserve(2 + choice.extra_fields.size());
  choice_pass.put("index", json::Value(choice.index));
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
  if (reasoning && reasoning->is_string()) add_reasoning(out.content, reasoning->as_string());
  if (message.content) {
    if (std::string* text = std::get_if<std::string>(&*message.content)) {
      out.content.push_back(gateway::TextBlock{std::move(*text), std::nullopt});
    } else {
      SortedContentParts parts = sort_content_parts(std::move(std::get<json::Array>(*message.content)));
      if (parts.reasoning) add_reasoning(out.content, std::move(*parts.reasoning));
      if (parts.text) out.content.push_back(gateway::TextBlock{std::move(*parts.text), std::nullopt});
      for (json::Value& other : parts.other) out.content.push_back(gateway::OpaqueBlock{std::move(other)});
    }
  }
  if (message.tool_calls) {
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

  out.message_extras = gateway::file_extras(gateway::Protocol::OpenAiCompat, std::move(message_pass));
  out.role = role.role;
  if (choice.finish_reason) {
    out.finish_reason = parse_openai_finish_reason(*choice.finish_reason);
    out.finish_reason_text = std::move(*choice.finish_reason);
  } else {
    out.finish_reason.reset();
  }
  out.choice_extras = gateway::file_extras(gateway::Protocol::OpenAiCompat, std::move(choice_pass));
  return out;
}

gateway::GatewayResponse openai_response_to_gateway(CreateChatCompletionResponse reply) {
  gateway::GatewayResponse out;
  // The whole reply, written before it is taken apart. (Its log probabilities are the texts the
  // reply holds, shared.)
  out.upstream = gateway::UpstreamPayload{json::to_value(reply), gateway::Protocol::OpenAiCompat};

  json::Object pass;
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
  out.extras = gateway::file_extras(gateway::Protocol::OpenAiCompat, std::move(pass));
  return out;
}

namespace {

// The renderers below are written once for both kinds of caller: `C` (`R`, `U`) is a const type
// when the neutral value must stay as it is, and then `std::move` of its parts yields const
// rvalues, which copy; otherwise the parts are taken over.
template <class C>
ChatCompletionResponseMessage render_message(C& choice, std::string_view provider) {
  ChatCompletionResponseMessage out;
  json::Object merged = gateway::collect_extras(std::move(choice.message_extras), gateway::Protocol::OpenAiCompat, provider);

  std::optional<json::Value> role = merged.take("role");
  if (role && role->is_string())
    out.role = std::move(role->as_string());
  else
    out.role = std::string(gateway::canonical_role_text(choice.role));

  std::vector<std::string_view> texts;
  std::conditional_t<std::is_const_v<C>, const std::string, std::string>* first_text = nullptr;
  std::vector<std::string_view> reasoning;
  ToolCallList calls;
  for (auto& block : choice.content) {
    if (auto* t = std::get_if<gateway::TextBlock>(&block)) {
      if (texts.empty()) first_text = &t->text;
      texts.push_back(t->text);
    } else if (auto* c = std::get_if<gateway::ToolCallBlock>(&block)) {
      // Taken over when the neutral reply is (the arguments may be long), copied otherwise.
      calls.push_back(ChatCompletionMessageToolCall{std::move(c->id), "function",
                                                    Function{std::move(c->arguments), std::move(c->name), {}}, {}});
    } else if (const auto* r = std::get_if<gateway::ReasoningBlock>(&block)) {
      if (const auto* rt = std::get_if<gateway::ReasoningText>(&r->detail))
        reasoning.push_back(rt->text);
      else if (const auto* rs = std::get_if<gateway::ReasoningSummary>(&r->detail))
        reasoning.push_back(rs->summary);
    } else if (const auto* o = std::get_if<gateway::OpaqueBlock>(&block)) {
      auto call = tool_call_union_from_value(o->value);
      if (call.ok()) calls.push_back(std::move(call).value());  // anything else is left out
    }
  }

  if (!calls.empty()) merged.take("tool_calls");
  if (!reasoning.empty() && !merged.contains("reasoning_content"))
    merged.put("reasoning_content", json::Value(join(reasoning, '\n')));
  // A single text is taken over when the neutral reply is (it is most of a long reply's bytes).
  if (texts.size() == 1)
    out.content = MessageContent(std::string(std::move(*first_text)));
  else if (!texts.empty())
    out.content = MessageContent(join(texts, '\n'));

  std::optional<json::Value> refusal = merged.take("refusal");
  if (refusal && refusal->is_string()) out.refusal = std::move(refusal->as_string());

  if (std::optional<json::Value> annotations = merged.take("annotations")) {
    auto read = annotations_from_value(*annotations);
    if (read.ok()) out.annotations = std::move(read).value();
  }
  if (std::optional<json::Value> audio = merged.take("audio")) {
    if (audio->is_null()) {
      out.audio.set_null();
    } else if (auto read = chat_completion_audio_from_value(*audio); read.ok()) {
      out.audio = std::move(read).value();
    }
  }
  if (std::optional<json::Value> call = merged.take("function_call")) {
    if (call->is_null()) {
      out.function_call.set_null();
    } else if (auto read = function_call_from_value(*call); read.ok()) {
      out.function_call = std::move(read).value();
    }
  }
  if (!calls.empty()) out.tool_calls = std::move(calls);
  out.extra_fields = std::move(merged);
  return out;
}

template <class R>
CreateChatCompletionResponse render_response(R& response, std::string_view provider) {
  CreateChatCompletionResponse out;
  // Nothing renders the upstream payload: when the neutral reply is taken apart, its memory (as
  // large as the reply) goes first.
  if constexpr (!std::is_const_v<R>) response.upstream.reset();
  json::Object merged = gateway::collect_extras(std::move(response.extras), gateway::Protocol::OpenAiCompat, provider);

  std::optional<json::Value> object = merged.take("object");
  out.object = object && object->is_string() ? std::move(object->as_string()) : std::string("chat.completion");

  out.choices.reserve(response.choices.size());
  for (std::size_t p = 0; p < response.choices.size(); ++p) {
    auto& choice = response.choices[p];
    Choice& c = out.choices.emplace_back();
    json::Object choice_merged = gateway::collect_extras(std::move(choice.choice_extras), gateway::Protocol::OpenAiCompat, provider);
    c.index = take_index(choice_merged).value_or(static_cast<std::uint32_t>(p));
    if (choice.finish_reason) c.finish_reason = render_openai_finish_reason(choice.finish_reason_text, *choice.finish_reason);
    c.logprobs = choice_logprobs_from_value(choice_merged);
    c.message = render_message(choice, provider);
    c.extra_fields = std::move(choice_merged);
  }

  out.id = std::move(response.id);
  out.model = std::move(response.model);
  out.created = response.created.value_or(0);
  out.moderation = chat_completion_moderation_from_value(merged);

  take_tier_and_fingerprint(merged, out.service_tier, out.system_fingerprint);

  if (response.usage) out.usage = render_openai_usage(std::move(*response.usage), provider);
  out.extra_fields = std::move(merged);
  return out;
}

}  // namespace

ChatCompletionResponseMessage render_openai_response_message(const gateway::GatewayChoice& choice,
                                                             std::string_view provider) {
  return render_message(choice, provider);
}

ChatCompletionResponseMessage render_openai_response_message(gateway::GatewayChoice&& choice,
                                                             std::string_view provider) {
  return render_message(choice, provider);
}

CreateChatCompletionResponse render_openai_response(const gateway::GatewayResponse& response,
                                                    std::string_view provider) {
  return render_response(response, provider);
}

CreateChatCompletionResponse render_openai_response(gateway::GatewayResponse&& response, std::string_view provider) {
  return render_response(response, provider);
}

}  // namespace sorvane::openai_compat
