// The protocol-neutral steps of one upstream exchange: building the POST that both transports
// send (the endpoint URL, the content type, extra headers and the body), sending it and reading a
// reply whole. Here the HTTP layer's failures become errors naming the provider.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "error.h"
#include "http/client.h"
#include "http/upstream_response.h"
#include "runtime/async.h"
#include "secrets.h"

namespace sorvane::protocol {

// The base URL with every trailing "/" removed, then `endpoint` ("/chat/completions",
// "/messages") appended: a textual join, nothing else is normalised.
std::string endpoint_url(std::string_view base_url, std::string_view endpoint);

// Builds the POST of `body` to `base_url` + `endpoint` for `provider`: the URL must parse as an
// absolute URL naming a host, else Internal "could not build the {} request: builder error[ for
// url ({})]". Headers, in order: `leading_headers` (a protocol's own, such as its version), then
// content-type "application/json". The credential's header is put on afterwards (`apply_credential`,
// credentials.h), so it comes last.
Result<http::Request> build_upstream_request(std::string_view provider, std::string_view base_url,
                                             std::string_view endpoint, std::string body,
                                             std::vector<http::Header> leading_headers = {});

// True for a status from 200 to 299.
constexpr bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// Sends `request` on the client's pool and returns the response once its head has arrived,
// whatever its status. A failure is the Connection error naming `provider` (a process-lifetime
// text) with the HTTP client's description, or Internal with it when the HTTP client cannot work
// at all (libcurl cannot be loaded).
runtime::Task<Result<http::Response>> send_upstream(const http::HttpClient& client, http::Request request,
                                                    std::string_view provider);

// Reads a received response whole into an UpstreamResponse; the response is consumed either
// way. A body that cannot be read is the Connection error naming `provider`.
//
// What is read is bounded. A 2xx body longer than http::kMaxBodyBytes (declared so, or found so
// when it arrives) is the Decode error naming `provider` and the limit; reading stops there.
// Any other status's body is read up to http::kMaxErrorBodyBytes and that part stands for the
// whole body (`body_cut` tells): it is cut after the client's `secrets` were masked in it, so
// that no part of a secret that crossed the cut is left behind.
runtime::Task<Result<http::UpstreamResponse>> read_upstream_response(http::Response response,
                                                                      std::string_view provider,
                                                                      const secrets::SecretSet& secrets);

// The Decode error of a reply body beyond http::kMaxBodyBytes.
ClientError body_too_large(std::string_view provider);

// An upstream error text (an error reply's body, an error event's data) as it is classified: as
// it is when at most http::kMaxErrorBodyBytes long, else its start, cut after `secrets` (when
// given) were masked in it, held in `cut`.
std::string_view bounded_error_text(std::string_view text, const secrets::SecretSet* secrets, std::string& cut);

// Cuts an error body longer than `max_bytes` to at most that many bytes, ending on a character
// boundary, after masking `secrets` in it; `body` should hold `secrets.longest()` bytes beyond
// `max_bytes` when there were more. A shorter body is left as it is. Returns whether it cut.
bool cut_error_body(std::string& body, std::size_t max_bytes, const secrets::SecretSet& secrets);

}  // namespace sorvane::protocol
