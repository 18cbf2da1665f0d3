#include "protocol/openai_compat/chat_completions/transport.h"

#include <utility>

#include "gateway/openai_compat/api/chat_completions/error_classifier.h"
#include "gateway/openai_compat/api/chat_completions/response.h"
#include "gateway/openai_compat/api/chat_completions/response_convert.h"
#include "protocol/upstream.h"

namespace sorvane::protocol {

Result<http::Request> build_openai_compat_request(std::string_view provider, std::string_view base_url,
                                                  const openai_compat::CreateChatCompletionRequest& request) {
  return build_upstream_request(provider, base_url, "/chat/completions",
                                openai_compat::serialize_create_chat_completion_request(request));
}

Result<gateway::GatewayResponse> read_openai_compat_reply(std::string_view provider, const http::UpstreamResponse& reply,
                                                          const secrets::SecretSet* secrets) {
  const std::string_view body = reply.body;
  auto parsed = openai_compat::deserialize_create_chat_completion_response(body);
  if (!parsed) {
    std::string cut;
    if (openai_compat::is_openai_compat_error_object(body))
      return err(openai_compat::classify_openai_compat_error(provider, reply.status, bounded_error_text(body, secrets, cut),
                                                             reply.retry_after, reply.request_id));
    return err(ClientError::decode(provider, parsed.error().to_string()));
  }
  return openai_compat::openai_response_to_gateway(std::move(parsed).value());
}

}  // namespace sorvane::protocol
