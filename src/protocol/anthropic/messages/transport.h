// The Anthropic messages transport: a rendered messages request as a POST to the provider's
// "/messages", carrying the protocol's version header, and its 2xx reply read whole into the
// neutral reply.
#pragma once

#include <string_view>

#include "base/result.h"
#include "error.h"
#include "gateway/anthropic/api/messages/request.h"
#include "gateway/types/response.h"
#include "http/client.h"

namespace sorvane::protocol {

// The version of the messages API every request names, in its "anthropic-version" header.
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

// The built POST: the URL (base URL without trailing slashes, then "/messages"), the headers
// "anthropic-version" then content-type, and the body written once, or the build error
// (Internal). The credential is put on it afterwards, so its header comes last.
Result<http::Request> build_anthropic_request(std::string_view provider, std::string_view base_url,
                                              const anthropic::MessagesRequest& request);

// A 2xx reply body read as a message and converted into the neutral reply; a body that does not
// read is the Decode error naming `provider`.
Result<gateway::GatewayResponse> read_anthropic_reply(std::string_view provider, std::string_view body);

}  // namespace sorvane::protocol
