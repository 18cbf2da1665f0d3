#include "protocol/wire.h"

#include <string>
#include <utility>

#include "auth/auth.h"
#include "base/defect.h"
#include "gateway/anthropic/api/messages/error_classifier.h"
#include "gateway/anthropic/api/messages/refusal.h"
#include "gateway/anthropic/api/messages/renderer.h"
#include "gateway/openai_compat/api/chat_completions/error_classifier.h"
#include "gateway/openai_compat/renderer.h"
#include "protocol/anthropic/messages/transport.h"
#include "protocol/openai_compat/chat_completions/transport.h"

namespace sorvane::protocol {
namespace {

using registry::Candidate;
using registry::Protocol;

constexpr std::string_view kBadProtocol = "a candidate's protocol is one the wire knows";

// A rendered request's `stream` flag must be what the road asks for. `items` names what a stream
// of the protocol delivers.
Result<void> check_stream_flag(bool stream_flag, bool streamed, std::string_view items) {
  if (streamed && !stream_flag) return err(ClientError::invalid_input("a streamed request must carry stream: true"));
  if (!streamed && stream_flag) {
    std::string detail = "stream: true asks for ";
    detail.append(items).append("; a whole reply cannot carry them");
    return err(ClientError::invalid_input(std::move(detail)));
  }
  return {};
}

// The request rendered for the candidate's protocol and built as its POST, without a credential.
Result<http::Request> render_and_build(const Candidate& candidate, std::string_view base_url,
                                       const gateway::GatewayRequest& request, bool streamed) {
  const std::string_view provider = candidate.provider->name;
  switch (candidate.protocol) {
    case Protocol::OpenAiCompat: {
      SORVANE_TRY(auto rendered, openai_compat::render_openai_request(request, provider));
      SORVANE_TRY_VOID(check_stream_flag(rendered.stream.value_or(false), streamed, "chunks"));
      return build_openai_compat_request(provider, base_url, rendered);
    }
    case Protocol::Anthropic: {
      // The OpenAI-only parameters are refused before anything is rendered for this protocol.
      if (auto refusal = anthropic::openai_only_parameter(request)) return err(std::move(*refusal));
      SORVANE_TRY(auto rendered, anthropic::render_anthropic_request(request, provider,
                                                                     candidate.model->capabilities.max_output_tokens));
      SORVANE_TRY_VOID(check_stream_flag(rendered.stream.value_or(false), streamed, "events"));
      return build_anthropic_request(provider, base_url, rendered);
    }
  }
  raise_defect(kBadProtocol);
}

}  // namespace

asio::awaitable<Result<PreparedRequest>> prepare_request(const Candidate& candidate, std::string_view base_url,
                                                         gateway::GatewayRequest request, bool streamed) {
  Result<http::Request> built = render_and_build(candidate, base_url, request, streamed);
  if (!built) co_return err(std::move(built).error());
  built.value().streamed = streamed;
  if (candidate.credential) {
    Result<void> applied = co_await auth::apply_credential(built.value(), *candidate.credential);
    if (!applied) co_return err(std::move(applied).error());
  }
  co_return PreparedRequest{std::move(built).value(), request.include_usage.value_or(false)};
}

ClientError classify_error_reply(const Candidate& candidate, const http::UpstreamResponse& reply) {
  const std::string_view provider = candidate.provider->name;
  switch (candidate.protocol) {
    case Protocol::OpenAiCompat:
      return openai_compat::classify_openai_compat_error(provider, reply.status, reply.body, reply.retry_after,
                                                         reply.request_id);
    case Protocol::Anthropic:
      return anthropic::classify_anthropic_error(provider, reply.status, reply.body, reply.retry_after,
                                                 reply.request_id);
  }
  raise_defect(kBadProtocol);
}

Result<gateway::GatewayResponse> read_whole_reply(const Candidate& candidate, const http::UpstreamResponse& reply,
                                                  const secrets::SecretSet* secrets) {
  switch (candidate.protocol) {
    case Protocol::OpenAiCompat:
      return read_openai_compat_reply(candidate.provider->name, reply, secrets);
    case Protocol::Anthropic:
      return read_anthropic_reply(candidate.provider->name, reply.body);
  }
  raise_defect(kBadProtocol);
}

StreamReader::StreamReader(UpstreamStream stream, Reader reader)
    : stream_(std::move(stream)), reader_(std::move(reader)) {}

runtime::Task<Result<std::optional<gateway::GatewayChunk>>> StreamReader::next() {
  if (auto* openai = std::get_if<OpenAiCompatStreamReader>(&reader_)) co_return co_await openai->next(stream_);
  co_return co_await std::get<AnthropicStreamReader>(reader_).next(stream_);
}

StreamReader open_stream_reader(const Candidate& candidate, http::Response response,
                                std::optional<std::uint64_t> idle_timeout_secs, bool include_usage,
                                std::shared_ptr<const secrets::SecretSet> secrets) {
  const std::string_view provider = candidate.provider->name;
  switch (candidate.protocol) {
    case Protocol::OpenAiCompat:
      return StreamReader(UpstreamStream(std::move(response), OpenAiCompatStreamReader::kTerminator, provider,
                                         idle_timeout_secs, std::move(secrets)),
                          OpenAiCompatStreamReader{});
    case Protocol::Anthropic:
      // An anthropic stream has no terminator event: its reader judges the end by the events.
      return StreamReader(UpstreamStream(std::move(response), std::nullopt, provider, idle_timeout_secs,
                                         std::move(secrets)),
                          AnthropicStreamReader(include_usage));
  }
  raise_defect(kBadProtocol);
}

}  // namespace sorvane::protocol
