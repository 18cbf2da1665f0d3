// An upstream's Anthropic messages whole reply body: read into the neutral reply as the
// protocol's reader does it, rendered as the caller's (OpenAI-shaped) reply and written. The
// caller's reply or error record must be JSON.
#include "error.h"
#include "fuzz_support.h"
#include "gateway/openai_compat/api/chat_completions/response_convert.h"
#include "protocol/anthropic/messages/transport.h"

using namespace sorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto neutral = protocol::read_anthropic_reply("anthropic", fuzz::as_text(data, size));
  if (!neutral) {
    fuzz::require_json(serialize_openai_error(neutral.error()), "the error record is not JSON");
    return 0;
  }
  openai_compat::CreateChatCompletionResponse rendered = openai_compat::render_openai_response(*neutral, "anthropic");
  rendered.model = "anthropic/claude-sonnet-4";
  fuzz::require_json(openai_compat::create_chat_completion_response_to_text(rendered), "the caller's reply is not JSON");
  return 0;
}
