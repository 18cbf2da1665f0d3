// The OpenAI-compatible row of the seam: a neutral request rendered as a chat-completions request
// and POSTed to the provider's "/chat/completions", its error replies classified, its 2xx reply
// read whole into the neutral reply, and its stream read by OpenAiCompatStreamReader.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "error.h"
#include "gateway/openai_compat/api/chat_completions/error_classifier.h"
#include "gateway/openai_compat/protocol.h"
#include "gateway/types/request.h"
#include "gateway/types/response.h"
#include "http/client.h"
#include "http/upstream_response.h"
#include "protocol/row.h"
#include "secrets.h"

namespace sorvane::protocol::openai_compat {

// The POST of `request` rendered for the protocol (see ProtocolRow::build_request; the stream
// flag's items are "chunks"): the URL, content-type, and the body written once.
Result<http::Request> build_openai_compat_request(const registry::Candidate& candidate, std::string_view base_url,
                                                  const gateway::GatewayRequest& request, bool streamed);

// A 2xx reply's body read as a chat completion and converted into the neutral reply. A body that
// does not read is the provider's error when it is an error object (classified with the reply's
// status, retry-after and request id), else the Decode error naming `provider`.
// A 2xx reply that is an error object is classified like an error reply, only its start when it
// is long (`secrets`, when given, masked before the cut; see protocol/upstream.h). `keep` says
// whether the neutral reply keeps the upstream reply whole.
Result<gateway::GatewayResponse> read_openai_compat_reply(std::string_view provider, const http::UpstreamResponse& reply,
                                                          const secrets::SecretSet* secrets = nullptr,
                                                          gateway::KeepUpstream keep = gateway::KeepUpstream::Yes);

// The response wrapped in an OpenAiCompatStreamReader, the stream opened with its terminator.
StreamReader open_openai_compat_stream(http::Response response, std::string_view provider,
                                       std::optional<std::uint64_t> idle_timeout_secs, bool include_usage,
                                       std::shared_ptr<const secrets::SecretSet> secrets);

// The row: the operations above, and the classifier of gateway/openai_compat.
inline constexpr ProtocolRow kRow{
    sorvane::openai_compat::kProtocol, &build_openai_compat_request,
    &sorvane::openai_compat::classify_openai_compat_error, &read_openai_compat_reply, &open_openai_compat_stream,
};

}  // namespace sorvane::protocol::openai_compat
