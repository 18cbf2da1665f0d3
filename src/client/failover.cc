/*
 * Tries a chat completion on one candidate after another until one upstream answer becomes the
 * caller's reply. The header's templates drive these steps: admit, select, then for each candidate
 * tried open_attempt and, on a 2xx head, WholeReply::commit. A failure in either is put to
 * moves_on; if it gives the candidate up, the error is kept in the chain, which supplies the final
 * error once no candidate is left. Errors travel up unmasked and run_request masks them last.
 */
#include "client/failover.h"

#include <utility>

#include "base/text_buffer.h"
#include "client/client.h"
#include "gateway/openai_compat/api/chat_completions/request_lift.h"
#include "gateway/openai_compat/api/chat_completions/response_render.h"
#include "protocol/upstream.h"

namespace sorvane::client {

using openai_compat::CreateChatCompletionResponse;

namespace {

// The whole-request failover set.
bool in_failover_set(ClientError::Kind kind) {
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
    // A kind not listed ends the request, apart from the two stream kinds that moves_on adds.
    default:
      return false;
  }
}

}  // namespace

// Stage matters only for those two: StreamStalled moves on at FirstItem but ends the request at
// Opening, while RateLimitExceeded moves on at both.
bool moves_on(Stage stage, ClientError::Kind kind) {
  if (in_failover_set(kind)) return true;
  return stage == Stage::FirstItem &&
         (kind == ClientError::Kind::StreamTruncated || kind == ClientError::Kind::StreamStalled);
}

runtime::Task<Result<protocol::PreparedRequest>> prepare_attempt(const Client& client,
                                                                 CreateChatCompletionRequest& request,
                                                                 const Candidate& candidate, bool streamed) {
  // Empties the caller's object through the reference, so a second call with the same request
  // would lift a moved-from value.
  gateway::GatewayRequest neutral =
      openai_compat::openai_request_to_gateway(std::move(request), candidate.model->upstream_model);
  co_return co_await protocol::prepare_request(candidate, client.base_url(*candidate.provider), std::move(neutral),
                                               streamed);
}

runtime::Task<Result<Opened>> open_attempt(const Client& client, CreateChatCompletionRequest& request,
                                           const Candidate& candidate, bool streamed) {
  auto prepared = co_await prepare_attempt(client, request, candidate, streamed);
  if (!prepared) co_return err(std::move(prepared).error());
  const std::string_view provider = candidate.provider->name;

  auto sent = co_await protocol::send_upstream(client.http(), std::move(prepared->http), provider);
  if (!sent) co_return err(std::move(sent).error());
  http::Response response = std::move(sent).value();

  // The status decides before any of the body is read.
  if (!protocol::is_success(response.status())) {
    // Reading the error body can itself fail; that failure is then returned, as there is no reply
    // to classify.
    auto reply = co_await protocol::read_upstream_response(std::move(response), provider, client.secrets());
    if (!reply) co_return err(std::move(reply).error());
    co_return err(protocol::classify_error_reply(candidate, reply.value()));
  }
  co_return Opened{std::move(response), prepared->include_usage};
}

namespace detail {

void give_up(const Client& client, CandidateChain& chain, std::size_t index, std::string_view message,
             ClientError error) {
  // Logged first because record_attempt takes the error away. The name is copied, so chain.names
  // stays complete for finish.
  SORVANE_LOG_WARN(log::kClient, message,
                   {{"candidate", chain.names[index]}, {"error", client.secrets().masked_message(error)}});
  chain.record_attempt(chain.names[index], std::move(error));
}

Result<CandidateChain> select(const Client& client, const CreateChatCompletionRequest& request,
                              std::span<const SurfacePreference> surfaces) {
  auto models = requested_models(request);
  if (!models) return err(ClientError::invalid_input(std::move(models).error()));
  return resolve_candidates(client, std::move(models).value(), surfaces);
}

ClientError masked(const Client& client, ClientError error) {
  client.secrets().mask(error);
  return error;
}

}  // namespace detail

Result<void> WholeReply::admit(CreateChatCompletionRequest& request) {
  if (request.stream.value_or(false))
    return err(ClientError::invalid_input("stream: true asks for chunks; call chat_completions_stream"));
  return {};
}

// Failures here are judged at Stage::Opening, so a 2xx reply that cannot be read or converted
// moves on only when its kind is in the failover set.
runtime::Task<Verdict<WholeReply::Committed>> WholeReply::commit(const Client& client, const Candidate& candidate,
                                                                std::string_view name, Opened opened) const {
  using Reply = Verdict<Committed>;
  const std::string_view provider = candidate.provider->name;
  auto reply = co_await protocol::read_upstream_response(std::move(opened.response), provider, client.secrets());
  if (!reply) co_return Reply::failed(Stage::Opening, std::move(reply).error());
  // Rendered at once, so the upstream reply is not kept whole beside it.
  auto neutral =
      protocol::read_whole_reply(candidate, reply.value(), &client.secrets(), gateway::KeepUpstream::No);
  // Comes before the check below so that the buffer is given back after a failed conversion too.
  give_back_text_buffer(std::move(reply.value().body));  // read: its room serves the next reply
  if (!neutral) co_return Reply::failed(Stage::Opening, std::move(neutral).error());
  Committed rendered(
      new CreateChatCompletionResponse(openai_compat::render_openai_response(std::move(neutral).value(), provider)));
  // Overwrites whatever model the rendering set, so the caller sees the key it asked for.
  rendered->model = name;
  co_return std::move(rendered);
}

runtime::Task<Result<WholeReply::Committed>> complete_with_failover(const Client& client,
                                                                   CreateChatCompletionRequest& request,
                                                                   CandidateChain& chain) {
  return drive_failover(client, request, chain, WholeReply{});
}

runtime::Task<Result<WholeReply::Committed>> complete(std::shared_ptr<const Client> client,
                                                      CreateChatCompletionRequest& request) {
  // Moving client into the task's frame keeps it alive for the references that the loop and its
  // attempts hold.
  return run_request<WholeReply>(std::move(client), request, complete_with_failover);
}

}  // namespace sorvane::client
