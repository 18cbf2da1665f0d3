// The OpenAI-compatible transport: a rendered chat-completions request as a POST to the
// provider's "/chat/completions", and its 2xx reply read whole into the neutral reply.
#pragma once

#include <string_view>

#include "base/result.h"
#include "error.h"
#include "gateway/openai_compat/api/chat_completions/request.h"
#include "gateway/types/response.h"
#include "http/client.h"
#include "secrets.h"
#include "http/upstream_response.h"

namespace sorvane::protocol {

// The built POST (URL, content-type, the body written once), or the build error (Internal). The
// credential is put on it afterwards.
Result<http::Request> build_openai_compat_request(std::string_view provider, std::string_view base_url,
                                                  const openai_compat::CreateChatCompletionRequest& request);

// A 2xx reply's body read as a chat completion and converted into the neutral reply. A body that
// does not read is the provider's error when it is an error object (classified with the reply's
// status, retry-after and request id), else the
// Decode error naming `provider`.
// A 2xx reply that is an error object is classified like an error reply, only its start when it
// is long (`secrets`, when given, masked before the cut; see protocol/upstream.h).
Result<gateway::GatewayResponse> read_openai_compat_reply(std::string_view provider, const http::UpstreamResponse& reply,
                                                          const secrets::SecretSet* secrets = nullptr);

}  // namespace sorvane::protocol
