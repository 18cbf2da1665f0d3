// One `chat.completion.chunk` of an OpenAI-compatible stream, as an upstream sends it and as the
// caller receives it: the chunk, its choices, their deltas and the tool-call fragments inside.
// Every record keeps the keys it does not claim (such as a delta's "reasoning_content") in
// `extra_fields` and writes them after its known members.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "base/result.h"
#include "gateway/openai_compat/api/chat_completions/content_parts.h"
#include "gateway/openai_compat/api/chat_completions/present_value.h"
#include "gateway/openai_compat/api/chat_completions/response_logprobs.h"
#include "gateway/openai_compat/api/chat_completions/response_moderation.h"
#include "gateway/openai_compat/api/chat_completions/response_usage.h"
#include "json/schema.h"
#include "json/three_state.h"
#include "json/value.h"

namespace sorvane::openai_compat {

struct ToolCallChunkFunction {
  std::optional<std::string> arguments;  // a fragment of the arguments' JSON text, never parsed
  std::optional<std::string> name;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<ToolCallChunkFunction>) {
  using T = ToolCallChunkFunction;
  return json::object<T>("struct ToolCallChunkFunction", json::optional("arguments", &T::arguments),
                         json::optional("name", &T::name), json::extras(&T::extra_fields));
}

struct DeltaFunctionCall {
  std::optional<std::string> arguments;
  std::optional<std::string> name;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<DeltaFunctionCall>) {
  using T = DeltaFunctionCall;
  return json::object<T>("struct DeltaFunctionCall", json::optional("arguments", &T::arguments),
                         json::optional("name", &T::name), json::extras(&T::extra_fields));
}

struct ChatCompletionMessageToolCallChunk {
  // The call's index within its choice. An upstream chunk's fragment without one is read as the
  // fragment at that position of the chunk's list (`parse_openai_stream_chunk`); null is refused.
  std::optional<std::uint32_t> index;
  std::optional<std::string> id;
  std::optional<ToolCallChunkFunction> function;
  std::optional<std::string> type;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<ChatCompletionMessageToolCallChunk>) {
  using T = ChatCompletionMessageToolCallChunk;
  return json::object<T>("struct ChatCompletionMessageToolCallChunk",
                         json::defaulted<PresentValueCodec<std::uint32_t>>("index", &T::index),
                         json::optional("id", &T::id), json::optional("function", &T::function),
                         json::optional("type", &T::type), json::extras(&T::extra_fields));
}

struct ChatCompletionStreamResponseDelta {
  json::ThreeState<MessageContent> content;  // the caller's is a text
  std::optional<DeltaFunctionCall> function_call;
  json::ThreeState<std::string> refusal;
  std::optional<std::string> role;
  std::optional<std::vector<ChatCompletionMessageToolCallChunk>> tool_calls;  // an empty list is kept
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<ChatCompletionStreamResponseDelta>) {
  using T = ChatCompletionStreamResponseDelta;
  return json::object<T>("struct ChatCompletionStreamResponseDelta", json::three_state("content", &T::content),
                         json::optional("function_call", &T::function_call),
                         json::three_state("refusal", &T::refusal), json::optional("role", &T::role),
                         json::optional<json::CountedListCodec<ChatCompletionMessageToolCallChunk>>("tool_calls", &T::tool_calls), json::extras(&T::extra_fields));
}

struct StreamChoice {
  ChatCompletionStreamResponseDelta delta;  // a missing delta reads as an empty one
  std::optional<std::string> finish_reason;  // null reads as none; always written, none as null
  std::uint32_t index = 0;
  json::ThreeState<ChoiceLogprobs> logprobs;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<StreamChoice>) {
  using T = StreamChoice;
  return json::object<T>("struct StreamChoice", json::defaulted("delta", &T::delta),
                         json::nullable("finish_reason", &T::finish_reason), json::required("index", &T::index),
                         json::three_state<ChoiceLogprobsMember>("logprobs", &T::logprobs), json::extras(&T::extra_fields));
}

struct CreateChatCompletionStreamResponse {
  std::string id;
  std::vector<StreamChoice> choices;
  std::uint64_t created = 0;
  std::string model;
  std::string object;
  json::ThreeState<ChatCompletionModeration> moderation;
  json::ThreeState<std::string> service_tier;
  std::optional<std::string> system_fingerprint;  // null reads as none
  json::ThreeState<CompletionUsage> usage;        // a null usage reaches the caller as null
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<CreateChatCompletionStreamResponse>) {
  using T = CreateChatCompletionStreamResponse;
  return json::object<T>("struct CreateChatCompletionStreamResponse", json::required("id", &T::id),
                         json::required<json::CountedListCodec<StreamChoice>>("choices", &T::choices),
                         json::required("created", &T::created),
                         json::required("model", &T::model), json::required("object", &T::object),
                         json::three_state<ModerationMember>("moderation", &T::moderation),
                         json::three_state("service_tier", &T::service_tier),
                         json::optional("system_fingerprint", &T::system_fingerprint),
                         json::three_state<CompletionUsageMember>("usage", &T::usage), json::extras(&T::extra_fields));
}

// Reads the data text of one server-sent event as a chunk: exactly one JSON object with only
// whitespace around it. A tool-call fragment without an index gets its position in its delta's
// list. Every failure is the `Decode` error of `provider`, whose message is the reader's text
// with its position ("... at line L column C").
Result<CreateChatCompletionStreamResponse> parse_openai_stream_chunk(std::string_view provider, std::string_view data);

// Appends the caller's chunk as one compact JSON object.
void serialize_create_chat_completion_stream_response(std::string& out, const CreateChatCompletionStreamResponse& chunk);
std::string create_chat_completion_stream_response_to_text(const CreateChatCompletionStreamResponse& chunk);

}  // namespace sorvane::openai_compat
