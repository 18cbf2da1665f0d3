// An upstream's stream events: each line of the input is one event's data, read as a
// chat.completion.chunk, converted into the neutral chunk, rendered as the caller's chunk with
// one tool-call index record for the whole stream, and written; every caller chunk must be JSON.
#include "fuzz_support.h"
#include "gateway/openai_compat/api/chat_completions/stream.h"
#include "gateway/openai_compat/api/chat_completions/stream_convert.h"

using namespace sorvane;
using namespace sorvane::openai_compat;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = fuzz::as_text(data, size);
  ToolCallIndexState state;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    const std::string_view event = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);

    auto chunk = parse_openai_stream_chunk("openai", event);
    if (!chunk) {
      (void)chunk.error().message();
      continue;
    }
    gateway::GatewayChunk neutral = openai_chunk_to_gateway(std::move(chunk).value());
    CreateChatCompletionStreamResponse rendered = render_openai_chunk(neutral, "openai", state);
    rendered.model = "openai/gpt-4o";
    fuzz::require_json(create_chat_completion_stream_response_to_text(rendered), "the caller's chunk is not JSON");
  }
  return 0;
}
