/*
 * Reads one stream event into a typed chunk and writes chunks back as JSON text, both through the
 * chunk's schema. After a successful read, a pass over the tool-call fragments fills in missing
 * indexes, so that later code finds one on each fragment.
 */
#include "gateway/openai_compat/api/chat_completions/stream.h"

#include "gateway/types/content.h"
#include "json/item_budget.h"

namespace sorvane::openai_compat {

namespace {

static_assert(gateway::kMaxReplyItems == 131072, "the text below names the budget");
constexpr std::string_view kTooManyItems =
    "a stream event holds more than 131072 choices, tool-call fragments, content parts and moderation entries in all";

}  // namespace

Result<CreateChatCompletionStreamResponse> parse_openai_stream_chunk(std::string_view provider, std::string_view data) {
  // The budget is not handed to the reader, so it has to be alive while `from_text` runs and is
  // declared before it.
  json::ItemBudget budget(gateway::kMaxReplyItems, kTooManyItems, gateway::kMaxReplyMembers,
                          gateway::kEventTooManyMembers);
  auto chunk = json::from_text<CreateChatCompletionStreamResponse>(data, json::Containers::AsText);
  if (!chunk.ok()) return err(ClientError::decode(provider, chunk.error().to_string()));
  for (StreamChoice& choice : chunk.value().choices) {
    if (!choice.delta.tool_calls) continue;
    // Counting restarts for each choice and includes fragments that bring their own index: none,
    // 5, none becomes 0, 5, 2.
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
