// An upstream's Anthropic messages whole reply body: read into the neutral reply as the
// protocol's reader does it, rendered as the caller's (OpenAI-shaped) reply and written. The
// caller's reply or error record must be JSON.
#include "caller_text.h"
#include "protocol/anthropic/messages/transport.h"

using namespace sorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::require_caller_reply(protocol::read_anthropic_reply("anthropic", fuzz::as_text(data, size)), "anthropic",
                             "anthropic/claude-sonnet-4");
  return 0;
}
