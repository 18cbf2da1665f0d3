// The body of an Anthropic messages request (`MessagesRequest`) and its member types.
//
// The anthropic renderer builds it from the neutral request. A few members may instead come from
// the pass-through extras (the "anthropic" namespace with the serving provider's merged over it;
// the keys kept from the caller's OpenAI-shaped request are filed under "openai_compat" and never
// read here): the request's `tools`, `system`, `stop_sequences`, `tool_choice`, `thinking` and
// `output_config`, and a turn's `role` and `content`. The typed ones are read with the readers
// below; a value that does not read is dropped without an error and the member is rendered from
// the neutral request. The transport writes the request (serialize_messages_request) as compact
// JSON text in the declared member order, absent members left out, the leftover pass-through keys
// last. No request is ever read back from an upstream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "gateway/anthropic/api/messages/content.h"
#include "json/error.h"
#include "json/schema.h"
#include "json/three_state.h"
#include "json/value.h"

namespace sorvane::anthropic {

// A message's content, and the system prompt: one text, or a list of blocks.
struct MessageContent : std::variant<std::string, std::vector<ContentBlock>> {
  using variant::variant;
};
constexpr auto json_schema(json::Tag<MessageContent>) { return json::untagged<MessageContent>("MessageContent"); }

struct SystemPrompt : std::variant<std::string, std::vector<ContentBlock>> {
  using variant::variant;
};
constexpr auto json_schema(json::Tag<SystemPrompt>) { return json::untagged<SystemPrompt>("SystemPrompt"); }

}  // namespace sorvane::anthropic

namespace sorvane::json {
// A message's content and a system prompt write a list of blocks with the block-list writer
// (`write_content_blocks_json`).
template <>
struct Codec<anthropic::MessageContent> : SchemaCodecOf<anthropic::MessageContent> {
  static void write(std::string& out, const anthropic::MessageContent& content);
};
template <>
struct Codec<anthropic::SystemPrompt> : SchemaCodecOf<anthropic::SystemPrompt> {
  static void write(std::string& out, const anthropic::SystemPrompt& system);
};
}  // namespace sorvane::json

