// The JSON-text entry points of a streamed request: opening the stream, and taking its chunks
// one step at a time as JSON text.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "client/stream_failover.h"
#include "json_client.h"
#include "runtime/async.h"
#include "runtime/async_mutex.h"
#include "runtime/runtime.h"

namespace sorvane {

// An open stream as a ChatStream holds it (by shared reference, one more per step in flight).
// Its steps run one at a time, in the order in which they began to wait: each holds the lock for
// its whole length, waiting for upstream data included. The stream closes its upstream transfer
// when the last reference goes.
class SharedStream {
 public:
  // `loop` is the runtime loop whose pool shard holds the stream's connection: steps that go on on
  // the runtime run there.
  SharedStream(client::OpenStream stream, runtime::Placement loop = {}) : stream_(std::move(stream)), loop_(loop) {}

  SharedStream(const SharedStream&) = delete;
  SharedStream& operator=(const SharedStream&) = delete;

  // One step under the lock: the next chunk as JSON text, none at the end of the stream, or the
  // failure as the error record's JSON text. A step abandoned while it waits releases the lock.
  runtime::Task<Result<std::optional<std::string>, std::string>> next_chunk_json();

  runtime::Placement placement() const { return loop_; }

 private:
  runtime::AsyncMutex mutex_;
  client::OpenStream stream_;
  runtime::Placement loop_;
};

// Reads the request text and opens the stream (`client::open_stream`); the failure is the error
// record's JSON text. Never touches Python objects.
runtime::Task<Result<std::shared_ptr<SharedStream>, std::string>> chat_completions_stream_json(
    std::shared_ptr<const Client> client, std::string request_json);

// One step of `stream`, which the step keeps alive until it ends.
runtime::Task<Result<std::optional<std::string>, std::string>> next_chunk_json(std::shared_ptr<SharedStream> stream);

}  // namespace sorvane
