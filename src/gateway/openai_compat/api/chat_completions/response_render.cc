/*
 * Builds the caller's chat completion from a neutral reply. At the reply, choice and message
 * levels the pass-through extras are merged into one object, the known wire members are taken out
 * of it, and what is left becomes `extra_fields`. That move therefore comes last at each level: a
 * key taken later would be missed. The reply template walks the choices and hands each one to the
 * message template, which sorts the content blocks into texts, reasoning and tool calls.
 */
#include "gateway/openai_compat/api/chat_completions/response_render.h"

#include <type_traits>
#include <utility>

#include "gateway/openai_compat/api/chat_completions/response_mapping.h"
#include "gateway/openai_compat/protocol.h"

namespace sorvane::openai_compat {

namespace {

std::string join(const std::vector<std::string_view>& parts, char sep) {
  // Empty input is handled apart because `size() - 1` would wrap around. For "ab" and "c" this
  // gives 1 separator plus 3 bytes, so 4 bytes are reserved and the appends need no regrowth.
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
  // The key leaves `merged` whatever its type, so an index such as "a" or -1 is not passed on as
  // an unknown key. A value beyond 32 bits is cut: 4294967297 gives 1.
  std::optional<json::Value> v = merged.take("index");
  if (v && v->is_number() && v->number_kind() == json::NumberKind::U64) return static_cast<std::uint32_t>(v->u64());
  return std::nullopt;
}

// The renderers below are written once for both kinds of caller: `C` (`R`, `U`) is a const type
// when the neutral value must stay as it is, and then `std::move` of its parts yields const
// rvalues, which copy; otherwise the parts are taken over.
template <class C>
ChatCompletionResponseMessage render_message(C& choice, std::string_view provider) {
  ChatCompletionResponseMessage out;
  json::Object merged = gateway::collect_extras(std::move(choice.message_extras), kProtocol, provider);

  // A role string from the extras wins over the neutral role. A role of another type is dropped by
  // the take, and the canonical text stands in.
  std::optional<json::Value> role = merged.take("role");
  if (role && role->is_string())
    out.role = std::move(role->as_string());
  else
    out.role = std::string(gateway::canonical_role_text(choice.role));

  std::vector<std::string_view> texts;
  // Points at the block's own string so that its buffer can be moved out below. The views in
  // `texts` refer to the same bytes, so they must not be read after that move.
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
      // Reasoning texts and summaries share one list in block order: a text "a" followed by a
      // summary "b" is joined as "a", a newline, "b".
      if (const auto* rt = std::get_if<gateway::ReasoningText>(&r->detail))
        reasoning.push_back(rt->text);
      else if (const auto* rs = std::get_if<gateway::ReasoningSummary>(&r->detail))
        reasoning.push_back(rs->summary);
    } else if (const auto* o = std::get_if<gateway::OpaqueBlock>(&block)) {
      // An opaque block that reads as a tool call goes into the same list as the neutral calls, so
      // the calls keep the order of their blocks.
      auto call = tool_call_union_from_value(o->value);
      if (call.ok()) calls.push_back(std::move(call).value());  // anything else is left out
    }
  }

  // Calls built from blocks replace a "tool_calls" left in the extras; otherwise the key would be
  // held both there and in the typed member. Without such calls the kept value stays and passes
  // through as it is.
  if (!calls.empty()) merged.take("tool_calls");
  if (!reasoning.empty() && !merged.contains("reasoning_content"))
    merged.put("reasoning_content", json::Value(join(reasoning, '\n')));
  // A single text is taken over when the neutral reply is (it is most of a long reply's bytes).
  if (texts.size() == 1)
    out.content = MessageContent(std::string(std::move(*first_text)));
  else if (!texts.empty())
    out.content = MessageContent(join(texts, '\n'));

  // A refusal that is not a string, null included, is removed from the extras and leaves the
  // member unset.
  std::optional<json::Value> refusal = merged.take("refusal");
  if (refusal && refusal->is_string()) out.refusal = std::move(refusal->as_string());

  // Annotations that cannot be read are dropped: the key is already out of `merged`, so they do
  // not reappear as an unknown key.
  if (std::optional<json::Value> annotations = merged.take("annotations")) {
    auto read = annotations_from_value(*annotations);
    if (read.ok()) out.annotations = std::move(read).value();
  }
  // Null stays null, a readable value fills the member, and an unreadable one leaves it unset. The
  // function call below follows the same rule.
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
  // Set only when there are calls, so a message without any has no typed list rather than an empty
  // one.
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
  json::Object merged = gateway::collect_extras(std::move(response.extras), kProtocol, provider);

  std::optional<json::Value> object = merged.take("object");
  out.object = object && object->is_string() ? std::move(object->as_string()) : std::string("chat.completion");

  out.choices.reserve(response.choices.size());
  for (std::size_t p = 0; p < response.choices.size(); ++p) {
    auto& choice = response.choices[p];
    Choice& c = out.choices.emplace_back();
    json::Object choice_merged = gateway::collect_extras(std::move(choice.choice_extras), kProtocol, provider);
    // Without a usable index the choice's position is used, so the second choice gets 1.
    c.index = take_index(choice_merged).value_or(static_cast<std::uint32_t>(p));
    if (choice.finish_reason) c.finish_reason = render_openai_finish_reason(choice.finish_reason_text, *choice.finish_reason);
    c.logprobs = choice_logprobs_from_value(choice_merged);
    // `choice` is const exactly when `R` is, which makes the message template copy its parts or
    // take them over.
    c.message = render_message(choice, provider);
    c.extra_fields = std::move(choice_merged);
  }

  out.id = std::move(response.id);
  out.model = std::move(response.model);
  out.created = response.created.value_or(0);
  // This and the tier and fingerprint step remove their keys from `merged`, so both must run
  // before it is moved into `extra_fields`.
  out.moderation = chat_completion_moderation_from_value(merged);

  take_tier_and_fingerprint(merged, out.service_tier, out.system_fingerprint);

  // For a const reply `std::move` yields a const rvalue, which binds to the `const&` overload, so
  // the usage is left intact.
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
  // A named rvalue reference is a non-const lvalue, so `C` is deduced without const and the parts
  // are moved out. The caller must not rely on the choice's contents afterwards.
  return render_message(choice, provider);
}

CreateChatCompletionResponse render_openai_response(const gateway::GatewayResponse& response,
                                                    std::string_view provider) {
  return render_response(response, provider);
}

CreateChatCompletionResponse render_openai_response(gateway::GatewayResponse&& response, std::string_view provider) {
  // `R` is deduced without const here as well, which also enables the early release of the
  // upstream payload.
  return render_response(response, provider);
}

}  // namespace sorvane::openai_compat
