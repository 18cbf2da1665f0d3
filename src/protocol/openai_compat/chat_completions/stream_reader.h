// Reading an OpenAI-compatible stream one chunk at a time.
#pragma once

#include <optional>
#include <string_view>

#include "base/result.h"
#include "error.h"
#include "gateway/types/response.h"
#include "protocol/stream_reader.h"
#include "protocol/upstream_stream.h"
#include "runtime/async.h"

namespace sorvane::protocol {

// The reader of an openai_compat stream. The stream's end is its terminator event, which the
// stream's decoder recognises, so the reader keeps no state of its own.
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
};

}  // namespace sorvane::protocol
