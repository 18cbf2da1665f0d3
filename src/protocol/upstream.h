// The send and read steps shared by both upstream protocols: building the POST for a provider's
// endpoint, putting the credential on it, sending it, and reading a reply whole.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "error.h"
#include "http/client.h"
#include "http/upstream_response.h"
#include "runtime/async.h"

namespace sorvane::credentials {
struct Credential;
}

namespace sorvane::protocol {

// The base URL with every trailing "/" removed, then `endpoint` ("/chat/completions",
// "/messages") appended: a textual join, nothing else is normalised.
std::string endpoint_url(std::string_view base_url, std::string_view endpoint);

// Builds the POST of `body` to `base_url` + `endpoint` for `provider`: the URL must parse as an
// absolute URL naming a host, else Internal "could not build the {} request: builder error[ for
// url ({})]". Headers, in order: content-type "application/json", then `extra_headers`, then the
// credential's header (when a credential is given; its failure is returned unchanged).
Result<http::Request> build_upstream_request(std::string_view provider, std::string_view base_url,
                                             std::string_view endpoint, std::string body,
                                             const credentials::Credential* credential,
                                             std::vector<http::Header> extra_headers = {});

// Sends a built request; a failure of the HTTP client is Connection naming the provider.
asio::awaitable<Result<http::Response>> send_upstream(const http::HttpClient& client, std::string_view provider,
                                                      http::Request request);

// Reads a received response whole (body, retry-after, request id); a failed body read is
// Connection naming the provider.
asio::awaitable<Result<http::UpstreamResponse>> read_upstream_response(http::Response response,
                                                                       std::string_view provider);

}  // namespace sorvane::protocol
