#include "gateway/openai_compat/api/chat_completions/stream.h"

namespace sorvane::openai_compat {

Result<CreateChatCompletionStreamResponse> parse_openai_stream_chunk(std::string_view provider, std::string_view data) {
  auto chunk = json::from_text<CreateChatCompletionStreamResponse>(data, json::Containers::AsText);
  if (!chunk.ok()) return err(ClientError::decode(provider, chunk.error().to_string()));
  for (StreamChoice& choice : chunk.value().choices) {
    if (!choice.delta.tool_calls) continue;
    std::uint32_t position = 0;
    for (ChatCompletionMessageToolCallChunk& call : *choice.delta.tool_calls) {
      if (!call.index) call.index = position;
      ++position;
    }
  }
  return std::move(chunk).value();
}

void serialize_create_chat_completion_stream_response(std::string& out, const CreateChatCompletionStreamResponse& chunk) {
  json::write(out, chunk);
}

std::string create_chat_completion_stream_response_to_text(const CreateChatCompletionStreamResponse& chunk) {
  std::string out = json::new_text_buffer();
  serialize_create_chat_completion_stream_response(out, chunk);
  return out;
}

}  // namespace sorvane::openai_compat
