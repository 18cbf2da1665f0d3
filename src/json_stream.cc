#include "json_stream.h"

#include <utility>

#include "client/client.h"
#include "error.h"
#include "gateway/openai_compat/api/chat_completions/stream.h"

namespace sorvane {

runtime::Task<Result<std::optional<std::string>, std::string>> SharedStream::next_chunk_json() {
  using Text = std::optional<std::string>;
  runtime::AsyncMutex::Guard guard = co_await runtime::lock(mutex_);
  auto item = co_await stream_.next();
  if (!item) co_return err(serialize_openai_error(item.error()));
  if (!item.value()) co_return Text();
  co_return Text(openai_compat::create_chat_completion_stream_response_to_text(**item));
}

runtime::Task<Result<std::shared_ptr<SharedStream>, std::string>> chat_completions_stream_json(
    std::shared_ptr<const Client> client, std::string request_json) {
  auto request = parse_chat_request(request_json);
  if (!request) co_return err(serialize_openai_error(request.error()));
  auto opened = co_await client::open_stream(std::move(client), std::move(request).value());
  if (!opened) co_return err(serialize_openai_error(opened.error()));
  // The stream's connection belongs to the pool shard of this thread's loop.
  co_return std::make_shared<SharedStream>(std::move(opened).value(), runtime::here());
}

runtime::Task<Result<std::optional<std::string>, std::string>> next_chunk_json(std::shared_ptr<SharedStream> stream) {
  co_return co_await stream->next_chunk_json();
}

}  // namespace sorvane
