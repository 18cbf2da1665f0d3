// An upstream's OpenAI-compatible whole reply body (status 200): read into the neutral reply as
// the protocol's reader does it (an error object in its place is the provider's error), rendered
// as the caller's reply and written. The caller's reply or error record must be JSON.
#include "error.h"
#include "fuzz_support.h"
#include "gateway/openai_compat/api/chat_completions/response_convert.h"
#include "protocol/openai_compat/chat_completions/transport.h"

using namespace sorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  http::UpstreamResponse upstream;
  upstream.status = 200;
  upstream.body.assign(fuzz::as_text(data, size));
  auto neutral = protocol::read_openai_compat_reply("openai", upstream);
  if (!neutral) {
    fuzz::require_json(serialize_openai_error(neutral.error()), "the error record is not JSON");
    return 0;
  }
  openai_compat::CreateChatCompletionResponse rendered = openai_compat::render_openai_response(*neutral, "openai");
  rendered.model = "openai/gpt-4o";
  fuzz::require_json(openai_compat::create_chat_completion_response_to_text(rendered), "the caller's reply is not JSON");
  return 0;
}
