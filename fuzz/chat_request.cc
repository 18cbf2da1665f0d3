// The caller's chat request text, read as the entry point reads it; what reads is written (it
// must read back, and write the same text again once written), lifted into the neutral request,
// and rendered and written as the upstream body of each protocol. Every upstream body and every
// error record (of the reader or a renderer's refusal) must be JSON.
#include "caller_text.h"
#include "gateway/anthropic/api/messages/renderer.h"
#include "gateway/openai_compat/api/chat_completions/request.h"
#include "gateway/openai_compat/api/chat_completions/request_lift.h"
#include "gateway/openai_compat/renderer.h"
#include "json_client.h"

using namespace sorvane;
using namespace sorvane::openai_compat;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto request = parse_chat_request(fuzz::as_text(data, size));
  if (!request) {
    fuzz::require_error_record(request.error());
    return 0;
  }
  // The written text must read back, and from there on reading and writing must not change it.
  // (Only from there: the first text may repeat a key, which can make a content part read as
  // another form than its written text, where the repeat is gone, reads as.)
  const std::string written = serialize_create_chat_completion_request(*request);
  auto again = deserialize_create_chat_completion_request(written);
  if (!again) fuzz::fail("a written request does not read back", written + "\n" + again.error().to_string());
  const std::string rewritten = serialize_create_chat_completion_request(*again);
  auto third = deserialize_create_chat_completion_request(rewritten);
  if (!third) fuzz::fail("a written request does not read back", rewritten + "\n" + third.error().to_string());
  fuzz::check(serialize_create_chat_completion_request(*third) == rewritten, "a written request changes when read back",
              rewritten);

  gateway::GatewayRequest neutral = openai_request_to_gateway(request->clone(), "upstream-model");
  if (auto rendered = render_openai_request(neutral, "openai"))
    fuzz::require_json(serialize_create_chat_completion_request(*rendered), "the upstream request is not JSON");
  else
    fuzz::require_error_record(rendered.error());
  if (auto rendered = anthropic::render_anthropic_request(neutral, "anthropic", 4096))
    fuzz::require_json(anthropic::serialize_messages_request(*rendered), "the Anthropic request is not JSON");
  else
    fuzz::require_error_record(rendered.error());
  return 0;
}
