// An upstream's Anthropic messages reply body: read as a Message, converted into the neutral
// reply, rendered as the caller's (OpenAI-shaped) reply and written; the caller's text must be
// JSON.
#include "fuzz_support.h"
#include "gateway/anthropic/api/messages/response.h"
#include "gateway/anthropic/api/messages/response_convert.h"
#include "gateway/openai_compat/api/chat_completions/response_convert.h"

using namespace sorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = anthropic::message_from_reply_text(fuzz::as_text(data, size));
  if (!message) {
    (void)message.error().to_string();
    return 0;
  }
  gateway::GatewayResponse neutral = anthropic::anthropic_message_to_gateway(std::move(message).value());
  openai_compat::CreateChatCompletionResponse rendered = openai_compat::render_openai_response(neutral, "anthropic");
  rendered.model = "anthropic/claude-sonnet-4";
  fuzz::require_json(openai_compat::create_chat_completion_response_to_text(rendered), "the caller's reply is not JSON");
  return 0;
}
