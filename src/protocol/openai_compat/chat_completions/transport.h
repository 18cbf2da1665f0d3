// The OpenAI-compatible transport: a rendered chat-completions request as a POST to the
// provider's "/chat/completions".
#pragma once

#include <string_view>

#include "base/result.h"
#include "gateway/openai_compat/api/chat_completions/request.h"
#include "http/client.h"
#include "runtime/async.h"

namespace sorvane::credentials {
struct Credential;
}

namespace sorvane::protocol {

// The built POST (URL, content-type, the credential's header, the body written once), or the
// build error (Internal) or the credential's error.
Result<http::Request> build_openai_compat_request(std::string_view provider, std::string_view base_url,
                                                  const credentials::Credential* credential,
                                                  const openai_compat::CreateChatCompletionRequest& request);

// Builds and sends it; returns the response once its head has arrived, body unread.
asio::awaitable<Result<http::Response>> send_openai_compat_chat_completions(
    const http::HttpClient& client, std::string_view provider, std::string_view base_url,
    const credentials::Credential* credential, const openai_compat::CreateChatCompletionRequest& request);

}  // namespace sorvane::protocol
