/*
 * Opens a streamed chat completion with failover, then hands its chunks to the caller.
 * `open_stream` leaves the request to `run_request`, whose callback starts the failover driver
 * with a `StreamReply`. `commit` reads one item from an opened response and either gives the
 * candidate up or builds an `OpenStream` from the reader and that item. After that the caller
 * pulls with `next`, which gives out the held item before it reads from upstream again.
 */
#include "client/stream_failover.h"

#include <utility>

#include "client/client.h"

namespace sorvane::client {

using openai_compat::CreateChatCompletionRequest;
using openai_compat::CreateChatCompletionStreamResponse;

// `provider` is kept as a view, so the name it points to must outlive the stream. The body may
// call `render` because `candidate_`, `provider_` and `chunk_state_` are already initialised by
// then.
OpenStream::OpenStream(protocol::StreamReader reader, Result<std::optional<gateway::GatewayChunk>> first,
                       std::string candidate, std::string_view provider,
                       std::shared_ptr<const secrets::SecretSet> secrets)
    : reader_(std::move(reader)), candidate_(std::move(candidate)), provider_(provider), secrets_(std::move(secrets)) {
  if (!first) {
    // Held unmasked; `next` masks it on the way out.
    first_.emplace(std::move(first).error());
  } else if (!first.value()) {
    first_.emplace(StreamEnd{});
  } else {
    first_.emplace(render(**first));
  }
}

CreateChatCompletionStreamResponse OpenStream::render(const gateway::GatewayChunk& chunk) {
  // The index state carries over from chunk to chunk, so chunks must pass through here once each
  // and in stream order.
  CreateChatCompletionStreamResponse rendered = openai_compat::render_openai_chunk(chunk, provider_, chunk_state_);
  // Replaces whatever model name the renderer wrote with the key the caller asked for.
  rendered.model = candidate_;
  return rendered;
}

runtime::Task<Result<std::optional<CreateChatCompletionStreamResponse>>> OpenStream::next() {
  using Item = std::optional<CreateChatCompletionStreamResponse>;
  auto masked = [this](ClientError error) {
    secrets_->mask(error);
    return err(std::move(error));
  };
  if (first_) {
    FirstItem first = std::move(*first_);
    // Moving out of an optional leaves it engaged, so without the reset the next step would hand
    // out the emptied item again.
    first_.reset();
    if (auto* chunk = std::get_if<CreateChatCompletionStreamResponse>(&first)) co_return Item(std::move(*chunk));
    if (auto* error = std::get_if<ClientError>(&first)) co_return masked(std::move(*error));
    co_return Item();
  }
  auto next = co_await reader_.next();
  if (!next) co_return masked(std::move(next).error());
  if (!next.value()) co_return Item();
  co_return Item(render(**next));
}

Result<void> StreamReply::admit(CreateChatCompletionRequest& request) {
  request.stream = true;
  return {};
}

// `client`, `candidate` and `name` are used after the read below suspends, so they must stay alive
// until the task ends.
runtime::Task<Verdict<StreamReply::Committed>> StreamReply::commit(const Client& client, const Candidate& candidate,
                                                                  std::string_view name, Opened opened) const {
  protocol::StreamReader reader = protocol::open_stream_reader(candidate, std::move(opened.response), idle_timeout_secs,
                                                               opened.include_usage, client.shared_secrets());
  auto first = co_await reader.next();
  // Given up: the reader and its upstream stream are dropped, closing the connection.
  if (!first && moves_on(Stage::FirstItem, first.error().kind()))
    co_return Verdict<Committed>::give_up(Stage::FirstItem, std::move(first).error());
  // Any other first item commits the stream, an error included: its first step reports it.
  co_return Committed(new OpenStream(std::move(reader), std::move(first), std::string(name), candidate.provider->name,
                                     client.shared_secrets()));
}

runtime::Task<Result<StreamReply::Committed>> stream_with_failover(const Client& client,
                                                                   CreateChatCompletionRequest& request,
                                                                   CandidateChain& chain,
                                                                   std::optional<std::uint64_t> idle_timeout_secs) {
  return drive_failover(client, request, chain, StreamReply{idle_timeout_secs});
}

runtime::Task<Result<StreamReply::Committed>> open_stream(std::shared_ptr<const Client> client,
                                                          CreateChatCompletionRequest& request) {
  return run_request<StreamReply>(std::move(client), request,
                                  [](const Client& c, CreateChatCompletionRequest& r, CandidateChain& chain) {
                                    // The timeout is read through `c`, since the outer `client`
                                    // has been moved into `run_request`.
                                    return stream_with_failover(c, r, chain, c.stream_read_timeout_secs());
                                  });
}

}  // namespace sorvane::client
