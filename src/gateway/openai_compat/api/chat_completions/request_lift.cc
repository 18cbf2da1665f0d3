/*
 * Turns a chat-completions request into the neutral gateway form and keeps beside it what the
 * neutral fields cannot hold. openai_request_to_gateway consumes the request: it first takes a
 * JSON snapshot of the whole, then moves messages, tools and settings out through the lift
 * helpers. The caller's own values and unknown keys travel in `extras`, filed under kProtocol. The
 * order is therefore fixed throughout: whatever is copied into JSON must be copied before the
 * typed member is moved from.
 */
#include "gateway/openai_compat/api/chat_completions/request_lift.h"

#include <limits>
#include <optional>
#include <utility>

#include "gateway/openai_compat/protocol.h"
#include "gateway/types/extras.h"

namespace sorvane::openai_compat {

namespace {

using gateway::ContentBlock;

// A JSON integer written without sign, fraction or exponent and not above the u32 range.
std::optional<std::uint32_t> plain_u32(const json::Value* v) {
  // A missing key arrives as a null pointer and gives none, so the result of find() can be passed
  // straight in. 40 is accepted, while -1, 40.0 and "40" are not.
  if (!v || !v->is_number() || v->number_kind() != json::NumberKind::U64) return std::nullopt;
  // Checked before the cast, which would wrap: 4294967296 would become 0.
  if (v->u64() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(v->u64());
}

// Null and absent both become none here; the difference survives only in the JSON kept beside the
// neutral fields.
template <class T>
std::optional<T> value_of(const json::ThreeState<T>& s) {
  return s.as_optional();
}

// The members that the neutral form models too, as they go into the pass-through object.
constexpr std::string_view kPassThroughMembers[] = {
    "temperature", "max_tokens", "top_p", "stop", "stream_options", "tools", "tool_choice", "response_format",
    "reasoning_effort",
};

// A function tool is spread over the neutral fields and files only its `type` in its own extras.
// Unknown keys of the tool or of its function are not carried here; they remain in the "tools"
// value of the request's pass-through object.
gateway::GatewayTool lift_tool(ChatCompletionTool tool) {
  gateway::GatewayTool out;
  if (tool.function) {
    FunctionObject& f = *tool.function;
    out.name = std::move(f.name);
    out.description = std::move(f.description);
    if (f.parameters) out.parameters = std::move(*f.parameters);
    out.strict = value_of(f.strict);
    json::Object type_only;
    type_only.put("type", json::Value(std::move(tool.type)));
    out.extras = gateway::file_extras(kProtocol, std::move(type_only));
  } else {
    // Without a function the whole tool is kept as JSON and its type doubles as the name: {"type":
    // "x", "n": 1} is named "x" and has both keys in extras. The value must be built before the
    // next line moves `type` away.
    json::Value whole = chat_completion_tool_to_value(tool);
    out.name = std::move(tool.type);
    out.extras = gateway::file_extras(kProtocol, std::move(whole.as_object()));
  }
  return out;
}

// Modes match exactly, so "Auto", an unlisted mode or a raw JSON value gives none. Such a choice
// is still found under "tool_choice" in the request's extras.
std::optional<gateway::GatewayToolChoice> lift_tool_choice(const std::optional<ChatCompletionToolChoiceOption>& choice) {
  using Kind = gateway::GatewayToolChoice::Kind;
  if (!choice) return std::nullopt;
  if (const auto* named = std::get_if<ChatCompletionNamedToolChoice>(&*choice))
    return gateway::GatewayToolChoice::named(named->function.name);
  if (const auto* mode = std::get_if<std::string>(&*choice)) {
    if (*mode == "auto") return gateway::GatewayToolChoice{Kind::Auto, {}};
    if (*mode == "none") return gateway::GatewayToolChoice{Kind::None, {}};
    if (*mode == "required") return gateway::GatewayToolChoice{Kind::Required, {}};
  }
  return std::nullopt;
}

std::optional<gateway::GatewayResponseFormat> lift_response_format(std::optional<ChatCompletionResponseFormat> format) {
  using Kind = gateway::GatewayResponseFormat::Kind;
  if (!format) return std::nullopt;
  // The form that was read decides, not the `type` text, which is not looked at for a schema
  // format. The schema's description has no neutral field here and stays in the pass-through
  // object only.
  if (auto* schema = std::get_if<ResponseFormatJsonSchema>(&*format)) {
    gateway::GatewayResponseFormat out;
    out.kind = Kind::JsonSchema;
    out.name = std::move(schema->json_schema.name);
    if (schema->json_schema.schema) out.schema = std::move(*schema->json_schema.schema);
    out.strict = value_of(schema->json_schema.strict);
    return out;
  }
  const auto& simple = std::get<ResponseFormatSimple>(*format);
  if (simple.type == "text") return gateway::GatewayResponseFormat{Kind::Text, {}, {}, {}};
  if (simple.type == "json_object") return gateway::GatewayResponseFormat{Kind::JsonObject, {}, {}, {}};
  return std::nullopt;
}

}  // namespace

// Splits without decoding: "data:image/png;base64,AAAA" has its marker at 14, giving media type
// "image/png" and data "AAAA". The match is case-sensitive, and a data URL without the marker
// stays whole as a plain URL.
gateway::MediaSource split_data_url(std::string url) {
  constexpr std::string_view kPrefix = "data:";
  constexpr std::string_view kMarker = ";base64,";
  if (url.size() >= kPrefix.size() && std::string_view(url).substr(0, kPrefix.size()) == kPrefix) {
    std::size_t at = url.find(kMarker, kPrefix.size());
    if (at != std::string::npos) {
      gateway::Base64Source b;
      b.media_type = url.substr(kPrefix.size(), at - kPrefix.size());
      b.data = url.substr(at + kMarker.size());
      return b;
    }
  }
  return gateway::UrlSource{std::move(url)};
}

ContentBlock lift_content_part(ChatCompletionRequestMessageContentPart part) {
  // The variant is visited as an rvalue, so each branch may move out of its part. Unknown keys of
  // a part that becomes a typed block are not in the block; lift_message has already copied them
  // with the content.
  return std::visit(
      [](auto&& p) -> ContentBlock {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, ChatCompletionRequestMessageContentPartText>) {
          return gateway::TextBlock{std::move(p.text), std::nullopt};
        } else if constexpr (std::is_same_v<P, ChatCompletionRequestMessageContentPartImage>) {
          return gateway::ImageBlock{split_data_url(std::move(p.image_url.url)), std::move(p.image_url.detail),
                                     std::nullopt};
        } else if constexpr (std::is_same_v<P, ChatCompletionRequestMessageContentPartAudio>) {
          // Built first because it reads `format`, which the next line moves: "wav" gives
          // "audio/wav".
          gateway::Base64Source source{"audio/" + p.input_audio.format, std::move(p.input_audio.data)};
          return gateway::AudioBlock{std::move(source), std::move(p.input_audio.format)};
        } else if constexpr (std::is_same_v<P, ChatCompletionRequestMessageContentPartFile>) {
          // An id wins when the part carries both an id and data; the data is then left out of the
          // block.
          if (p.file.file_id)
            return gateway::DocumentBlock{gateway::ProviderFileSource{std::move(*p.file.file_id)},
                                          std::move(p.file.filename), std::nullopt};
          // The part has no member for a media type, so it is left empty.
          if (p.file.file_data)
            return gateway::DocumentBlock{gateway::Base64Source{std::string(), std::move(*p.file.file_data)},
                                          std::move(p.file.filename), std::nullopt};
          // Nothing has been moved from the part at this point, so a file with only a filename is
          // kept complete.
          return gateway::OpaqueBlock{file_part_to_value(p)};
        } else if constexpr (std::is_same_v<P, ChatCompletionRequestMessageContentPartRefusal>) {
          return gateway::OpaqueBlock{refusal_part_to_value(p)};
        } else {
          return gateway::OpaqueBlock{std::move(p)};
        }
      },
      std::move(static_cast<ChatCompletionRequestMessageContentPart::variant&>(part)));
}

gateway::GatewayMessage lift_message(ChatCompletionRequestMessage message) {
  gateway::GatewayMessage out;
  gateway::ParsedRole role = gateway::parse_openai_role(std::move(message.role));
  out.role = role.role;

  // The message's pass-through object: its unknown keys, then what the caller wrote for the
  // members the neutral message models.
  json::Object pass = std::move(message.extra_fields);
  if (role.kept) pass.put("role", json::Value(std::move(*role.kept)));
  // Null content is present and is kept as null, while absent content adds no key. This and the
  // next two puts must copy before the blocks below move the same texts away.
  if (message.content.is_present()) pass.put("content", serialize_content_part_value(message.content));
  if (message.tool_calls) pass.put("tool_calls", serialize_tool_call_list_value(*message.tool_calls));
  if (message.tool_call_id) pass.put("tool_call_id", json::Value(*message.tool_call_id));

  std::vector<ContentBlock> blocks;
  if (message.content.has_value()) {
    auto& content = static_cast<ChatCompletionRequestMessageContent::variant&>(*message.content);
    if (auto* text = std::get_if<std::string>(&content)) {
      blocks.push_back(gateway::TextBlock{std::move(*text), std::nullopt});
    } else {
      auto& parts = std::get<std::vector<ChatCompletionRequestMessageContentPart>>(content);
      blocks.reserve(parts.size());
      for (auto& p : parts) blocks.push_back(lift_content_part(std::move(p)));
    }
  }
  // A tool_call_id, whatever the role, wraps all content blocks into one tool result; with null or
  // absent content the result is empty.
  if (message.tool_call_id) {
    gateway::ToolResultBlock result{std::move(*message.tool_call_id), std::move(blocks), false};
    // `blocks` was just moved from, so it is given a fresh empty list before it is used again.
    blocks = std::vector<ContentBlock>();
    blocks.push_back(std::move(result));
  }
  // Calls follow the content as siblings: the text "hi" with two calls gives three blocks, in that
  // order.
  if (message.tool_calls) {
    blocks.reserve(blocks.size() + message.tool_calls->size());
    for (auto& call : *message.tool_calls) {
      if (auto* f = std::get_if<ChatCompletionMessageToolCall>(&call)) {
        blocks.push_back(gateway::ToolCallBlock{std::move(f->id), std::move(f->function.name),
                                                std::move(f->function.arguments)});
      } else {
        blocks.push_back(gateway::OpaqueBlock{custom_tool_call_to_value(std::get<ChatCompletionMessageCustomToolCall>(call))});
      }
    }
  }
  out.content = std::move(blocks);
  out.extras = gateway::file_extras(kProtocol, std::move(pass));
  return out;
}

// The neutral model is the `model` argument; the request's own model, like its `models` list, is
// carried only in `source`.
gateway::GatewayRequest openai_request_to_gateway(CreateChatCompletionRequest request, std::string_view model) {
  gateway::GatewayRequest out;

  // 1. The whole request as a JSON value.
  json::Value source = json::to_value(request);

  // 2. The pass-through object: the unknown keys in arrival order, then the caller's values of the
  // members that the neutral form models too (their JSON forms are those of the source).
  json::Object pass = std::move(request.extra_fields);
  // `src` refers into `source`, so the loop must finish before `source` is moved into the result.
  const json::Object& src = source.as_object();
  for (std::string_view key : kPassThroughMembers)
    if (const json::Value* v = src.find(key)) pass.put(std::string(key), *v);
  out.source = gateway::RequestSource{std::move(source), kProtocol};

  // 3. Messages.
  out.messages.reserve(request.messages.size());
  for (auto& m : request.messages) out.messages.push_back(lift_message(std::move(m)));

  // 4. Tools.
  if (request.tools) {
    out.tools.reserve(request.tools->size());
    for (auto& t : *request.tools) out.tools.push_back(lift_tool(std::move(t)));
  }

  // 5. Tool choice.
  out.tool_choice = lift_tool_choice(request.tool_choice);

  // 6. Lookups in the pass-through object (the keys stay there).
  if (const json::Value* v = pass.find("parallel_tool_calls"); v && v->is_bool()) out.parallel_tool_calls = v->as_bool();
  // max_completion_tokens wins when it is a plain u32: 256 beside a max_tokens of 100 gives 256.
  // If it is missing, null or written as 256.0, max_tokens is used.
  if (auto n = plain_u32(pass.find("max_completion_tokens")))
    out.max_tokens = n;
  else
    out.max_tokens = value_of(request.max_tokens);
  out.top_k = plain_u32(pass.find("top_k"));

  // 7. Scalars.
  out.temperature = value_of(request.temperature);
  out.top_p = value_of(request.top_p);
  // A single text becomes a list of one; null or absent leaves the list empty.
  if (request.stop.has_value()) {
    auto& stop = static_cast<ChatCompletionStop::variant&>(*request.stop);
    if (auto* one = std::get_if<std::string>(&stop))
      out.stop.push_back(std::move(*one));
    else
      out.stop = std::move(std::get<std::vector<std::string>>(stop));
  }

  // 8. Response format.
  out.response_format = lift_response_format(std::move(request.response_format));

  // 9. Reasoning.
  if (request.reasoning_effort.has_value()) {
    gateway::GatewayReasoning r;
    r.effort = std::move(*request.reasoning_effort);
    out.reasoning = std::move(r);
  }

  // 10. Streaming.
  out.stream = request.stream.value_or(false);
  if (request.stream_options.has_value()) out.include_usage = request.stream_options->include_usage;

  // 11. The rest.
  out.model = std::string(model);
  // Moved last, since step 6 still looks keys up in `pass`.
  out.extras = gateway::file_extras(kProtocol, std::move(pass));
  return out;
}

}  // namespace sorvane::openai_compat
