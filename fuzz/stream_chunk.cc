// An upstream's OpenAI-compatible stream events: each line of the input is one event's data,
// read as a chat.completion.chunk, converted into the neutral chunk, rendered as the caller's
// chunk with one tool-call index record for the whole stream, and written; data that is an
// error object instead is classified as the stream's error. An event that does not read ends the
// stream, as in the protocol's reader. Every caller chunk and error record must be JSON, and every
// chunk reads the same with its pass-through values held as text as held as trees.
#include "caller_text.h"
#include "gateway/openai_compat/api/chat_completions/error_classifier.h"
#include "gateway/openai_compat/api/chat_completions/stream.h"
#include "gateway/openai_compat/api/chat_completions/stream_convert.h"

using namespace sorvane;
using namespace sorvane::openai_compat;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ToolCallIndexState state;
  for (std::string_view rest = fuzz::as_text(data, size); !rest.empty();) {
    const std::string_view event = fuzz::take_line(rest);
    fuzz::require_same_held_as_text<CreateChatCompletionStreamResponse>(event, "the chunk reads differently held as text");
    auto chunk = parse_openai_stream_chunk("openai", event);
    if (!chunk) {
      // The event's error ends the stream: an error object is the provider's error, classified
      // with the stream's status (200); anything else is the chunk's Decode error.
      fuzz::require_error_record(
          is_openai_compat_error_object(event)
              ? classify_openai_compat_error(
                    "openai", gateway::ErrorReply{200, gateway::read_error_body(event), std::nullopt, std::nullopt})
              : chunk.error());
      break;
    }
    fuzz::require_caller_chunk(openai_chunk_to_gateway(std::move(chunk).value()), "openai", "openai/gpt-4o", state);
  }
  return 0;
}
