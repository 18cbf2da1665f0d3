#include "client/failover.h"

#include "client/client.h"
#include "client/deadline.h"
#include "gateway/openai_compat/api/chat_completions/request_lift.h"
#include "gateway/openai_compat/api/chat_completions/response_convert.h"
#include "log/log.h"
#include "protocol/upstream.h"
#include "protocol/wire.h"

namespace sorvane::client {

using openai_compat::CreateChatCompletionRequest;
using openai_compat::CreateChatCompletionResponse;

bool moves_on(ClientError::Kind kind) {
  using K = ClientError::Kind;
  switch (kind) {
    case K::Connection:
    case K::RateLimitExceeded:
    case K::InsufficientQuota:
    case K::Overloaded:
    case K::UpstreamServer:
    case K::InvalidApiKey:
    case K::PermissionDenied:
    case K::ModelNotFound:
      return true;
    default:
      return false;
  }
}

asio::awaitable<Result<protocol::PreparedRequest>> prepare_attempt(const Client& client, const CreateChatCompletionRequest& request,
                                                       const Candidate& candidate, bool streamed) {
  gateway::GatewayRequest neutral =
      openai_compat::openai_request_to_gateway(request.clone(), candidate.model->upstream_model);
  co_return co_await protocol::prepare_request(candidate, client.base_url(*candidate.provider), std::move(neutral),
                                               streamed);
}

namespace {

// One whole-reply attempt against one candidate: the neutral reply, or this attempt's error.
asio::awaitable<Result<gateway::GatewayResponse>> attempt_whole(const Client& client,
                                                                const CreateChatCompletionRequest& request,
                                                                const Candidate& candidate) {
  auto prepared = co_await prepare_attempt(client, request, candidate, /*streamed=*/false);
  if (!prepared) co_return err(std::move(prepared).error());
  const std::string_view provider = candidate.provider->name;

  auto sent = co_await protocol::send_upstream(client.http(), std::move(prepared->http), provider);
  if (!sent) co_return err(std::move(sent).error());
  auto reply = co_await protocol::read_upstream_response(std::move(sent).value(), provider, client.secrets());
  if (!reply) co_return err(std::move(reply).error());

  if (!protocol::is_success(reply->status)) co_return err(protocol::classify_error_reply(candidate, reply.value()));
  co_return protocol::read_whole_reply(candidate, reply.value(), &client.secrets());
}

}  // namespace

asio::awaitable<Result<CreateChatCompletionResponse>> complete_with_failover(const Client& client,
                                                                            const CreateChatCompletionRequest& request,
                                                                            CandidateChain& chain) {
  for (;;) {
    if (chain.next >= chain.size()) co_return err(chain.finish());
    const std::size_t i = chain.next++;
    std::string name = chain.names[i];
    const Candidate& candidate = chain.candidates[i];

    auto outcome = co_await attempt_whole(client, request, candidate);
    if (outcome) {
      CreateChatCompletionResponse reply =
          openai_compat::render_openai_response(std::move(outcome).value(), candidate.provider->name);
      SORVANE_LOG_INFO(log::kClient, "failover candidate serving", {{"candidate", name}});
      reply.model = std::move(name);
      co_return reply;
    }
    ClientError error = std::move(outcome).error();
    if (!moves_on(error.kind())) co_return err(std::move(error));
    SORVANE_LOG_WARN(log::kClient, "failover candidate failed, trying next",
                     {{"candidate", name}, {"error", client.secrets().masked_message(error)}});
    chain.record_attempt(std::move(name), std::move(error));
  }
}

namespace {

asio::awaitable<Result<CreateChatCompletionResponse>> select_and_complete(const Client& client,
                                                                          CreateChatCompletionRequest request) {
  if (request.stream.value_or(false))
    co_return err(ClientError::invalid_input("stream: true asks for chunks; call chat_completions_stream"));
  auto models = requested_models(request.model, request.models);
  if (!models) co_return err(ClientError::invalid_input(std::move(models).error()));
  auto resolved = resolve_candidates(client, models.value(), registry::kWholeReplySurfaces);
  if (!resolved) co_return err(std::move(resolved).error());
  CandidateChain chain = std::move(resolved).value();

  if (chain.size() < 2) co_return co_await complete_with_failover(client, request, chain);
  co_return co_await under_deadline(complete_with_failover(client, request, chain), chain);
}

}  // namespace

asio::awaitable<Result<CreateChatCompletionResponse>> complete(std::shared_ptr<const Client> client,
                                                               CreateChatCompletionRequest request) {
  auto reply = co_await select_and_complete(*client, std::move(request));
  if (!reply) client->secrets().mask(reply.error());
  co_return reply;
}

}  // namespace sorvane::client
