#include "client/stream_failover.h"

#include <utility>

#include "client/client.h"

namespace sorvane::client {

using openai_compat::CreateChatCompletionRequest;
using openai_compat::CreateChatCompletionStreamResponse;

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

Result<void> StreamReply::admit(CreateChatCompletionRequest& request) {
  request.stream = true;
  return {};
}

runtime::Task<Result<OpenStream>> StreamReply::failover(const Client& client, const CreateChatCompletionRequest& request,
                                                        CandidateChain& chain) {
  return stream_with_failover(client, request, chain, client.stream_read_timeout_secs());
}

runtime::Task<Result<OpenStream>> StreamReply::commit(const Client& client, const Candidate& candidate,
                                                      std::string_view name, Opened opened) const {
  const std::string_view provider = candidate.provider->name;
  protocol::StreamReader reader = protocol::open_stream_reader(candidate, std::move(opened.response), idle_timeout_secs,
                                                               opened.include_usage, client.shared_secrets());
  openai_compat::ToolCallIndexState chunk_state;
  auto committed = [&](FirstItem first) {
    return OpenStream(std::move(reader), std::move(first), std::string(name), std::move(chunk_state), provider,
                      client.shared_secrets());
  };

  auto first = co_await reader.next();
  if (!first) {
    ClientError error = std::move(first).error();
    // Given up: the reader and its upstream stream are dropped, closing the connection.
    if (moves_on(Stage::FirstItem, error.kind())) co_return err(std::move(error));
    // Any other first error commits the stream; its first step reports it.
    co_return committed(FirstItem(std::move(error)));
  }
  if (!first.value()) co_return committed(FirstItem(StreamEnd{}));
  CreateChatCompletionStreamResponse rendered = openai_compat::render_openai_chunk(**first, provider, chunk_state);
  rendered.model = name;
  co_return committed(FirstItem(std::move(rendered)));
}

runtime::Task<Result<OpenStream>> stream_with_failover(const Client& client, const CreateChatCompletionRequest& request,
                                                       CandidateChain& chain,
                                                       std::optional<std::uint64_t> idle_timeout_secs) {
  return drive_failover(client, request, chain, StreamReply{idle_timeout_secs});
}

runtime::Task<Result<OpenStream>> open_stream(std::shared_ptr<const Client> client, CreateChatCompletionRequest request) {
  return run_request<StreamReply>(std::move(client), std::move(request));
}

}  // namespace sorvane::client
