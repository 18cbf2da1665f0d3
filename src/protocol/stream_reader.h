// The reader of one open upstream stream, whatever its protocol: the protocol-neutral stream and,
// behind one interface, the protocol's reading of its events into neutral chunks (with the state
// that reading keeps between events, its end of stream among it). Each protocol's row at the seam
// (protocol/row.h) opens one; nothing that steps a stream sees which protocol it speaks.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "base/result.h"
#include "error.h"
#include "gateway/types/response.h"
#include "protocol/upstream_stream.h"
#include "runtime/async.h"

namespace sorvane::protocol {

// One protocol's reading of a stream's events: implemented under protocol/<protocol>/.
class EventReader {
 public:
  virtual ~EventReader() = default;

  // The next item read from `stream`: a neutral chunk, the end (none), or the error that
  // finishes the stream. After the end or an error every later call returns the end.
  virtual runtime::Task<Result<std::optional<gateway::GatewayChunk>>> next(UpstreamStream& stream) = 0;
};

// An open stream and its protocol's event reader. Used by one step at a time.
class StreamReader {
 public:
  // `events` is never null.
  StreamReader(UpstreamStream stream, std::unique_ptr<EventReader> events)
      : stream_(std::move(stream)), events_(std::move(events)) {}

  StreamReader(StreamReader&&) noexcept = default;
  StreamReader& operator=(StreamReader&&) noexcept = default;

  // The next item: a neutral chunk, the end (none), or the error that finishes the stream.
  // After the end or an error every later call returns the end. The reader must outlive the step.
  runtime::Task<Result<std::optional<gateway::GatewayChunk>>> next() { return events_->next(stream_); }

 private:
  UpstreamStream stream_;
  std::unique_ptr<EventReader> events_;
};

}  // namespace sorvane::protocol
