/*
 * Pulls events from an upstream stream until one yields a chunk, the stream ends or something
 * fails. Each text is parsed, checked for an error event, then converted with state_, which
 * carries over between calls. stop_seen_ persists too: once it is set, later calls report the end
 * without touching the stream.
 */
#include "protocol/anthropic/messages/stream_reader.h"

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "gateway/anthropic/api/messages/error_classifier.h"
#include "gateway/anthropic/api/messages/stream.h"
#include "gateway/types/error_reply.h"

namespace sorvane::protocol::anthropic {
namespace {

// An error event arrives after the stream's 200: it is classified with that status.
constexpr std::uint16_t kEventStatus = 200;

}  // namespace

runtime::Task<Result<std::optional<gateway::GatewayChunk>>> AnthropicStreamReader::next(UpstreamStream& stream) {
  using Item = std::optional<gateway::GatewayChunk>;
  while (!stop_seen_) {
    Result<std::optional<std::string>> text = co_await stream.next_event();
    if (!text) co_return err(std::move(text).error());
    if (!text.value()) break;  // the stream is finished

    auto event = sorvane::anthropic::parse_anthropic_stream_event(stream.provider(), **text);
    if (!event) {
      // stop_seen_ is still false on this path, so the end has to be recorded in the stream
      // itself.
      stream.finish();
      co_return err(std::move(event).error());
    }
    if (const auto* error = std::get_if<sorvane::anthropic::ErrorEvent>(&event.value())) {
      stop_seen_ = true;
      // Like an error reply's body, only the start of a long one is classified.
      std::string cut;
      if (std::string_view start = stream.error_text(**text, cut); start.size() < (*text)->size())
        co_return err(sorvane::anthropic::classify_anthropic_error(
            stream.provider(), gateway::ErrorReply{kEventStatus, gateway::read_error_body(start), {}, {}}));
      co_return err(sorvane::anthropic::anthropic_error_event_to_error(stream.provider(), *error));
    }
    // Set before the conversion because the stop event may itself yield a chunk: that chunk is
    // returned now, and the next call skips the loop and returns none.
    stop_seen_ = std::holds_alternative<sorvane::anthropic::MessageStopEvent>(event.value());
    if (Item chunk = sorvane::anthropic::anthropic_event_to_gateway(std::move(event).value(), state_)) co_return chunk;
  }
  co_return Item();
}

}  // namespace sorvane::protocol::anthropic
