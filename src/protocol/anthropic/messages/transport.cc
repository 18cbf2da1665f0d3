#include "protocol/anthropic/messages/transport.h"

#include <string>
#include <utility>
#include <vector>

#include "gateway/anthropic/api/messages/response.h"
#include "gateway/anthropic/api/messages/response_convert.h"
#include "protocol/upstream.h"

namespace sorvane::protocol {

Result<http::Request> build_anthropic_request(std::string_view provider, std::string_view base_url,
                                              const anthropic::MessagesRequest& request) {
  std::vector<http::Header> version;
  version.reserve(3);  // the version, the content type, the credential
  version.push_back({"anthropic-version", std::string(kAnthropicVersion), false});
  return build_upstream_request(provider, base_url, "/messages", anthropic::serialize_messages_request(request),
                                std::move(version));
}

Result<gateway::GatewayResponse> read_anthropic_reply(std::string_view provider, std::string_view body) {
  auto parsed = anthropic::message_from_reply_text(body);
  if (!parsed) return err(ClientError::decode(provider, parsed.error().to_string()));
  return anthropic::anthropic_message_to_gateway(std::move(parsed).value());
}

}  // namespace sorvane::protocol
