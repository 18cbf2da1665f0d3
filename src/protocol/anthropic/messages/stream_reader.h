// Reading an Anthropic messages stream one chunk at a time.
#pragma once

#include <optional>

#include "base/result.h"
#include "error.h"
#include "gateway/anthropic/api/messages/stream_convert.h"
#include "gateway/types/response.h"
#include "protocol/stream_reader.h"
#include "protocol/upstream_stream.h"
#include "runtime/async.h"

namespace sorvane::protocol::anthropic {

// The reader of an anthropic stream and what it keeps between events. Such a stream has no
// terminator event: it ends once a message_stop or error event has been read, and nothing after
// that event is read. Used by one step at a time, like its stream.
class AnthropicStreamReader final : public EventReader {
 public:
  // `include_usage`: the caller asked for a usage chunk at the end of the stream.
  explicit AnthropicStreamReader(bool include_usage) : state_(include_usage) {}

  // The next item: a chunk, the end (none: message_stop or an error event was read, or the
  // stream is finished), or the error that finishes the stream: the stream's own (Connection,
  // Decode for a line that is not UTF-8, StreamTruncated when the body ends before message_stop
  // or an error event, StreamStalled), the Decode error of an event that does not read, or the
  // upstream error that an error event stands for. Events that carry nothing for the caller
  // (ping, content_block_stop, a message_stop with no usage to report) are read past, so one step
  // may read several events.
  runtime::Task<Result<std::optional<gateway::GatewayChunk>>> next(UpstreamStream& stream) override;

 private:
  sorvane::anthropic::AnthropicStreamState state_;
  bool stop_seen_ = false;  // a message_stop or error event has been read
};

}  // namespace sorvane::protocol::anthropic
