// An upstream's Anthropic messages stream events, read as the protocol's stream reader does:
// each line of the input is one event's data, read as an event (and written back, which must be
// JSON); an error event becomes the stream's error, every other event goes through the
// conversion with one state for the whole stream, and each chunk it gives is rendered as the
// caller's chat.completion.chunk and written. Every caller chunk and error record must be JSON.
// Every event reads the same with its pass-through values held as text as held as trees. The
// first byte says whether usage was asked for.
#include <variant>

#include "caller_text.h"
#include "gateway/anthropic/api/messages/stream.h"
#include "gateway/anthropic/api/messages/stream_convert.h"

using namespace sorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = fuzz::as_text(data, size);
  anthropic::AnthropicStreamState state((fuzz::take_byte(rest) & 1) != 0);
  openai_compat::ToolCallIndexState indexes;
  while (!rest.empty()) {
    const std::string_view line = fuzz::take_line(rest);
    fuzz::require_same_held_as_text<anthropic::MessageStreamEvent>(line, "the event reads differently held as text");
    auto event = anthropic::parse_anthropic_stream_event("anthropic", line);
    if (!event) {  // the event's Decode error ends the stream
      fuzz::require_error_record(event.error());
      break;
    }
    std::string written;
    anthropic::write_stream_event_json(written, *event);
    fuzz::require_json(written, "a written event is not JSON");

    // The stream ends at an error event (which becomes the stream's error) or at message_stop;
    // nothing after it is read.
    if (const auto* error = std::get_if<anthropic::ErrorEvent>(&*event)) {
      fuzz::require_error_record(anthropic::anthropic_error_event_to_error("anthropic", *error));
      break;
    }
    const bool stop = std::holds_alternative<anthropic::MessageStopEvent>(*event);
    if (auto chunk = anthropic::anthropic_event_to_gateway(std::move(event).value(), state))
      fuzz::require_caller_chunk(*chunk, "anthropic", "anthropic/claude-sonnet-4", indexes);
    if (stop) break;
  }
  return 0;
}
