#include "gateway/openai_compat/api/chat_completions/response_mapping.h"

#include <iterator>
#include <utility>

#include "gateway/openai_compat/protocol.h"

namespace sorvane::openai_compat {

namespace {

// Takes `key` out of `object` (swap removal) and keeps it when it is an unsigned integer.
std::optional<std::uint64_t> take_count(json::Object& object, std::string_view key) {
  std::optional<json::Value> v = object.take(key);
  if (v && v->is_number() && v->number_kind() == json::NumberKind::U64) return v->u64();
  return std::nullopt;
}

// The details object to render: the kept remainder when it is an object, else an empty object
// when the neutral usage has a count to put into it, else none.
std::optional<json::Object> details_base(json::Object& merged, std::string_view key, bool has_counts) {
  std::optional<json::Value> kept = merged.take(key);
  if (kept && kept->is_object()) return std::move(kept->as_object());
  if (has_counts) return json::Object();
  return std::nullopt;
}

// The three counts by their wire names.
using Count = std::optional<std::uint32_t> CompletionUsage::*;
constexpr std::pair<std::string_view, Count> kCounts[] = {{"completion_tokens", &CompletionUsage::completion_tokens},
                                                           {"prompt_tokens", &CompletionUsage::prompt_tokens},
                                                           {"total_tokens", &CompletionUsage::total_tokens}};

template <class Details>
std::optional<Details> read_details(json::Object&& object) {
  auto read = json::from_value<Details>(json::Value(std::move(object)));
  if (!read.ok()) return std::nullopt;  // a count of the wrong kind drops the whole details object
  return std::move(read).value();
}

}  // namespace

gateway::GatewayUsage openai_usage_to_gateway(CompletionUsage usage) {
  gateway::GatewayUsage out;
  out.input_tokens = usage.prompt_tokens;
  out.output_tokens = usage.completion_tokens;
  out.total_tokens = usage.total_tokens;

  // Room for every key at once: the details objects, the unknown keys, the counts sent as null.
  json::Object pass;
  std::size_t keys = usage.extra_fields.size() + (usage.prompt_tokens_details ? 1 : 0) +
                     (usage.completion_tokens_details ? 1 : 0);
  for (const auto& [key, count] : kCounts) keys += (usage.*count) ? 0 : 1;
  pass.reserve(keys);
  if (usage.prompt_tokens_details) {
    json::Value details = prompt_tokens_details_to_value(*usage.prompt_tokens_details);
    json::Object& obj = details.as_object();
    out.cached_tokens = take_count(obj, "cached_tokens");
    out.cache_write_tokens = take_count(obj, "cache_write_tokens");
    pass.put("prompt_tokens_details", std::move(details));
  }
  if (usage.completion_tokens_details) {
    json::Value details = completion_tokens_details_to_value(*usage.completion_tokens_details);
    out.reasoning_tokens = take_count(details.as_object(), "reasoning_tokens");
    pass.put("completion_tokens_details", std::move(details));
  }
  for (json::Member& m : usage.extra_fields) pass.put(std::move(m.key), std::move(m.value));
  // Last, so that taking them out again leaves the other keys in their order.
  for (const auto& [key, count] : kCounts)
    if (!(usage.*count)) pass.put(std::string(key), json::Value());
  out.extras = gateway::file_extras(kProtocol, std::move(pass));
  return out;
}

namespace {

// `U` is const when the neutral usage must stay as it is (its extras are then copied).
template <class U>
CompletionUsage render_usage(U& usage, std::string_view provider) {
  json::Object merged = gateway::collect_extras(std::move(usage.extras), kProtocol, provider);
  CompletionUsage out;

  // Counts are 32-bit on this wire: the low 32 bits; an absent one 0, or null when it was sent
  // null (kept last in the extras, so taking it out moves no other key).
  const std::optional<std::uint64_t>* neutral[] = {&usage.output_tokens, &usage.input_tokens, &usage.total_tokens};
  for (std::size_t i = 0; i < std::size(kCounts); ++i) {
    std::optional<json::Value> sent = merged.take(kCounts[i].first);
    std::optional<std::uint32_t>& count = out.*kCounts[i].second;
    if (*neutral[i])
      count = static_cast<std::uint32_t>(**neutral[i]);
    else if (sent && sent->is_null())
      count.reset();
    else
      count = 0;
  }

  if (auto base = details_base(merged, "prompt_tokens_details",
                               usage.cached_tokens.has_value() || usage.cache_write_tokens.has_value())) {
    if (usage.cached_tokens) base->put("cached_tokens", json::Value(*usage.cached_tokens));
    if (usage.cache_write_tokens) base->put("cache_write_tokens", json::Value(*usage.cache_write_tokens));
    out.prompt_tokens_details = read_details<PromptTokensDetails>(std::move(*base));
  }
  if (auto base = details_base(merged, "completion_tokens_details", usage.reasoning_tokens.has_value())) {
    if (usage.reasoning_tokens) base->put("reasoning_tokens", json::Value(*usage.reasoning_tokens));
    out.completion_tokens_details = read_details<CompletionTokensDetails>(std::move(*base));
  }

  out.extra_fields = std::move(merged);
  return out;
}

}  // namespace

CompletionUsage render_openai_usage(const gateway::GatewayUsage& usage, std::string_view provider) {
  return render_usage(usage, provider);
}

CompletionUsage render_openai_usage(gateway::GatewayUsage&& usage, std::string_view provider) {
  return render_usage(usage, provider);
}

gateway::FinishReason parse_openai_finish_reason(std::string_view text) noexcept {
  if (text == "stop") return gateway::FinishReason::Stop;
  if (text == "length") return gateway::FinishReason::Length;
  if (text == "tool_calls") return gateway::FinishReason::ToolCalls;
  if (text == "content_filter") return gateway::FinishReason::ContentFilter;
  return gateway::FinishReason::Other;
}

std::string render_openai_finish_reason(std::string_view text, gateway::FinishReason reason) {
  if (reason == gateway::FinishReason::Other || parse_openai_finish_reason(text) == reason) return std::string(text);
  return std::string(gateway::canonical_finish_reason_text(reason));
}

void take_tier_and_fingerprint(json::Object& merged, json::ThreeState<std::string>& service_tier,
                               std::optional<std::string>& system_fingerprint) {
  std::optional<json::Value> tier = merged.take("service_tier");
  if (tier && tier->is_string())
    service_tier = std::move(tier->as_string());
  else if (tier && tier->is_null())
    service_tier.set_null();

  std::optional<json::Value> fingerprint = merged.take("system_fingerprint");
  if (fingerprint && fingerprint->is_string()) system_fingerprint = std::move(fingerprint->as_string());
}

}  // namespace sorvane::openai_compat
