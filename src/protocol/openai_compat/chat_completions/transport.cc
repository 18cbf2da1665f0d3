/*
 * Turns a neutral request into a provider POST and the provider's reply back into neutral types. A
 * request is rendered, checked and serialized before build_upstream_request wraps it; a whole
 * reply is parsed and then converted, while a streamed response goes unread into a StreamReader
 * that pulls its events later. The functions keep no state between calls and are reached through
 * kRow.
 */
#include "protocol/openai_compat/chat_completions/transport.h"

#include <utility>

#include "gateway/openai_compat/api/chat_completions/response.h"
#include "gateway/openai_compat/api/chat_completions/response_convert.h"
#include "gateway/openai_compat/renderer.h"
#include "protocol/openai_compat/chat_completions/stream_reader.h"
#include "protocol/upstream.h"

namespace sorvane::protocol::openai_compat {

Result<http::Request> build_openai_compat_request(const registry::Candidate& candidate, std::string_view base_url,
                                                  const gateway::GatewayRequest& request, bool streamed) {
  const std::string_view provider = candidate.provider->name;
  SORVANE_TRY(auto rendered, sorvane::openai_compat::render_openai_request(request, provider));
  // The flag comes from the rendered request, so the check covers what will be sent. An absent
  // flag counts as false: with `streamed` true it is refused, with `streamed` false it passes.
  SORVANE_TRY_VOID(check_stream_flag(rendered.stream.value_or(false), streamed, "chunks"));
  return build_upstream_request(provider, base_url, "/chat/completions",
                                sorvane::openai_compat::serialize_create_chat_completion_request(rendered));
}

Result<gateway::GatewayResponse> read_openai_compat_reply(std::string_view provider, const http::UpstreamResponse& reply,
                                                          const secrets::SecretSet* secrets, gateway::KeepUpstream keep) {
  const std::string_view body = reply.body;
  auto parsed = sorvane::openai_compat::deserialize_create_chat_completion_response(body);
  if (!parsed) {
    if (sorvane::openai_compat::is_openai_compat_error_object(body)) {
      // For a long body the bounded text is a view into `cut`, so `cut` must live until
      // read_error_body has read it.
      std::string cut;
      return err(sorvane::openai_compat::classify_openai_compat_error(
          provider, gateway::ErrorReply{reply.status, gateway::read_error_body(bounded_error_text(body, secrets, cut)),
                                        reply.retry_after, reply.request_id}));
    }
    return err(ClientError::decode(provider, parsed.error().to_string()));
  }
  return sorvane::openai_compat::openai_response_to_gateway(std::move(parsed).value(), keep);
}

// The stream keeps `provider` as a view, so its text must outlive the returned reader.
StreamReader open_openai_compat_stream(http::Response response, std::string_view provider,
                                       std::optional<std::uint64_t> idle_timeout_secs, bool /*include_usage*/,
                                       std::shared_ptr<const secrets::SecretSet> secrets) {
  // The caller's usage chunk arrives as a chunk of its own: nothing to add at the end.
  return StreamReader(UpstreamStream(std::move(response), OpenAiCompatStreamReader::kTerminator, provider,
                                     idle_timeout_secs, std::move(secrets)),
                      std::make_unique<OpenAiCompatStreamReader>());
}

}  // namespace sorvane::protocol::openai_compat
