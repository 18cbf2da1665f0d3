// An upstream's OpenAI-compatible stream events: each line of the input is one event's data,
// read as a chat.completion.chunk, converted into the neutral chunk, rendered as the caller's
// chunk with one tool-call index record for the whole stream, and written; data that is an
// error object instead is classified as the stream's error. An event that does not read ends the
// stream, as in the protocol's reader. Every caller chunk and error record must be JSON.
#include "fuzz_support.h"
#include "gateway/openai_compat/api/chat_completions/error.h"
#include "gateway/openai_compat/api/chat_completions/stream.h"
#include "gateway/openai_compat/api/chat_completions/stream_convert.h"

using namespace sorvane;
using namespace sorvane::openai_compat;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ToolCallIndexState state;
  for (std::string_view rest = fuzz::as_text(data, size); !rest.empty();) {
    const std::string_view event = fuzz::take_line(rest);
    auto chunk = parse_openai_stream_chunk("openai", event);
    if (!chunk) {
      // An event arrives after the stream's 200: its error object is classified with that status.
      if (is_openai_compat_error_object(event))
        fuzz::require_json(
            serialize_openai_error(classify_openai_compat_error("openai", 200, event, std::nullopt, std::nullopt)),
            "the error record is not JSON");
      break;  // the event's error ends the stream
    }
    gateway::GatewayChunk neutral = openai_chunk_to_gateway(std::move(chunk).value());
    CreateChatCompletionStreamResponse rendered = render_openai_chunk(neutral, "openai", state);
    rendered.model = "openai/gpt-4o";
    fuzz::require_json(create_chat_completion_stream_response_to_text(rendered), "the caller's chunk is not JSON");
  }
  return 0;
}