namespace sorvane::anthropic {

struct RequestMessage {
  std::string role;  // "user" or "assistant", unless a pass-through override gave another text
  MessageContent content;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<RequestMessage>) {
  using T = RequestMessage;
  return json::object<T>("struct RequestMessage", json::required("role", &T::role),
                         json::required("content", &T::content), json::extras(&T::extra_fields));
}

struct CustomTool {
  std::string name;
  std::optional<std::string> description;
  json::Value input_schema;  // any JSON value; null is a value here
  std::optional<bool> strict;
  json::ThreeState<CacheControl> cache_control;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<CustomTool>) {
  using T = CustomTool;
  return json::object<T>("struct CustomTool", json::required("name", &T::name),
                         json::optional("description", &T::description),
                         json::required("input_schema", &T::input_schema), json::optional("strict", &T::strict),
                         json::three_state("cache_control", &T::cache_control), json::extras(&T::extra_fields));
}

// A tool definition: a custom tool, or any other JSON value kept and sent unchanged.
struct Tool : std::variant<CustomTool, json::Value> {
  using variant::variant;
};
constexpr auto json_schema(json::Tag<Tool>) { return json::untagged<Tool>("Tool"); }

struct ToolChoiceMode {
  std::optional<bool> disable_parallel_tool_use;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<ToolChoiceMode>) {
  using T = ToolChoiceMode;
  return json::object<T>("struct ToolChoiceMode",
                         json::optional("disable_parallel_tool_use", &T::disable_parallel_tool_use),
                         json::extras(&T::extra_fields));
}

struct ToolChoiceTool {
  std::string name;
  std::optional<bool> disable_parallel_tool_use;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<ToolChoiceTool>) {
  using T = ToolChoiceTool;
  return json::object<T>("struct ToolChoiceTool", json::required("name", &T::name),
                         json::optional("disable_parallel_tool_use", &T::disable_parallel_tool_use),
                         json::extras(&T::extra_fields));
}

// "auto", "any" and "none" share one struct, so the member is told by its position
// (`ToolChoice::kAuto` ...), not by its type; the last member is the raw object.
struct ToolChoice : std::variant<ToolChoiceMode, ToolChoiceMode, ToolChoiceMode, ToolChoiceTool, json::Object> {
  using variant::variant;
  static constexpr std::size_t kAuto = 0, kAny = 1, kNone = 2, kTool = 3, kRaw = 4;
};
constexpr auto json_schema(json::Tag<ToolChoice>) {
  return json::tagged<ToolChoice>("type", {"auto", "any", "none", "tool"});
}

struct ThinkingEnabled {
  std::uint32_t budget_tokens = 0;
  std::optional<std::string> display;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<ThinkingEnabled>) {
  using T = ThinkingEnabled;
  return json::object<T>("struct ThinkingEnabled", json::required("budget_tokens", &T::budget_tokens),
                         json::optional("display", &T::display), json::extras(&T::extra_fields));
}

struct ThinkingAdaptive {
  std::optional<std::string> display;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<ThinkingAdaptive>) {
  using T = ThinkingAdaptive;
  return json::object<T>("struct ThinkingAdaptive", json::optional("display", &T::display),
                         json::extras(&T::extra_fields));
}

struct ThinkingDisabled {
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<ThinkingDisabled>) {
  return json::object<ThinkingDisabled>("struct ThinkingDisabled", json::extras(&ThinkingDisabled::extra_fields));
}

struct ThinkingConfig : std::variant<ThinkingEnabled, ThinkingAdaptive, ThinkingDisabled, json::Object> {
  using variant::variant;
};
constexpr auto json_schema(json::Tag<ThinkingConfig>) {
  return json::tagged<ThinkingConfig>("type", {"enabled", "adaptive", "disabled"});
}

struct OutputFormat {
  std::string type;
  std::optional<json::Value> schema;  // a null read from JSON is absent; a held null is written
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<OutputFormat>) {
  using T = OutputFormat;
  return json::object<T>("struct OutputFormat", json::required("type", &T::type), json::optional("schema", &T::schema),
                         json::extras(&T::extra_fields));
}

struct OutputConfig {
  std::optional<OutputFormat> format;
  std::optional<std::string> effort;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<OutputConfig>) {
  using T = OutputConfig;
  return json::object<T>("struct OutputConfig", json::optional("format", &T::format),
                         json::optional("effort", &T::effort), json::extras(&T::extra_fields));
}

struct MessagesRequest {
  std::string model;
  std::vector<RequestMessage> messages;
  std::uint32_t max_tokens = 0;
  std::optional<SystemPrompt> system;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<std::vector<std::string>> stop_sequences;
  std::optional<bool> stream;  // a present false is written
  std::optional<std::vector<Tool>> tools;  // a present empty list is written as []
  std::optional<ToolChoice> tool_choice;
  std::optional<ThinkingConfig> thinking;
  std::optional<OutputConfig> output_config;
  json::Object extra_fields;  // the leftover pass-through keys, written last, never compared
};
constexpr auto json_schema(json::Tag<MessagesRequest>) {
  using T = MessagesRequest;
  return json::object<T>(
      "struct MessagesRequest", json::required("model", &T::model), json::required("messages", &T::messages),
      json::required("max_tokens", &T::max_tokens), json::optional("system", &T::system),
      json::optional("temperature", &T::temperature), json::optional("top_p", &T::top_p),
      json::optional("stop_sequences", &T::stop_sequences), json::optional("stream", &T::stream),
      json::optional("tools", &T::tools), json::optional("tool_choice", &T::tool_choice),
      json::optional("thinking", &T::thinking), json::optional("output_config", &T::output_config),
      json::extras(&T::extra_fields));
}

// Readers of the pass-through overrides, each from a JSON value taken over. A tool list element
// that is no complete custom tool is kept raw (only a non-array fails the list).
Result<std::vector<Tool>, json::Error> tools_from_value(json::Value value);
Result<ToolChoice, json::Error> tool_choice_from_value(json::Value value);
Result<ThinkingConfig, json::Error> thinking_config_from_value(json::Value value);
Result<OutputConfig, json::Error> output_config_from_value(json::Value value);
Result<MessageContent, json::Error> message_content_from_value(json::Value value);
Result<SystemPrompt, json::Error> system_prompt_from_value(json::Value value);

// The request body: one compact JSON object appended to `out` in one pass, no intermediate value.
void serialize_messages_request(std::string& out, const MessagesRequest& request);
std::string serialize_messages_request(const MessagesRequest& request);

}  // namespace sorvane::anthropic
