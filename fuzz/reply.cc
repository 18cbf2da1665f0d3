// An upstream's OpenAI-compatible whole reply body (status 200): read into the neutral reply as
// the protocol's reader does it (an error object in its place is the provider's error), rendered
// as the caller's reply and written. The caller's reply or error record must be JSON; the reply
// reads the same with its pass-through values held as text as with them held as trees.
#include "caller_text.h"
#include "protocol/openai_compat/chat_completions/transport.h"

using namespace sorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  http::UpstreamResponse upstream;
  upstream.status = 200;
  upstream.body.assign(fuzz::as_text(data, size));
  fuzz::require_caller_reply(protocol::openai_compat::read_openai_compat_reply("openai", upstream), "openai",
                             "openai/gpt-4o");
  fuzz::require_same_held_as_text<openai_compat::CreateChatCompletionResponse>(upstream.body,
                                                                               "the reply reads differently held as text");
  return 0;
}
