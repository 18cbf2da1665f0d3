// An upstream's Anthropic messages whole reply body: read into the neutral reply as the
// protocol's reader does it, rendered as the caller's (OpenAI-shaped) reply and written. The
// caller's reply or error record must be JSON; the message reads the same with its pass-through
// values held as text as with them held as trees.
#include "caller_text.h"
#include "gateway/anthropic/api/messages/response.h"
#include "protocol/anthropic/messages/transport.h"

using namespace sorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  http::UpstreamResponse upstream;
  upstream.status = 200;
  upstream.body.assign(fuzz::as_text(data, size));
  fuzz::require_caller_reply(protocol::anthropic::read_anthropic_reply("anthropic", upstream), "anthropic",
                             "anthropic/claude-sonnet-4");
  fuzz::require_same_held_as_text<anthropic::Message>(fuzz::as_text(data, size),
                                                      "the message reads differently held as text");
  return 0;
}
