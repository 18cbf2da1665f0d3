// Reading an OpenAI-compatible stream one chunk at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "error.h"
#include "gateway/openai_compat/api/chat_completions/stream.h"
#include "gateway/types/index_map.h"
#include "gateway/types/response.h"
#include "protocol/stream_reader.h"
#include "protocol/upstream_stream.h"
#include "runtime/async.h"

namespace sorvane::protocol::openai_compat {

// The reader of an openai_compat stream. The stream's end is its terminator event, which the
// stream's decoder recognises; some providers end the body after the last chunk without it,
// so the reader also keeps which choices have finished: a body that ends once every choice seen
// in the stream has had a finish reason is a complete stream, one that ends before is truncated.
class OpenAiCompatStreamReader final : public EventReader {
 public:
  // The terminator event the stream is opened with.
  static constexpr std::string_view kTerminator = "[DONE]";

  // The next item: a chunk, the end (none: the terminator was read, or the stream is finished),
  // or the error that finishes the stream: the stream's own (Connection, Decode for a line that
  // is not UTF-8, StreamTruncated, StreamStalled); the provider's error of an error event (an
  // event named "error", or one whose data is an error object without "choices"), classified
  // like an error reply; or the Decode error of any other event that does not read as a chunk.
  // Every other event yields one chunk. `stream` must have been opened with kTerminator.
  runtime::Task<Result<std::optional<gateway::GatewayChunk>>> next(UpstreamStream& stream) override;

 private:
  // Notes the choices of a chunk read from the stream; true once at least one choice has been
  // seen and every one seen has had a finish reason (a later chunk of a finished choice leaves
  // it finished).
  bool note_choices(const sorvane::openai_compat::CreateChatCompletionStreamResponse& chunk);

  gateway::IndexMap<std::uint32_t> finished_;  // choice index -> 1 once it has had a finish reason
  std::size_t unfinished_ = 0;                 // choices seen without a finish reason yet
};

}  // namespace sorvane::protocol::openai_compat
