/*
 * Turns pass-through JSON values into typed request members and a finished request into its wire
 * text. The readers hand their value to the schema-driven decoder and pass its error on unchanged.
 * Both serializers go through json::write, which reaches the two codec writers at the end when it
 * meets a message's content or a system prompt.
 */
#include "gateway/anthropic/api/messages/request.h"

#include <string>
#include <utility>
#include <vector>

namespace sorvane::anthropic {

Result<std::vector<Tool>, json::Error> tools_from_value(json::Value value) {
  return json::from_value<std::vector<Tool>>(std::move(value));
}

Result<ToolChoice, json::Error> tool_choice_from_value(json::Value value) {
  return json::from_value<ToolChoice>(std::move(value));
}

Result<ThinkingConfig, json::Error> thinking_config_from_value(json::Value value) {
  return json::from_value<ThinkingConfig>(std::move(value));
}

Result<OutputConfig, json::Error> output_config_from_value(json::Value value) {
  return json::from_value<OutputConfig>(std::move(value));
}

Result<MessageContent, json::Error> message_content_from_value(json::Value value) {
  return json::from_value<MessageContent>(std::move(value));
}

Result<SystemPrompt, json::Error> system_prompt_from_value(json::Value value) {
  return json::from_value<SystemPrompt>(std::move(value));
}

void serialize_messages_request(std::string& out, const MessagesRequest& request) { json::write(out, request); }

std::string serialize_messages_request(const MessagesRequest& request) {
  std::string out;
  // Only a starting capacity that spares a short body repeated reallocations; a longer one still
  // grows the string.
  out.reserve(1024);
  json::write(out, request);
  return out;
}

}  // namespace sorvane::anthropic

namespace sorvane::json {

// Replaces just the writing half: reading still comes from the inherited SchemaCodecOf.
void Codec<anthropic::MessageContent>::write(std::string& out, const anthropic::MessageContent& content) {
  anthropic::write_text_or_blocks_json(out, content);
}

void Codec<anthropic::SystemPrompt>::write(std::string& out, const anthropic::SystemPrompt& system) {
  anthropic::write_text_or_blocks_json(out, system);
}

}  // namespace sorvane::json
