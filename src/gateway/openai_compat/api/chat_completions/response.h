// The whole (not streamed) reply of the chat-completions surface. The same types are read from
// an OpenAI-compatible provider's reply and built again for the caller, who receives them as
// compact JSON text in the field order declared here, unknown keys last.
//
// No member value is compared with an expected word or number: any `object`, `model`,
// `finish_reason`, `index` or `role` is read and passed on unchanged. (One exception: a choice
// filtered on output may come without its message, see `ReplyChoiceCodec`.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "gateway/openai_compat/api/chat_completions/content_parts.h"
#include "gateway/openai_compat/api/chat_completions/present_value.h"
#include "gateway/openai_compat/api/chat_completions/response_logprobs.h"
#include "gateway/openai_compat/api/chat_completions/response_moderation.h"
#include "gateway/openai_compat/api/chat_completions/response_usage.h"
#include "gateway/openai_compat/api/chat_completions/tool_calls.h"
#include "json/error.h"
#include "json/reader.h"
#include "json/schema.h"
#include "json/three_state.h"
#include "json/value.h"

namespace sorvane::openai_compat {

struct AnnotationURLCitation {
  std::uint32_t end_index = 0;
  std::uint32_t start_index = 0;
  std::string title;
  std::string url;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<AnnotationURLCitation>) {
  using T = AnnotationURLCitation;
  return json::object<T>("struct AnnotationURLCitation", json::required("end_index", &T::end_index),
                         json::required("start_index", &T::start_index), json::required("title", &T::title),
                         json::required("url", &T::url), json::extras(&T::extra_fields));
}

struct Annotation {
  std::string type;
  AnnotationURLCitation url_citation;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<Annotation>) {
  using T = Annotation;
  return json::object<T>("struct Annotation", json::required("type", &T::type),
                         json::required("url_citation", &T::url_citation), json::extras(&T::extra_fields));
}

// One annotation of a reply message. An annotation that carries "url_citation", or whose "type"
// is "url_citation", is read as `Annotation` (and refused when it does not fit); an annotation of
// any other kind (a file, say) is kept whole, its members in arrival order, and written back
// unchanged. A "type" that is there must be a string.
struct MessageAnnotation : std::variant<Annotation, json::Object> {
  using variant::variant;
};

}  // namespace sorvane::openai_compat

namespace sorvane::json {
template <>
struct Codec<openai_compat::MessageAnnotation> {
  static bool read(Reader& r, openai_compat::MessageAnnotation& out);
  static bool from_value(const Value& v, openai_compat::MessageAnnotation& out, std::string& err);
  static void write(std::string& out, const openai_compat::MessageAnnotation& a);
  static Value to_value(const openai_compat::MessageAnnotation& a);
};
}  // namespace sorvane::json

