/*
 * Moves requests and their parts between the typed structs and JSON by handing them to the JSON
 * core, which takes key order and required members from the schemas in the header; the code here
 * adds only the handling of null and absent values.
 */
#include "gateway/openai_compat/api/chat_completions/request.h"

#include <utility>

#include "json/text.h"

namespace sorvane::openai_compat {

Result<CreateChatCompletionRequest, json::Error> deserialize_create_chat_completion_request(std::string_view text) {
  return json::from_text<CreateChatCompletionRequest>(text);
}

void serialize_create_chat_completion_request(std::string& out, const CreateChatCompletionRequest& request) {
  json::write(out, request);
}

std::string serialize_create_chat_completion_request(const CreateChatCompletionRequest& request) {
  std::string out;
  // Room for a short request up front saves the first few regrowths; a longer text still grows as
  // needed.
  out.reserve(1024);
  json::write(out, request);
  return out;
}

json::Value tool_choice_to_value(const ChatCompletionToolChoiceOption& choice) { return json::to_value(choice); }

json::Value response_format_to_value(const ChatCompletionResponseFormat& format) { return json::to_value(format); }

json::Value file_part_to_value(const ChatCompletionRequestMessageContentPartFile& part) {
  return json::to_value(part);
}

json::Value refusal_part_to_value(const ChatCompletionRequestMessageContentPartRefusal& part) {
  return json::to_value(part);
}

json::Value chat_completion_tool_to_value(const ChatCompletionTool& tool) { return json::to_value(tool); }

json::Value serialize_tool_list_value(const std::vector<ChatCompletionTool>& tools) { return json::to_value(tools); }

json::Value serialize_stream_options_value(const json::ThreeState<ChatCompletionStreamOptions>& options) {
  return options.has_value() ? json::to_value(*options) : json::Value();
}

// Absent content would come out as null too, so a caller that must keep the two apart asks
// is_present() first, as lift_message does.
json::Value serialize_content_part_value(const json::ThreeState<ChatCompletionRequestMessageContent>& content) {
  return content.has_value() ? json::to_value(*content) : json::Value();
}

json::Value serialize_content_part_value(const ChatCompletionRequestMessageContent& content) {
  return json::to_value(content);
}

json::ThreeState<double> optional_f64_field_from_map(json::Object& object, std::string_view key) {
  // The key leaves `object` whatever its value turns out to be: {"k": "0.5"} gives absent and
  // leaves {}, so a later lookup of k finds nothing.
  std::optional<json::Value> v = object.take(key);
  if (!v) return {};
  if (v->is_null()) return json::ThreeState<double>::null();
  if (auto d = v->get_f64()) return json::ThreeState<double>(*d);
  return {};
}

}  // namespace sorvane::openai_compat
