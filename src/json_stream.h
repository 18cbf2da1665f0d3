// The JSON-text entry points of a streamed request: opening the stream, and taking its chunks
// one step at a time as JSON text.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "base/result.h"
#include "client/stream_failover.h"
#include "json_client.h"
#include "runtime/async.h"
#include "runtime/async_mutex.h"
#include "runtime/runtime.h"

namespace sorvane {

class SharedStream;

// What one step hands out: the next chunk as JSON text, none at the end of the stream, or the
// failure as the error record's JSON text.
using StepItem = Result<std::optional<std::string>, std::string>;

// The hold of one step's caller on the item the step takes. A caller that goes away before it has
// the item (its future cancelled, its wait interrupted) gives the item back, and the stream hands
// it to its next step ahead of anything read later: no item is lost, and one step at a time still
// sees them in order. Any thread may use a claim; its state is guarded by its own mutex (taken
// before the stream's).
class StepClaim {
 public:
  StepClaim() = default;
  StepClaim(const StepClaim&) = delete;
  StepClaim& operator=(const StepClaim&) = delete;

  // The caller takes the item; none when it was given back, or when the step ended without one
  // (abandoned before it took anything).
  std::optional<StepItem> collect();

  // The caller is gone: an item already taken goes back to its stream now, one still to come goes
  // back when the step takes it. Later calls, and calls after `collect`, do nothing.
  void give_back();

 private:
  friend class SharedStream;
  // The step took `item` (numbered `seq` on its stream), under the stream's lock.
  void fill(std::shared_ptr<SharedStream> stream, std::uint64_t seq, StepItem item);

  Mutex mutex_;
  bool gone_ GUARDED_BY(mutex_) = false;  // given back, or collected
  std::shared_ptr<SharedStream> stream_ GUARDED_BY(mutex_);  // while an item is held
  std::uint64_t seq_ GUARDED_BY(mutex_) = 0;
  std::optional<StepItem> item_ GUARDED_BY(mutex_);
};

// An open stream as a ChatStream holds it (by shared reference, one more per step in flight).
// Its steps run one at a time, in the order in which they began to wait: each holds the lock for
// its whole length, waiting for upstream data included. The stream closes its upstream transfer
// when the last reference goes.
class SharedStream : public std::enable_shared_from_this<SharedStream> {
 public:
  // `loop` is the runtime loop whose pool shard holds the stream's connection: steps that go on on
  // the runtime run there.
  SharedStream(client::OpenStream stream, runtime::Placement loop = {}) : stream_(std::move(stream)), loop_(loop) {}

  SharedStream(const SharedStream&) = delete;
  SharedStream& operator=(const SharedStream&) = delete;

  // One step under the lock: the next chunk as JSON text, none at the end of the stream, or the
  // failure as the error record's JSON text. An item given back by an earlier step's caller comes
  // first. A step abandoned while it waits releases the lock and takes nothing. With a `claim`,
  // the item is left in it for the caller, still under the lock, and the step itself returns none.
  runtime::Task<StepItem> next_chunk_json(std::shared_ptr<StepClaim> claim);

  runtime::Placement placement() const { return loop_; }

 private:
  friend class StepClaim;
  // Under the lock: the item given back earliest, else the next one read from upstream.
  runtime::Task<StepItem> take(std::uint64_t* seq);
  void put_back(std::uint64_t seq, StepItem item);

  runtime::AsyncMutex mutex_;
  client::OpenStream stream_;
  runtime::Placement loop_;
  std::uint64_t next_seq_ = 0;  // under `mutex_` (an AsyncMutex, held across waits: no lock check)

  Mutex returned_mutex_;
  // Given back, by the order in which they were read.
  std::map<std::uint64_t, StepItem> returned_ GUARDED_BY(returned_mutex_);
};

// Reads the request text and opens the stream (`client::open_stream`); the failure is the error
// record's JSON text. Never touches Python objects.
runtime::Task<Result<std::shared_ptr<SharedStream>, std::string>> chat_completions_stream_json(
    std::shared_ptr<const Client> client, std::string request_json);

// One step of `stream`, which the step keeps alive until it ends: the next chunk as JSON text,
// none at the end of the stream, or the error record's JSON text. With a `claim` the item is left
// in the claim for the caller to collect (a caller who goes away gives it back), and the step's
// own result is none.
runtime::Task<StepItem> next_chunk_json(std::shared_ptr<SharedStream> stream,
                                        std::shared_ptr<StepClaim> claim = nullptr);

}  // namespace sorvane