namespace sorvane::openai_compat {

struct ChatCompletionAudio {
  std::string id;
  std::string data;
  std::uint64_t expires_at = 0;
  std::string transcript;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<ChatCompletionAudio>) {
  using T = ChatCompletionAudio;
  return json::object<T>("struct ChatCompletionAudio", json::required("id", &T::id), json::required("data", &T::data),
                         json::required("expires_at", &T::expires_at), json::required("transcript", &T::transcript),
                         json::extras(&T::extra_fields));
}

struct FunctionCall {
  std::string arguments;
  std::string name;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<FunctionCall>) {
  using T = FunctionCall;
  return json::object<T>("struct FunctionCall", json::required("arguments", &T::arguments),
                         json::required("name", &T::name), json::extras(&T::extra_fields));
}

struct ChatCompletionResponseMessage {
  std::optional<MessageContent> content;  // always written, null when none; the caller's is a text
  std::optional<std::string> refusal;  // always written, null when none
  std::string role;
  std::optional<std::vector<MessageAnnotation>> annotations;
  json::ThreeState<ChatCompletionAudio> audio;
  json::ThreeState<FunctionCall> function_call;
  std::optional<ToolCallList> tool_calls;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<ChatCompletionResponseMessage>) {
  using T = ChatCompletionResponseMessage;
  return json::object<T>("struct ChatCompletionResponseMessage", json::nullable("content", &T::content),
                         json::nullable("refusal", &T::refusal), json::required("role", &T::role),
                         json::optional<json::CountedListCodec<MessageAnnotation>>("annotations", &T::annotations), json::three_state("audio", &T::audio),
                         json::three_state("function_call", &T::function_call),
                         json::optional<ReplyToolCallListCodec>("tool_calls", &T::tool_calls),
                         json::extras(&T::extra_fields));
}

struct Choice {
  std::optional<std::string> finish_reason;  // missing or null reads as none; always written, none as null
  std::uint32_t index = 0;
  json::ThreeState<ChoiceLogprobs> logprobs;
  std::optional<ChatCompletionResponseMessage> message;  // always there once read (`ReplyChoiceCodec`)
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<Choice>) {
  using T = Choice;
  return json::object<T>("struct Choice", json::nullable("finish_reason", &T::finish_reason),
                         json::required("index", &T::index), json::three_state<ChoiceLogprobsMember>("logprobs", &T::logprobs),
                         json::defaulted<PresentValueCodec<ChatCompletionResponseMessage>>("message", &T::message),
                         json::extras(&T::extra_fields));
}

// One choice of a reply's "choices". A choice carries its message, except one whose output was
// filtered away ("finish_reason": "content_filter" and no "message"): it reads as an assistant
// message without content. Any other choice without a message fails with "missing field
// `message`", placed at the end of the choice.
struct ReplyChoiceCodec {
  static bool read(json::Reader& r, Choice& out);
  static bool from_value(const json::Value& v, Choice& out, std::string& err);
  static void write(std::string& out, const Choice& choice) { json::write(out, choice); }
  static json::Value to_value(const Choice& choice) { return json::to_value(choice); }
};

struct CreateChatCompletionResponse {
  std::string id;
  std::vector<Choice> choices;
  std::uint64_t created = 0;
  std::string model;
  std::string object;
  json::ThreeState<ChatCompletionModeration> moderation;
  json::ThreeState<std::string> service_tier;
  std::optional<std::string> system_fingerprint;  // null reads as none
  std::optional<CompletionUsage> usage;           // null reads as none; never written as null
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<CreateChatCompletionResponse>) {
  using T = CreateChatCompletionResponse;
  return json::object<T>("struct CreateChatCompletionResponse", json::required("id", &T::id),
                         json::required<json::CountedListCodec<Choice, ReplyChoiceCodec>>("choices", &T::choices),
                         json::required("created", &T::created), json::required("model", &T::model),
                         json::required("object", &T::object),
                         json::three_state<ModerationMember>("moderation", &T::moderation),
                         json::three_state("service_tier", &T::service_tier),
                         json::optional("system_fingerprint", &T::system_fingerprint),
                         json::optional<CompletionUsageMember>("usage", &T::usage), json::extras(&T::extra_fields));
}

// Reads a whole upstream reply body (whatever content type it declared). The error carries the
// JSON reader's message and position ("... at line L column C").
Result<CreateChatCompletionResponse, json::Error> deserialize_create_chat_completion_response(std::string_view body);

// Appends the caller's reply as one compact JSON object.
void serialize_create_chat_completion_response(std::string& out, const CreateChatCompletionResponse& reply);
std::string create_chat_completion_response_to_text(const CreateChatCompletionResponse& reply);

// JSON values of the message parts that the neutral reply keeps as pass-through; none gives null.
// The annotations (a list of any length) are held as their text; an empty list (the common case)
// is an empty array, which holds nothing.
json::Value serialize_function_call_value(const std::optional<FunctionCall>& call);
json::Value serialize_chat_completion_audio_value(const std::optional<ChatCompletionAudio>& audio);
json::Value serialize_annotation_value(const std::vector<MessageAnnotation>& annotations);

// The same parts read back from JSON values (every declared field required, unknown keys kept
// at their own level). The failure carries no position.
Result<std::vector<MessageAnnotation>, json::Error> annotations_from_value(const json::Value& value);
Result<ChatCompletionAudio, json::Error> chat_completion_audio_from_value(const json::Value& value);
Result<FunctionCall, json::Error> function_call_from_value(const json::Value& value);

}  // namespace sorvane::openai_compat
