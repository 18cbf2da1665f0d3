#include "gateway/openai_compat/api/chat_completions/response.h"

namespace sorvane::openai_compat {

Result<CreateChatCompletionResponse, json::Error> deserialize_create_chat_completion_response(std::string_view body) {
  return json::from_text<CreateChatCompletionResponse>(body);
}

void serialize_create_chat_completion_response(std::string& out, const CreateChatCompletionResponse& reply) {
  json::write(out, reply);
}

std::string create_chat_completion_response_to_text(const CreateChatCompletionResponse& reply) {
  return json::to_text(reply);
}

json::Value serialize_function_call_value(const std::optional<FunctionCall>& call) {
  return call ? json::to_value(*call) : json::Value();
}

json::Value serialize_chat_completion_audio_value(const std::optional<ChatCompletionAudio>& audio) {
  return audio ? json::to_value(*audio) : json::Value();
}

json::Value serialize_annotation_value(const std::vector<Annotation>& annotations) {
  return json::to_value(annotations);
}

Result<std::vector<Annotation>, json::Error> annotations_from_value(const json::Value& value) {
  return json::from_value<std::vector<Annotation>>(value);
}

Result<ChatCompletionAudio, json::Error> chat_completion_audio_from_value(const json::Value& value) {
  return json::from_value<ChatCompletionAudio>(value);
}

Result<FunctionCall, json::Error> function_call_from_value(const json::Value& value) {
  return json::from_value<FunctionCall>(value);
}

}  // namespace sorvane::openai_compat
