/*
 * Takes an Anthropic reply apart into the neutral one, moving strings out of the wire structs as
 * it goes. anthropic_message_to_gateway drives the work: it first writes the content back to JSON,
 * then converts role, blocks, stop reason and usage, and files leftovers as extras at reply,
 * message or usage level. Because fields are moved, whatever needs a message or block whole has to
 * run before the first move from it. Tool results nest blocks, so block and list conversion call
 * each other.
 */
#include "gateway/anthropic/api/messages/response_convert.h"

#include <cstdint>
#include <string>
#include <utility>

#include "base/defect.h"
#include "gateway/anthropic/protocol.h"

namespace sorvane::anthropic {

namespace {

constexpr std::string_view kProvenance = kProtocol.name();

// An absent marker and one sent as null both give no hint. The ttl is moved out, so the marker is
// spent afterwards.
std::optional<gateway::CacheHint> cache_hint_of(json::ThreeState<CacheControl>& marker) {
  if (!marker.has_value()) return std::nullopt;
  return gateway::CacheHint{std::move(marker->ttl)};
}

// The case numbers are positions in the ContentBlock variant and must follow the order of its
// alternatives: each std::get names the type expected there and throws std::bad_variant_access if
// the two drift apart.
gateway::ContentBlock block_to_gateway(ContentBlock&& block) {
  auto& v = static_cast<ContentBlock::variant&>(block);
  switch (v.index()) {
    case 0: {
      auto& t = std::get<TextBlock>(v);
      return gateway::TextBlock{std::move(t.text), cache_hint_of(t.cache_control)};
    }
    case 1: {
      auto& i = std::get<ImageBlock>(v);
      std::optional<gateway::MediaSource> source = anthropic_source_to_gateway(i.source);
      // The block is still whole here, since anthropic_source_to_gateway only reads the source;
      // moving a field out before this check would leave a gap in the opaque copy.
      if (!source) return gateway::OpaqueBlock{content_block_to_value(block)};
      return gateway::ImageBlock{std::move(*source), std::nullopt, cache_hint_of(i.cache_control)};
    }
    case 2: {
      auto& d = std::get<DocumentBlock>(v);
      std::optional<gateway::MediaSource> source = anthropic_source_to_gateway(d.source);
      if (!source) return gateway::OpaqueBlock{content_block_to_value(block)};
      std::optional<std::string> title;
      if (d.title.has_value()) title = std::move(*d.title);
      return gateway::DocumentBlock{std::move(*source), std::move(title), cache_hint_of(d.cache_control)};
    }
    case 3: {
      auto& u = std::get<ToolUseBlock>(v);
      return gateway::ToolCallBlock{std::move(u.id), std::move(u.name), json::to_text(u.input)};
    }
    case 4: {
      auto& r = std::get<ToolResultBlock>(v);
      gateway::ToolResultBlock out;
      out.call_id = std::move(r.tool_use_id);
      // Without content the neutral list stays empty, a plain string becomes one text block
      // without a cache hint, and a list goes back through the list converter, one recursion per
      // level of nesting.
      if (r.content) {
        auto& content = static_cast<ToolResultContent::variant&>(*r.content);
        if (auto* text = std::get_if<std::string>(&content))
          out.content.push_back(gateway::TextBlock{std::move(*text), std::nullopt});
        else
          out.content = anthropic_blocks_to_gateway(std::move(std::get<std::vector<ContentBlock>>(content)));
      }
      out.is_error = r.is_error.value_or(false);
      return out;
    }
    case 5: {
      auto& t = std::get<ThinkingBlock>(v);
      return gateway::ReasoningBlock{gateway::ReasoningText{std::move(t.thinking), std::move(t.signature)},
                                     std::string(kProvenance), std::nullopt};
    }
    case 6:
      return gateway::ReasoningBlock{gateway::ReasoningEncrypted{std::move(std::get<RedactedThinkingBlock>(v).data)},
                                     std::string(kProvenance), std::nullopt};
    default:
      return gateway::OpaqueBlock{json::Value(std::move(std::get<json::Object>(v)))};
  }
}


// The neutral input count takes in the cache counts. With input 10, creation 5, read 20 and output
// 7, input_tokens becomes 35, total_tokens 42, cached_tokens 20 and cache_write_tokens 5, while
// the extras keep the sent input_tokens of 10.
gateway::GatewayUsage usage_to_gateway(Usage usage) {
  // Widened to 64 bits before adding, so three 32-bit counts cannot wrap in the sum. Absent and
  // null both add 0 here.
  const std::uint64_t creation = usage.cache_creation_input_tokens.has_value() ? *usage.cache_creation_input_tokens : 0;
  const std::uint64_t read = usage.cache_read_input_tokens.has_value() ? *usage.cache_read_input_tokens : 0;

  gateway::GatewayUsage out;
  // A count sent as null is no count, nor is any sum it takes part in.
  if (usage.input_tokens) out.input_tokens = *usage.input_tokens + creation + read;
  out.output_tokens = usage.output_tokens;
  if (out.input_tokens && out.output_tokens) out.total_tokens = *out.input_tokens + *out.output_tokens;
  if (usage.output_tokens_details.has_value() && usage.output_tokens_details->thinking_tokens.has_value())
    out.reasoning_tokens = *usage.output_tokens_details->thinking_tokens;
  if (usage.cache_read_input_tokens.has_value()) out.cached_tokens = read;
  if (usage.cache_creation_input_tokens.has_value()) out.cache_write_tokens = creation;

  json::Object pass;
  // Neither an absent nor a null count fills a neutral slot, so the null is noted here to tell the
  // two apart.
  if (usage.cache_creation_input_tokens.is_null()) pass.put("cache_creation_input_tokens", json::Value());
  if (usage.cache_read_input_tokens.is_null()) pass.put("cache_read_input_tokens", json::Value());
  // Present includes null: details then stays a null value and is filed as such.
  if (usage.output_tokens_details.is_present()) {
    json::Value details;
    if (usage.output_tokens_details.has_value()) {
      details = output_tokens_details_to_value(*usage.output_tokens_details);
      // The count has its neutral slot; what else the details held stays here.
      if (usage.output_tokens_details->thinking_tokens.has_value()) details.as_object().take("thinking_tokens");
    }
    pass.put("output_tokens_details", std::move(details));
  }
  for (json::Member& m : usage.extra_fields) pass.put(std::move(m.key), std::move(m.value));
  // Once a cache count is above 0 the sum hides the sent input count, so the original, or null, is
  // kept. With both at 0 the neutral input_tokens already equals a sent count.
  if (creation + read > 0)
    pass.put("input_tokens", usage.input_tokens ? json::Value(*usage.input_tokens) : json::Value());
  out.extras = gateway::file_extras(kProtocol, std::move(pass));
  return out;
}

}  // namespace

std::optional<gateway::MediaSource> anthropic_source_to_gateway(const Source& source) {
  const auto& v = static_cast<const Source::variant&>(source);
  switch (v.index()) {
    case 0: {
      const auto& b = std::get<Base64Source>(v);
      return gateway::MediaSource(gateway::Base64Source{b.media_type, b.data});
    }
    case 1: return gateway::MediaSource(gateway::UrlSource{std::get<UrlSource>(v).url});
    case 3: return gateway::MediaSource(gateway::ProviderFileSource{std::get<FileSource>(v).file_id});
    default: return std::nullopt;  // inline text, or a kind of its own
  }
}

std::vector<gateway::ContentBlock> anthropic_blocks_to_gateway(std::vector<ContentBlock> blocks) {
  std::vector<gateway::ContentBlock> out;
  out.reserve(blocks.size());
  for (ContentBlock& b : blocks) out.push_back(block_to_gateway(std::move(b)));
  return out;
}

gateway::FinishReason parse_anthropic_stop_reason(std::optional<std::string_view> text) noexcept {
  using gateway::FinishReason;
  if (!text) return FinishReason::Other;
  if (*text == "end_turn" || *text == "stop_sequence") return FinishReason::Stop;
  if (*text == "max_tokens" || *text == "model_context_window_exceeded") return FinishReason::Length;
  if (*text == "tool_use") return FinishReason::ToolCalls;
  if (*text == "refusal") return FinishReason::ContentFilter;
  return FinishReason::Other;
}

// The caller later files `leftovers` as the message's extras, so an unusual role survives being
// folded into User.
gateway::GatewayRole anthropic_role_to_gateway(std::string role, json::Object& leftovers) {
  if (role == "assistant") return gateway::GatewayRole::Assistant;
  if (role != "user") leftovers.put("role", json::Value(std::move(role)));
  return gateway::GatewayRole::User;
}

gateway::GatewayResponse anthropic_message_to_gateway(Message message, gateway::KeepUpstream keep) {
  gateway::GatewayResponse out;
  // The whole message, written before it is taken apart; without it, the content list alone.
  json::Value written_content;
  // Has to come before the moves below, which empty the message. The content is copied out of the
  // payload just written, so it is serialized once on either path.
  if (keep == gateway::KeepUpstream::Yes) {
    out.upstream = gateway::UpstreamPayload{message_to_value(message), kProtocol};
    const json::Value* written = out.upstream->json.as_object().find("content");
    SORVANE_ASSERT(written != nullptr, "wire data serializes");
    written_content = *written;
  } else {
    written_content = serialize_content_block_list_value(message.content);
  }

  json::Object reply_pass;
  reply_pass.reserve(2 + message.extra_fields.size());
  reply_pass.put("type", json::Value(std::move(message.type)));
  reply_pass.put("stop_sequence", message.stop_sequence ? json::Value(std::move(*message.stop_sequence)) : json::Value());
  for (json::Member& m : message.extra_fields) reply_pass.put(std::move(m.key), std::move(m.value));

  gateway::GatewayChoice choice;
  json::Object message_pass;
  choice.role = anthropic_role_to_gateway(std::move(message.role), message_pass);
  message_pass.put("content", std::move(written_content));

  choice.content = anthropic_blocks_to_gateway(std::move(message.content));
  choice.message_extras = gateway::file_extras(kProtocol, std::move(message_pass));
  // Reads the text that the next line moves away, so the two must stay in this order.
  choice.finish_reason = parse_anthropic_stop_reason(message.stop_reason);
  if (message.stop_reason) choice.finish_reason_text = std::move(*message.stop_reason);

  out.usage = usage_to_gateway(std::move(message.usage));
  out.id = std::move(message.id);
  out.model = std::move(message.model);
  out.choices.push_back(std::move(choice));
  out.extras = gateway::file_extras(kProtocol, std::move(reply_pass));
  return out;
}

}  // namespace sorvane::anthropic
