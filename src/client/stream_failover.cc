#include "client/stream_failover.h"

#include <utility>

#include "client/client.h"
#include "client/deadline.h"
#include "client/failover.h"
#include "log/log.h"
#include "protocol/upstream.h"

namespace sorvane::client {

using openai_compat::CreateChatCompletionRequest;
using openai_compat::CreateChatCompletionStreamResponse;

bool moves_on_before_first_item(ClientError::Kind kind) {
  return moves_on(kind) || kind == ClientError::Kind::StreamTruncated || kind == ClientError::Kind::StreamStalled;
}

OpenStream::OpenStream(protocol::StreamReader reader, FirstItem first, std::string candidate,
                       openai_compat::ToolCallIndexState chunk_state, std::string_view provider,
                       std::shared_ptr<const secrets::SecretSet> secrets)
    : reader_(std::move(reader)),
      first_(std::move(first)),
      candidate_(std::move(candidate)),
      chunk_state_(std::move(chunk_state)),
      provider_(provider),
      secrets_(std::move(secrets)) {}

runtime::Task<Result<std::optional<CreateChatCompletionStreamResponse>>> OpenStream::next() {
  using Item = std::optional<CreateChatCompletionStreamResponse>;
  auto masked = [this](ClientError error) {
    secrets_->mask(error);
    return err(std::move(error));
  };
  if (first_) {
    FirstItem first = std::move(*first_);
    first_.reset();
    if (auto* chunk = std::get_if<CreateChatCompletionStreamResponse>(&first)) co_return Item(std::move(*chunk));
    if (auto* error = std::get_if<ClientError>(&first)) co_return masked(std::move(*error));
    co_return Item();
  }
  auto next = co_await reader_.next();
  if (!next) co_return masked(std::move(next).error());
  if (!next.value()) co_return Item();
  CreateChatCompletionStreamResponse rendered = openai_compat::render_openai_chunk(**next, provider_, chunk_state_);
  rendered.model = candidate_;
  co_return Item(std::move(rendered));
}

namespace {

// The opening phase of one attempt: the rendered request sent, and its 2xx response wrapped in
// the reader of the candidate's protocol; any other status read whole and classified. Every
// failure is this attempt's error.
runtime::Task<Result<protocol::StreamReader>> open_candidate(const Client& client,
                                                            const CreateChatCompletionRequest& request,
                                                            const Candidate& candidate,
                                                            std::optional<std::uint64_t> idle_timeout_secs) {
  auto prepared = co_await prepare_attempt(client, request, candidate, /*streamed=*/true);
  if (!prepared) co_return err(std::move(prepared).error());
  const std::string_view provider = candidate.provider->name;

  auto sent = co_await protocol::send_upstream(client.http(), std::move(prepared->http), provider);
  if (!sent) co_return err(std::move(sent).error());
  http::Response response = std::move(sent).value();

  // The status decides before any of the body is read.
  if (!protocol::is_success(response.status())) {
    auto reply = co_await protocol::read_upstream_response(std::move(response), provider, client.secrets());
    if (!reply) co_return err(std::move(reply).error());
    co_return err(protocol::classify_error_reply(candidate, reply.value()));
  }
  co_return protocol::open_stream_reader(candidate, std::move(response), idle_timeout_secs, prepared->include_usage,
                                         client.shared_secrets());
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
                       {{"candidate", name}, {"error", client.secrets().masked_message(error)}});
      chain.record_attempt(std::move(name), std::move(error));
      continue;
    }
    protocol::StreamReader reader = std::move(opened).value();
    const std::string_view provider = candidate.provider->name;
    openai_compat::ToolCallIndexState chunk_state;

    auto first = co_await reader.next();
    if (first) {
      if (first.value()) {
        CreateChatCompletionStreamResponse rendered = openai_compat::render_openai_chunk(**first, provider, chunk_state);
        rendered.model = name;
        SORVANE_LOG_INFO(log::kClient, "failover candidate serving (stream)", {{"candidate", name}});
        co_return OpenStream(std::move(reader), FirstItem(std::move(rendered)), std::move(name),
                             std::move(chunk_state), provider, client.shared_secrets());
      }
      SORVANE_LOG_INFO(log::kClient, "failover candidate serving (stream)", {{"candidate", name}});
      co_return OpenStream(std::move(reader), FirstItem(StreamEnd{}), std::move(name), std::move(chunk_state),
                           provider, client.shared_secrets());
    }
    ClientError error = std::move(first).error();
    if (moves_on_before_first_item(error.kind())) {
      SORVANE_LOG_WARN(log::kClient, "failover stream candidate failed before its first chunk, trying next",
                       {{"candidate", name}, {"error", client.secrets().masked_message(error)}});
      chain.record_attempt(std::move(name), std::move(error));
      continue;  // the reader and its upstream stream are dropped here, closing the connection
    }
    // Any other first error commits the stream; its first step reports it.
    SORVANE_LOG_INFO(log::kClient, "failover candidate serving (stream)", {{"candidate", name}});
    co_return OpenStream(std::move(reader), FirstItem(std::move(error)), std::move(name), std::move(chunk_state),
                         provider, client.shared_secrets());
  }
}

runtime::Task<Result<OpenStream>> stream_over_chain(const Client& client, const CreateChatCompletionRequest& request,
                                                    CandidateChain& chain,
                                                    std::optional<std::uint64_t> idle_timeout_secs) {
  if (chain.size() < 2) co_return co_await stream_with_failover(client, request, chain, idle_timeout_secs);
  co_return co_await under_deadline(stream_with_failover(client, request, chain, idle_timeout_secs), chain);
}

namespace {

runtime::Task<Result<OpenStream>> select_and_open(const Client& client, CreateChatCompletionRequest request) {
  request.stream = true;
  auto models = requested_models(request.model, request.models);
  if (!models) co_return err(ClientError::invalid_input(std::move(models).error()));
  auto resolved = resolve_candidates(client, models.value(), registry::kStreamSurfaces);
  if (!resolved) co_return err(std::move(resolved).error());
  CandidateChain chain = std::move(resolved).value();
  co_return co_await stream_over_chain(client, request, chain, client.stream_read_timeout_secs());
}

}  // namespace

runtime::Task<Result<OpenStream>> open_stream(std::shared_ptr<const Client> client, CreateChatCompletionRequest request) {
  auto opened = co_await select_and_open(*client, std::move(request));
  if (!opened) client->secrets().mask(opened.error());
  co_return opened;
}

}  // namespace sorvane::client
