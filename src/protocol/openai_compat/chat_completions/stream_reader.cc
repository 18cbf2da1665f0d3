#include "protocol/openai_compat/chat_completions/stream_reader.h"

#include <cstdint>
#include <string>
#include <utility>

#include "gateway/openai_compat/api/chat_completions/error_classifier.h"
#include "gateway/types/error_reply.h"
#include "gateway/openai_compat/api/chat_completions/stream.h"
#include "gateway/openai_compat/api/chat_completions/stream_convert.h"

namespace sorvane::protocol::openai_compat {
namespace {

constexpr std::string_view kErrorEvent = "error";
// An error event arrives after the stream's 200: it is classified with that status.
constexpr std::uint16_t kEventStatus = 200;

// The provider's error that an error event stands for.
ClientError classify_event(const UpstreamStream& stream, std::string_view data) {
  std::string cut;
  return sorvane::openai_compat::classify_openai_compat_error(
      stream.provider(), gateway::ErrorReply{kEventStatus, gateway::read_error_body(stream.error_text(data, cut)), {}, {}});
}

}  // namespace

runtime::Task<Result<std::optional<gateway::GatewayChunk>>> OpenAiCompatStreamReader::next(UpstreamStream& stream) {
  Result<std::optional<std::string>> event = co_await stream.next_event();
  if (!event) co_return err(std::move(event).error());
  if (!event.value()) co_return std::optional<gateway::GatewayChunk>();

  const std::string& data = **event;

  // An error event ends the stream with the provider's own error: one named "error" whatever
  // its data says, or one whose data is an error object instead of a chunk. A chunk is read
  // first, so the usual events cost no second look.
  // Like an error reply's body, only the start of a long one is classified.
  if (stream.event_type() == kErrorEvent) {
    stream.finish();
    co_return err(classify_event(stream, data));
  }
  auto chunk = sorvane::openai_compat::parse_openai_stream_chunk(stream.provider(), data);
  if (!chunk) {
    stream.finish();
    if (sorvane::openai_compat::is_openai_compat_error_object(data)) co_return err(classify_event(stream, data));
    co_return err(std::move(chunk).error());
  }
  stream.set_complete(note_choices(chunk.value()));
  co_return std::optional<gateway::GatewayChunk>(
      sorvane::openai_compat::openai_chunk_to_gateway(std::move(chunk).value()));
}

bool OpenAiCompatStreamReader::note_choices(const sorvane::openai_compat::CreateChatCompletionStreamResponse& chunk) {
  for (const sorvane::openai_compat::StreamChoice& choice : chunk.choices) {
    // An empty text is no finish reason: some providers send one on every chunk before the last.
    const bool finishes = choice.finish_reason && !choice.finish_reason->empty();
    bool inserted;
    std::uint32_t& finished = finished_.insert(choice.index, finishes ? 1 : 0, inserted);
    if (inserted) {
      if (!finishes) ++unfinished_;
    } else if (finishes && finished == 0) {
      finished = 1;
      --unfinished_;
    }
  }
  return finished_.size() > 0 && unfinished_ == 0;
}

}  // namespace sorvane::protocol::openai_compat
