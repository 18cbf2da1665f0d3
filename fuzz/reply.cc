// An upstream's whole reply body: read as CreateChatCompletionResponse, converted into the
// neutral reply, rendered as the caller's reply and written; the caller's text must be JSON.
#include "fuzz_support.h"
#include "gateway/openai_compat/api/chat_completions/response.h"
#include "gateway/openai_compat/api/chat_completions/response_convert.h"

using namespace sorvane;
using namespace sorvane::openai_compat;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reply = deserialize_create_chat_completion_response(fuzz::as_text(data, size));
  if (!reply) {
    (void)reply.error().to_string();
    return 0;
  }
  gateway::GatewayResponse neutral = openai_response_to_gateway(std::move(reply).value());
  CreateChatCompletionResponse rendered = render_openai_response(neutral, "openai");
  rendered.model = "openai/gpt-4o";
  fuzz::require_json(create_chat_completion_response_to_text(rendered), "the caller's reply is not JSON");
  return 0;
}
