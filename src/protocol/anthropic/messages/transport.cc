/*
 * Builds the outgoing request, reads a whole reply and opens a streamed one for this protocol.
 * Building goes through refusal, rendering, the stream flag check and serialization in that order,
 * and the first step to fail returns its error. A reply is parsed, then converted; a stream pairs
 * the HTTP response with a reader that interprets its events.
 */
#include "protocol/anthropic/messages/transport.h"

#include <string>
#include <utility>
#include <vector>

#include "gateway/anthropic/api/messages/refusal.h"
#include "gateway/anthropic/api/messages/renderer.h"
#include "gateway/anthropic/api/messages/response.h"
#include "gateway/anthropic/api/messages/response_convert.h"
#include "protocol/anthropic/messages/stream_reader.h"
#include "protocol/upstream.h"

namespace sorvane::protocol::anthropic {

Result<http::Request> build_anthropic_request(const registry::Candidate& candidate, std::string_view base_url,
                                              const gateway::GatewayRequest& request, bool streamed) {
  const std::string_view provider = candidate.provider->name;
  if (auto refusal = sorvane::anthropic::openai_only_parameter(request)) return err(std::move(*refusal));
  SORVANE_TRY(auto rendered, sorvane::anthropic::render_anthropic_request(
                                 request, provider, candidate.model->capabilities.max_output_tokens));
  // An unset stream field counts as false here, so a rendering that omits it is checked just like
  // one that says false.
  SORVANE_TRY_VOID(check_stream_flag(rendered.stream.value_or(false), streamed, "events"));
  std::vector<http::Header> version;
  // Only the version is added here; moving the vector into the call below hands over the spare
  // room with it.
  version.reserve(3);  // the version, the content type, the credential
  version.push_back({"anthropic-version", std::string(kAnthropicVersion), false});
  return build_upstream_request(provider, base_url, "/messages",
                                sorvane::anthropic::serialize_messages_request(rendered), std::move(version));
}

Result<gateway::GatewayResponse> read_anthropic_reply(std::string_view provider, const http::UpstreamResponse& reply,
                                                      const secrets::SecretSet* /*secrets*/, gateway::KeepUpstream keep) {
  auto parsed = sorvane::anthropic::message_from_reply_text(reply.body);
  // The parser's error is not a ClientError, so its text is wrapped together with the provider's
  // name; an error from the conversion below is returned as it is.
  if (!parsed) return err(ClientError::decode(provider, parsed.error().to_string()));
  return sorvane::anthropic::anthropic_message_to_gateway(std::move(parsed).value(), keep);
}

StreamReader open_anthropic_stream(http::Response response, std::string_view provider,
                                   std::optional<std::uint64_t> idle_timeout_secs, bool include_usage,
                                   std::shared_ptr<const secrets::SecretSet> secrets) {
  // The idle timeout and the secrets go with the transfer, while include_usage reaches only the
  // event reader.
  return StreamReader(
      UpstreamStream(std::move(response), std::nullopt, provider, idle_timeout_secs, std::move(secrets)),
      std::make_unique<AnthropicStreamReader>(include_usage));
}

}  // namespace sorvane::protocol::anthropic
