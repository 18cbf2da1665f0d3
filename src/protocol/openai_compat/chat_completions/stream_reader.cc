#include "protocol/openai_compat/chat_completions/stream_reader.h"

#include <string>
#include <utility>

#include "gateway/openai_compat/api/chat_completions/stream.h"
#include "gateway/openai_compat/api/chat_completions/stream_convert.h"

namespace sorvane::protocol {

runtime::Task<Result<std::optional<gateway::GatewayChunk>>> OpenAiCompatStreamReader::next(UpstreamStream& stream) {
  Result<std::optional<std::string>> event = co_await stream.next_event();
  if (!event) co_return err(std::move(event).error());
  if (!event.value()) co_return std::optional<gateway::GatewayChunk>();

  auto chunk = openai_compat::parse_openai_stream_chunk(stream.provider(), **event);
  if (!chunk) {
    stream.finish();
    co_return err(std::move(chunk).error());
  }
  co_return std::optional<gateway::GatewayChunk>(openai_compat::openai_chunk_to_gateway(std::move(chunk).value()));
}

}  // namespace sorvane::protocol
