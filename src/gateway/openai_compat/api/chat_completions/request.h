// The chat-completions request in the OpenAI shape: as the caller writes it, and as it goes
// upstream to an OpenAI-compatible provider.
//
// Every struct is declared once for the JSON core (`json_schema`), which generates its readers
// (from text and from JSON values) and its writers (to text and to JSON values). Unknown keys are
// kept in `extra_fields`, in arrival order, and written after the known members. No value is
// compared with a list of allowed values: `role`, every `type` and the tool-choice mode are free
// text, and nothing is normalised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "gateway/openai_compat/api/chat_completions/tool_calls.h"
#include "json/error.h"
#include "json/schema.h"
#include "json/three_state.h"
#include "json/value.h"

namespace sorvane::openai_compat {

// ---- content parts -------------------------------------------------------------------------

struct ChatCompletionRequestMessageContentPartText {
  std::string type;
  std::string text;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<ChatCompletionRequestMessageContentPartText>) {
  using T = ChatCompletionRequestMessageContentPartText;
  return json::object<T>("struct ChatCompletionRequestMessageContentPartText", json::required("type", &T::type),
                         json::required("text", &T::text), json::extras(&T::extra_fields));
}

struct ImageUrl {
  std::string url;
  std::optional<std::string> detail;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<ImageUrl>) {
  return json::object<ImageUrl>("struct ImageUrl", json::required("url", &ImageUrl::url),
                                json::optional("detail", &ImageUrl::detail), json::extras(&ImageUrl::extra_fields));
}

struct ChatCompletionRequestMessageContentPartImage {
  std::string type;
  ImageUrl image_url;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<ChatCompletionRequestMessageContentPartImage>) {
  using T = ChatCompletionRequestMessageContentPartImage;
  return json::object<T>("struct ChatCompletionRequestMessageContentPartImage", json::required("type", &T::type),
                         json::required("image_url", &T::image_url), json::extras(&T::extra_fields));
}

struct InputAudio {
  std::string data;  // base64 audio as sent
  std::string format;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<InputAudio>) {
  return json::object<InputAudio>("struct InputAudio", json::required("data", &InputAudio::data),
                                  json::required("format", &InputAudio::format),
                                  json::extras(&InputAudio::extra_fields));
}

struct ChatCompletionRequestMessageContentPartAudio {
  std::string type;
  InputAudio input_audio;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<ChatCompletionRequestMessageContentPartAudio>) {
  using T = ChatCompletionRequestMessageContentPartAudio;
  return json::object<T>("struct ChatCompletionRequestMessageContentPartAudio", json::required("type", &T::type),
                         json::required("input_audio", &T::input_audio), json::extras(&T::extra_fields));
}

struct FileContent {
  std::optional<std::string> file_data;
  std::optional<std::string> file_id;
  std::optional<std::string> filename;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<FileContent>) {
  return json::object<FileContent>("struct FileContent", json::optional("file_data", &FileContent::file_data),
                                   json::optional("file_id", &FileContent::file_id),
                                   json::optional("filename", &FileContent::filename),
                                   json::extras(&FileContent::extra_fields));
}

struct ChatCompletionRequestMessageContentPartFile {
  std::string type;
  FileContent file;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<ChatCompletionRequestMessageContentPartFile>) {
  using T = ChatCompletionRequestMessageContentPartFile;
  return json::object<T>("struct ChatCompletionRequestMessageContentPartFile", json::required("type", &T::type),
                         json::required("file", &T::file), json::extras(&T::extra_fields));
}

struct ChatCompletionRequestMessageContentPartRefusal {
  std::string type;
  std::string refusal;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<ChatCompletionRequestMessageContentPartRefusal>) {
  using T = ChatCompletionRequestMessageContentPartRefusal;
  return json::object<T>("struct ChatCompletionRequestMessageContentPartRefusal", json::required("type", &T::type),
                         json::required("refusal", &T::refusal), json::extras(&T::extra_fields));
}

// One element of a content list. A part is recognised by the keys it carries (never by its
// `type`); whatever no form accepts is kept raw, so reading a part never fails.
struct ChatCompletionRequestMessageContentPart
    : std::variant<ChatCompletionRequestMessageContentPartText, ChatCompletionRequestMessageContentPartImage,
                   ChatCompletionRequestMessageContentPartAudio, ChatCompletionRequestMessageContentPartFile,
                   ChatCompletionRequestMessageContentPartRefusal, json::Value> {
  using variant::variant;
};
constexpr auto json_schema(json::Tag<ChatCompletionRequestMessageContentPart>) {
  return json::untagged<ChatCompletionRequestMessageContentPart>("ChatCompletionRequestMessageContentPart");
}

// A message's content: one text, or a list of parts.
struct ChatCompletionRequestMessageContent
    : std::variant<std::string, std::vector<ChatCompletionRequestMessageContentPart>> {
  using variant::variant;
};
constexpr auto json_schema(json::Tag<ChatCompletionRequestMessageContent>) {
  return json::untagged<ChatCompletionRequestMessageContent>("ChatCompletionRequestMessageContent");
}

// ---- messages ------------------------------------------------------------------------------

struct ChatCompletionRequestMessage {
  std::string role;
  json::ThreeState<ChatCompletionRequestMessageContent> content;
  std::optional<std::vector<ChatCompletionMessageToolCallUnion>> tool_calls;
  std::optional<std::string> tool_call_id;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<ChatCompletionRequestMessage>) {
  using T = ChatCompletionRequestMessage;
  return json::object<T>("struct ChatCompletionRequestMessage", json::required("role", &T::role),
                         json::three_state("content", &T::content), json::optional("tool_calls", &T::tool_calls),
                         json::optional("tool_call_id", &T::tool_call_id), json::extras(&T::extra_fields));
}

// ---- sampling, streaming, tools, formats ---------------------------------------------------

// One stop text, or a list of them.
struct ChatCompletionStop : std::variant<std::string, std::vector<std::string>> {
  using variant::variant;
};
constexpr auto json_schema(json::Tag<ChatCompletionStop>) {
  return json::untagged<ChatCompletionStop>("ChatCompletionStop");
}

struct ChatCompletionStreamOptions {
  std::optional<bool> include_usage;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<ChatCompletionStreamOptions>) {
  using T = ChatCompletionStreamOptions;
  return json::object<T>("struct ChatCompletionStreamOptions", json::optional("include_usage", &T::include_usage),
                         json::extras(&T::extra_fields));
}

struct FunctionObject {
  std::string name;
  std::optional<std::string> description;
  std::optional<json::Value> parameters;  // any value but null
  json::ThreeState<bool> strict;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<FunctionObject>) {
  using T = FunctionObject;
  return json::object<T>("struct FunctionObject", json::required("name", &T::name),
                         json::optional("description", &T::description), json::optional("parameters", &T::parameters),
                         json::three_state("strict", &T::strict), json::extras(&T::extra_fields));
}

struct ChatCompletionTool {
  std::string type;
  std::optional<FunctionObject> function;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<ChatCompletionTool>) {
  using T = ChatCompletionTool;
  return json::object<T>("struct ChatCompletionTool", json::required("type", &T::type),
                         json::optional("function", &T::function), json::extras(&T::extra_fields));
}

struct ToolChoiceFunction {
  std::string name;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<ToolChoiceFunction>) {
  return json::object<ToolChoiceFunction>("struct ToolChoiceFunction", json::required("name", &ToolChoiceFunction::name),
                                          json::extras(&ToolChoiceFunction::extra_fields));
}

struct ChatCompletionNamedToolChoice {
  std::string type;
  ToolChoiceFunction function;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<ChatCompletionNamedToolChoice>) {
  using T = ChatCompletionNamedToolChoice;
  return json::object<T>("struct ChatCompletionNamedToolChoice", json::required("type", &T::type),
                         json::required("function", &T::function), json::extras(&T::extra_fields));
}

// A named choice, a mode text (any text), or any other JSON value held raw. Every JSON value
// reads as one of them.
struct ChatCompletionToolChoiceOption : std::variant<ChatCompletionNamedToolChoice, std::string, json::Value> {
  using variant::variant;
};
constexpr auto json_schema(json::Tag<ChatCompletionToolChoiceOption>) {
  return json::untagged<ChatCompletionToolChoiceOption>("ChatCompletionToolChoiceOption");
}

struct JsonSchemaDefinition {
  std::string name;
  std::optional<std::string> description;
  std::optional<json::Value> schema;  // any value but null
  json::ThreeState<bool> strict;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<JsonSchemaDefinition>) {
  using T = JsonSchemaDefinition;
  return json::object<T>("struct JsonSchemaDefinition", json::required("name", &T::name),
                         json::optional("description", &T::description), json::optional("schema", &T::schema),
                         json::three_state("strict", &T::strict), json::extras(&T::extra_fields));
}

struct ResponseFormatJsonSchema {
  std::string type;
  JsonSchemaDefinition json_schema;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<ResponseFormatJsonSchema>) {
  using T = ResponseFormatJsonSchema;
  return json::object<T>("struct ResponseFormatJsonSchema", json::required("type", &T::type),
                         json::required("json_schema", &T::json_schema), json::extras(&T::extra_fields));
}

struct ResponseFormatSimple {
  std::string type;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<ResponseFormatSimple>) {
  return json::object<ResponseFormatSimple>("struct ResponseFormatSimple",
                                            json::required("type", &ResponseFormatSimple::type),
                                            json::extras(&ResponseFormatSimple::extra_fields));
}

struct ChatCompletionResponseFormat : std::variant<ResponseFormatJsonSchema, ResponseFormatSimple> {
  using variant::variant;
};
constexpr auto json_schema(json::Tag<ChatCompletionResponseFormat>) {
  return json::untagged<ChatCompletionResponseFormat>("ChatCompletionResponseFormat");
}

// ---- the request ---------------------------------------------------------------------------

// The "models" member of a request: written by `json::write_optional_string_list_field`.
struct ModelsMember : json::Codec<std::vector<std::string>> {
  static void write_member(json::ObjectWriter& w, const std::optional<std::vector<std::string>>& models) {
    json::write_optional_string_list_field(w, "models", models);
  }
};

struct CreateChatCompletionRequest {
  std::string model;  // absent reads as the empty text; null fails
  std::optional<std::vector<std::string>> models;
  std::vector<ChatCompletionRequestMessage> messages;
  json::ThreeState<double> temperature;
  json::ThreeState<std::uint32_t> max_tokens;
  json::ThreeState<double> top_p;
  json::ThreeState<ChatCompletionStop> stop;
  std::optional<bool> stream;
  json::ThreeState<ChatCompletionStreamOptions> stream_options;
  std::optional<std::vector<ChatCompletionTool>> tools;
  std::optional<ChatCompletionToolChoiceOption> tool_choice;
  std::optional<ChatCompletionResponseFormat> response_format;
  json::ThreeState<std::string> reasoning_effort;
  json::Object extra_fields;

