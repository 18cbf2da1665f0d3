// Reading an OpenAI-compatible stream one chunk at a time.
#pragma once

#include <optional>

#include "base/result.h"
#include "gateway/types/response.h"
#include "protocol/upstream_stream.h"
#include "runtime/async.h"

namespace sorvane::protocol {

// The next item of an openai_compat stream: a chunk, the end (none: the terminator "[DONE]" was
// read, or the stream is finished), or the error that finishes the stream: the stream's own
// (Connection, Decode for a line that is not UTF-8, StreamTruncated, StreamStalled) or the
// Decode error of an event that does not read as a chunk. Every event yields one chunk.
runtime::Task<Result<std::optional<gateway::GatewayChunk>>> next_openai_compat_stream_chunk(UpstreamStream& stream);

}  // namespace sorvane::protocol
