// An upstream's Anthropic messages stream events, read as the protocol's stream reader does:
// each line of the input is one event's data, read as an event (and written back, which must be
// JSON); an error event becomes the stream's error, every other event goes through the
// conversion with one state for the whole stream, and each chunk it gives is rendered as the
// caller's chat.completion.chunk and written. Every caller chunk and error record must be JSON.
// The first byte says whether usage was asked for.
#include <variant>

#include "fuzz_support.h"
#include "gateway/anthropic/api/messages/stream.h"
#include "gateway/anthropic/api/messages/stream_convert.h"
#include "gateway/openai_compat/api/chat_completions/stream_convert.h"

using namespace sorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = fuzz::as_text(data, size);
  anthropic::AnthropicStreamState state((fuzz::take_byte(rest) & 1) != 0);
  openai_compat::ToolCallIndexState indexes;
  while (!rest.empty()) {
    const std::string_view line = fuzz::take_line(rest);
    auto event = anthropic::parse_anthropic_stream_event("anthropic", line);
    if (!event) {  // the event's Decode error ends the stream
      (void)event.error().message();
      break;
    }
    std::string written;
    anthropic::write_stream_event_json(written, *event);
    fuzz::require_json(written, "a written event is not JSON");

    // The stream ends at an error event (which becomes the stream's error) or at message_stop;
    // nothing after it is read.
    if (const auto* error = std::get_if<anthropic::ErrorEvent>(&*event)) {
      fuzz::require_json(serialize_openai_error(anthropic::anthropic_error_event_to_error("anthropic", *error)),
                         "the error record is not JSON");
      break;
    }
    const bool stop = std::holds_alternative<anthropic::MessageStopEvent>(*event);
    auto chunk = anthropic::anthropic_event_to_gateway(std::move(event).value(), state);
    if (chunk) {
      openai_compat::CreateChatCompletionStreamResponse rendered =
          openai_compat::render_openai_chunk(*chunk, "anthropic", indexes);
      rendered.model = "anthropic/claude-sonnet-4";
      fuzz::require_json(openai_compat::create_chat_completion_stream_response_to_text(rendered),
                         "the caller's chunk is not JSON");
    }
    if (stop) break;
  }
  return 0;
}