  // A complete, independent copy (every nested list, object, JSON value and extra_fields map).
  // The failover loop lifts one for every candidate but the last, which lifts the request itself.
  CreateChatCompletionRequest clone() const { return *this; }
};
constexpr auto json_schema(json::Tag<CreateChatCompletionRequest>) {
  using T = CreateChatCompletionRequest;
  return json::object<T>(
      "struct CreateChatCompletionRequest", json::defaulted("model", &T::model),
      json::optional<ModelsMember>("models", &T::models),
      json::required("messages", &T::messages), json::three_state("temperature", &T::temperature),
      json::three_state("max_tokens", &T::max_tokens), json::three_state("top_p", &T::top_p),
      json::three_state("stop", &T::stop), json::optional("stream", &T::stream),
      json::three_state("stream_options", &T::stream_options), json::optional("tools", &T::tools),
      json::optional("tool_choice", &T::tool_choice), json::optional("response_format", &T::response_format),
      json::three_state("reasoning_effort", &T::reasoning_effort), json::extras(&T::extra_fields));
}

// ---- reading and writing -------------------------------------------------------------------

// Reads one request from the caller's JSON text: the value must be an object and only
// whitespace may follow it. The error carries the JSON reader's message and position.
Result<CreateChatCompletionRequest, json::Error> deserialize_create_chat_completion_request(std::string_view text);

// Appends the request as one compact JSON object: known members in declared order (absent ones
// left out, null three-state ones as null), then `extra_fields`.
void serialize_create_chat_completion_request(std::string& out, const CreateChatCompletionRequest& request);
std::string serialize_create_chat_completion_request(const CreateChatCompletionRequest& request);

// ---- conversions to JSON values (key order as the text form) -------------------------------

json::Value tool_choice_to_value(const ChatCompletionToolChoiceOption& choice);
json::Value response_format_to_value(const ChatCompletionResponseFormat& format);
json::Value file_part_to_value(const ChatCompletionRequestMessageContentPartFile& part);
json::Value refusal_part_to_value(const ChatCompletionRequestMessageContentPartRefusal& part);
json::Value chat_completion_tool_to_value(const ChatCompletionTool& tool);
json::Value serialize_tool_list_value(const std::vector<ChatCompletionTool>& tools);
// Null for null stream options, else the object.
json::Value serialize_stream_options_value(const json::ThreeState<ChatCompletionStreamOptions>& options);
// Null for null content, a string for a text, an array of parts for a list. `content` must be
// present (not absent).
json::Value serialize_content_part_value(const json::ThreeState<ChatCompletionRequestMessageContent>& content);
json::Value serialize_content_part_value(const ChatCompletionRequestMessageContent& content);

// (Tool calls as values: `custom_tool_call_to_value`, `message_tool_call_to_value`,
// `serialize_tool_call_list_value` and `tool_call_union_from_value` are in tool_calls.h.)

// ---- reading members from JSON values ------------------------------------------------------

// Takes `key` out of `object` (swap-removal) and reads it as a nullable number: absent (no key,
// or a value that is neither a number nor null, which is dropped), null, or the number as a
// double. Never fails.
json::ThreeState<double> optional_f64_field_from_map(json::Object& object, std::string_view key);

}  // namespace sorvane::openai_compat
