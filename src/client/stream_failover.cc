#include "client/stream_failover.h"

#include <utility>

#include "client/client.h"
#include "client/deadline.h"
#include "client/failover.h"
#include "gateway/types/error.h"
#include "http/upstream.h"
#include "log/log.h"
#include "protocol/openai_compat/chat_completions/stream_reader.h"

namespace sorvane::client {

using openai_compat::CreateChatCompletionRequest;
using openai_compat::CreateChatCompletionStreamResponse;
using registry::Protocol;

bool moves_on_before_first_item(ClientError::Kind kind) {
  return moves_on(kind) || kind == ClientError::Kind::StreamTruncated || kind == ClientError::Kind::StreamStalled;
}

runtime::Task<Result<std::optional<gateway::GatewayChunk>>> next_stream_chunk(protocol::UpstreamStream& stream) {
  switch (stream.protocol()) {
    case Protocol::OpenAiCompat:
      co_return co_await protocol::next_openai_compat_stream_chunk(stream);
    case Protocol::Anthropic:
      break;
  }
  // No anthropic stream is opened by this build (its requests are refused before they are sent);
  // should one reach here, it fails honestly instead of being read as the other wire.
  stream.finish();
  co_return err(ClientError::not_implemented("streams over the anthropic messages protocol"));
}

OpenStream::OpenStream(protocol::UpstreamStream upstream, FirstItem first, std::string candidate,
                       openai_compat::ToolCallIndexState chunk_state, std::string_view provider)
    : upstream_(std::move(upstream)),
      first_(std::move(first)),
      candidate_(std::move(candidate)),
      chunk_state_(std::move(chunk_state)),
      provider_(provider) {}

runtime::Task<Result<std::optional<CreateChatCompletionStreamResponse>>> OpenStream::next() {
  using Item = std::optional<CreateChatCompletionStreamResponse>;
  if (first_) {
    FirstItem first = std::move(*first_);
    first_.reset();
    if (auto* chunk = std::get_if<CreateChatCompletionStreamResponse>(&first)) co_return Item(std::move(*chunk));
    if (auto* error = std::get_if<ClientError>(&first)) co_return err(std::move(*error));
    co_return Item();
  }
  auto next = co_await next_stream_chunk(upstream_);
  if (!next) co_return err(std::move(next).error());
  if (!next.value()) co_return Item();
  CreateChatCompletionStreamResponse rendered = openai_compat::render_openai_chunk(**next, provider_, chunk_state_);
  rendered.model = candidate_;
  co_return Item(std::move(rendered));
}

namespace {

// The opening phase of one attempt: the rendered request sent, and its 2xx response wrapped as
// an upstream stream; any other status read whole and classified. Every failure is this
// attempt's error.
runtime::Task<Result<protocol::UpstreamStream>> open_candidate(const Client& client,
                                                              const CreateChatCompletionRequest& request,
                                                              const Candidate& candidate,
                                                              std::optional<std::uint64_t> idle_timeout_secs) {
  auto prepared = prepare_attempt(client, request, candidate, /*streamed=*/true);
  if (!prepared) co_return err(std::move(prepared).error());
  const std::string_view provider = prepared->provider;

  auto sent = co_await http::send_upstream(client.http(), std::move(prepared->request), provider);
  if (!sent) co_return err(std::move(sent).error());
  http::Response response = std::move(sent).value();

  // The status decides before any of the body is read.
  if (response.status() < 200 || response.status() > 299) {
    auto reply = co_await http::read_upstream_response(std::move(response), provider);
    if (!reply) co_return err(std::move(reply).error());
    const http::UpstreamResponse& upstream = reply.value();
    std::optional<std::string_view> request_id;
    if (upstream.request_id) request_id = *upstream.request_id;
    if (candidate.protocol == Protocol::Anthropic)
      co_return err(gateway::classify_anthropic_error(provider, upstream.status, upstream.body, upstream.retry_after,
                                                      request_id));
    co_return err(gateway::classify_openai_compat_error(provider, upstream.status, upstream.body, upstream.retry_after,
                                                        request_id));
  }
  co_return protocol::UpstreamStream(std::move(response), candidate.protocol, provider, idle_timeout_secs);
}

}  // namespace

runtime::Task<Result<OpenStream>> stream_with_failover(const Client& client, const CreateChatCompletionRequest& request,
                                                       CandidateChain& chain,
                                                       std::optional<std::uint64_t> idle_timeout_secs) {
  for (;;) {
    if (chain.next >= chain.size()) co_return err(chain.finish());
    const std::size_t i = chain.next++;
    std::string name = chain.names[i];
    const Candidate& candidate = chain.candidates[i];

    auto opened = co_await open_candidate(client, request, candidate, idle_timeout_secs);
    if (!opened) {
      ClientError error = std::move(opened).error();
      if (!moves_on(error.kind())) co_return err(std::move(error));
      SORVANE_LOG_WARN(log::kClient, "failover stream candidate failed, trying next",
                       {{"candidate", name}, {"error", error.message()}});
      chain.record_attempt(std::move(name), std::move(error));
      continue;
    }
    protocol::UpstreamStream upstream = std::move(opened).value();
    const std::string_view provider = upstream.provider();
    openai_compat::ToolCallIndexState chunk_state;

    auto first = co_await next_stream_chunk(upstream);
    if (first) {
      if (first.value()) {
        CreateChatCompletionStreamResponse rendered = openai_compat::render_openai_chunk(**first, provider, chunk_state);
        rendered.model = name;
        SORVANE_LOG_INFO(log::kClient, "failover candidate serving (stream)", {{"candidate", name}});
        co_return OpenStream(std::move(upstream), FirstItem(std::move(rendered)), std::move(name),
                             std::move(chunk_state), provider);
      }
      SORVANE_LOG_INFO(log::kClient, "failover candidate serving (stream)", {{"candidate", name}});
      co_return OpenStream(std::move(upstream), FirstItem(StreamEnd{}), std::move(name), std::move(chunk_state),
                           provider);
    }
    ClientError error = std::move(first).error();
    if (moves_on_before_first_item(error.kind())) {
      SORVANE_LOG_WARN(log::kClient, "failover stream candidate failed before its first chunk, trying next",
                       {{"candidate", name}, {"error", error.message()}});
      chain.record_attempt(std::move(name), std::move(error));
      continue;  // the upstream stream is dropped here, closing its connection
    }
    // Any other first error commits the stream; its first step reports it.
    SORVANE_LOG_INFO(log::kClient, "failover candidate serving (stream)", {{"candidate", name}});
    co_return OpenStream(std::move(upstream), FirstItem(std::move(error)), std::move(name), std::move(chunk_state),
                         provider);
  }
}

runtime::Task<Result<OpenStream>> stream_over_chain(const Client& client, const CreateChatCompletionRequest& request,
                                                    CandidateChain& chain,
                                                    std::optional<std::uint64_t> idle_timeout_secs) {
  if (chain.size() < 2) co_return co_await stream_with_failover(client, request, chain, idle_timeout_secs);
  co_return co_await under_deadline(stream_with_failover(client, request, chain, idle_timeout_secs), chain);
}

runtime::Task<Result<OpenStream>> open_stream(std::shared_ptr<const Client> client, CreateChatCompletionRequest request) {
  request.stream = true;
  auto models = requested_models(request.model, request.models);
  if (!models) co_return err(ClientError::invalid_input(std::move(models).error()));
  auto resolved = resolve_candidates(*client, models.value(), registry::kStreamSurfaces);
  if (!resolved) co_return err(std::move(resolved).error());
  CandidateChain chain = std::move(resolved).value();
  co_return co_await stream_over_chain(*client, request, chain, client->stream_read_timeout_secs());
}

}  // namespace sorvane::client
