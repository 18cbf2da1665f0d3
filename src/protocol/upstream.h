// Building the upstream POST shared by both protocols: the endpoint URL, the content type and the
// credential header. Sending and reading are http::send_upstream and http::read_upstream_response.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "error.h"
#include "http/client.h"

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

}  // namespace sorvane::protocol
