#include "json_stream.h"

#include <utility>

#include "client/client.h"
#include "error.h"
#include "gateway/openai_compat/api/chat_completions/stream.h"

namespace sorvane {

std::optional<StepItem> StepClaim::collect() {
  MutexLock lock(mutex_);
  if (gone_) return std::nullopt;
  gone_ = true;
  stream_.reset();
  std::optional<StepItem> item = std::move(item_);
  item_.reset();
  return item;
}

void StepClaim::give_back() {
  std::shared_ptr<SharedStream> stream;
  {
    MutexLock lock(mutex_);
    if (gone_) return;
    gone_ = true;
    if (!item_) return;  // the step puts its item back itself when it takes one
    stream = std::move(stream_);
    stream->put_back(seq_, std::move(*item_));
    item_.reset();
  }
}

void StepClaim::fill(std::shared_ptr<SharedStream> stream, std::uint64_t seq, StepItem item) {
  MutexLock lock(mutex_);
  if (gone_) {
    stream->put_back(seq, std::move(item));  // the caller went away while the step ran
    return;
  }
  stream_ = std::move(stream);
  seq_ = seq;
  item_.emplace(std::move(item));
}

void SharedStream::put_back(std::uint64_t seq, StepItem item) {
  MutexLock lock(returned_mutex_);
  returned_.emplace(seq, std::move(item));
}

runtime::Task<StepItem> SharedStream::take(std::uint64_t* seq) {
  using Text = std::optional<std::string>;
  {
    MutexLock lock(returned_mutex_);
    if (!returned_.empty()) {
      auto first = returned_.begin();
      *seq = first->first;
      StepItem item = std::move(first->second);
      returned_.erase(first);
      co_return item;
    }
  }
  *seq = next_seq_++;
  auto item = co_await stream_.next();
  if (!item) co_return err(serialize_openai_error(item.error()));
  if (!item.value()) co_return Text();
  co_return Text(openai_compat::create_chat_completion_stream_response_to_text(**item));
}

runtime::Task<StepItem> SharedStream::next_chunk_json(std::shared_ptr<StepClaim> claim) {
  runtime::AsyncMutex::Guard guard = co_await runtime::lock(mutex_);
  std::uint64_t seq = 0;
  StepItem item = co_await take(&seq);
  if (!claim) co_return std::move(item);
  // Still under the lock: a claim given back meanwhile returns the item before the next step looks.
  claim->fill(shared_from_this(), seq, std::move(item));
  co_return std::optional<std::string>();
}

runtime::Task<Result<std::shared_ptr<SharedStream>, std::string>> chat_completions_stream_json(
    std::shared_ptr<const Client> client, std::string request_json) {
  auto request = parse_chat_request(request_json);
  if (!request) co_return err(serialize_openai_error(request.error()));
  std::string().swap(request_json);  // the request holds its own copy of everything it needs
  auto opened = co_await client::open_stream(std::move(client), request.value());
  if (!opened) co_return err(serialize_openai_error(opened.error()));
  // The stream's connection belongs to the pool shard of this thread's loop.
  co_return std::make_shared<SharedStream>(std::move(*opened.value()), runtime::here());
}

runtime::Task<StepItem> next_chunk_json(std::shared_ptr<SharedStream> stream, std::shared_ptr<StepClaim> claim) {
  co_return co_await stream->next_chunk_json(std::move(claim));
}

}  // namespace sorvane
