#include "gateway/openai_compat/api/chat_completions/tool_calls.h"

namespace sorvane::openai_compat {

bool deserialize_message_tool_call_union(json::Reader& r, std::optional<ToolCallList>& out) {
  return json::read(r, out);
}

void serialize_tool_calls(json::ObjectWriter& w, const std::optional<ToolCallList>& calls) {
  w.key("tool_calls");
  json::write(w.out(), calls);
}

json::Value message_tool_call_to_value(const ChatCompletionMessageToolCallUnion& call) {
  return json::to_value(call);
}

json::Value custom_tool_call_to_value(const ChatCompletionMessageCustomToolCall& call) {
  return json::to_value(call);
}

json::Value serialize_tool_call_list_value(const ToolCallList& calls) {
  json::Array a;
  a.reserve(calls.size());
  for (const auto& c : calls) a.push_back(message_tool_call_to_value(c));
  return json::Value(std::move(a));
}

void json_object_put_tool_calls(json::ObjectBuilder& b, const std::optional<ToolCallList>& calls) {
  json::json_object_put_value(b, "tool_calls", calls ? serialize_tool_call_list_value(*calls) : json::Value());
}

Result<ChatCompletionMessageToolCallUnion, json::Error> tool_call_union_from_value(const json::Value& value) {
  return json::from_value<ChatCompletionMessageToolCallUnion>(value);
}

}  // namespace sorvane::openai_compat
