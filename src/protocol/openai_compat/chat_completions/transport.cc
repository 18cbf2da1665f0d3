#include "protocol/openai_compat/chat_completions/transport.h"

#include "http/upstream.h"
#include "protocol/upstream.h"

namespace sorvane::protocol {

Result<http::Request> build_openai_compat_request(std::string_view provider, std::string_view base_url,
                                                  const credentials::Credential* credential,
                                                  const openai_compat::CreateChatCompletionRequest& request) {
  return build_upstream_request(provider, base_url, "/chat/completions",
                                openai_compat::serialize_create_chat_completion_request(request), credential);
}

asio::awaitable<Result<http::Response>> send_openai_compat_chat_completions(
    const http::HttpClient& client, std::string_view provider, std::string_view base_url,
    const credentials::Credential* credential, const openai_compat::CreateChatCompletionRequest& request) {
  auto built = build_openai_compat_request(provider, base_url, credential, request);
  if (!built) co_return err(std::move(built).error());
  co_return co_await http::send_upstream(client, std::move(built).value(), provider);
}

}  // namespace sorvane::protocol
