// The Anthropic messages row of the seam: a neutral request (after this protocol's refusals)
// rendered as a messages request and POSTed to the provider's "/messages" with the protocol's
// version header, its error replies classified, its 2xx reply read whole into the neutral reply,
// and its stream read by AnthropicStreamReader.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "error.h"
#include "gateway/anthropic/api/messages/error_classifier.h"
#include "gateway/anthropic/protocol.h"
#include "gateway/types/request.h"
#include "gateway/types/response.h"
#include "http/client.h"
#include "http/upstream_response.h"
#include "protocol/row.h"
#include "secrets.h"

namespace sorvane::protocol::anthropic {

// The version of the messages API every request names, in its "anthropic-version" header.
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

// The POST of `request` rendered for the protocol (see ProtocolRow::build_request; the stream
// flag's items are "events"): the OpenAI-only parameters are refused before anything is rendered;
// the rendering is capped by the candidate's maximum output tokens. The POST: the URL (base URL
// without trailing slashes, then "/messages"), the headers "anthropic-version" then content-type,
// and the body written once. The credential is put on it afterwards, so its header comes last.
Result<http::Request> build_anthropic_request(const registry::Candidate& candidate, std::string_view base_url,
                                              const gateway::GatewayRequest& request, bool streamed);

// A 2xx reply body read as a message and converted into the neutral reply; a body that does not
// read is the Decode error naming `provider`. `secrets` is not needed: this protocol's 2xx replies
// carry no error. `keep` says whether the neutral reply keeps the upstream message whole.
Result<gateway::GatewayResponse> read_anthropic_reply(std::string_view provider, const http::UpstreamResponse& reply,
                                                      const secrets::SecretSet* secrets = nullptr,
                                                      gateway::KeepUpstream keep = gateway::KeepUpstream::Yes);

// The response wrapped in an AnthropicStreamReader. Such a stream has no terminator event: its
// reader judges the end by the events; with `include_usage` it reports the usage in a last chunk.
StreamReader open_anthropic_stream(http::Response response, std::string_view provider,
                                   std::optional<std::uint64_t> idle_timeout_secs, bool include_usage,
                                   std::shared_ptr<const secrets::SecretSet> secrets);

// The row: the operations above, and the classifier of gateway/anthropic.
inline constexpr ProtocolRow kRow{
    sorvane::anthropic::kProtocol, &build_anthropic_request, &sorvane::anthropic::classify_anthropic_error,
    &read_anthropic_reply, &open_anthropic_stream,
};

}  // namespace sorvane::protocol::anthropic
