// The one place that decides per wire protocol.
//
// Every step of an upstream attempt that depends on the candidate's protocol goes through here:
// building the upstream request from the neutral request, classifying an error reply, reading a
// whole reply into the neutral reply, and reading an open stream's events as neutral chunks. Each
// step looks the candidate's protocol up in a table of operation rows (protocol/row.h), one per
// protocol descriptor row (registry/protocol.h), each defined with that protocol's own code (under
// gateway/<protocol>/ and protocol/<protocol>/), so the failover loops never name a protocol and
// adding one touches the two tables and the protocol's own folders only. Sending the request and
// reading a reply whole are the same for every protocol (protocol/upstream.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "error.h"
#include "gateway/types/request.h"
#include "gateway/types/response.h"
#include "http/client.h"
#include "http/upstream_response.h"
#include "protocol/stream_reader.h"
#include "registry/lookup.h"
#include "runtime/async.h"
#include "secrets.h"

namespace sorvane::protocol {

// An upstream request ready to be sent, and what reading its stream needs of the neutral request.
struct PreparedRequest {
  http::Request http;
  bool include_usage = false;  // the caller asked for a usage chunk at the end of a stream
};

// The upstream request of one attempt at `candidate`, from the neutral request (consumed): the
// protocol's refusals first, then the request rendered for the protocol (a renderer's refusal is
// returned), its rendered `stream` flag checked against `streamed` (InvalidInput, nothing built),
// the POST built for `base_url` (Internal when it cannot be), and last the candidate's credential
// put on it (its failure returned unchanged). `candidate` and `base_url` must outlive the step.
runtime::Task<Result<PreparedRequest>> prepare_request(const registry::Candidate& candidate,
                                                       std::string_view base_url, gateway::GatewayRequest request,
                                                       bool streamed);

// The error that a reply whose status is outside 200..299 stands for, by the classifier of the
// candidate's protocol. Never fails.
ClientError classify_error_reply(const registry::Candidate& candidate, const http::UpstreamResponse& reply);

// A 2xx reply read whole into the neutral reply. A body that does not read as the protocol's
// reply is the Decode error naming the provider (which ends the request: Decode never moves on).
// A reply that is an error object is classified like an error reply: only its start when it is
// long, after the client's `secrets` (when given) were masked in it. `keep` says whether the
// neutral reply keeps the upstream reply whole (a reader that renders it at once needs not).
Result<gateway::GatewayResponse> read_whole_reply(const registry::Candidate& candidate,
                                                  const http::UpstreamResponse& reply,
                                                  const secrets::SecretSet* secrets = nullptr,
                                                  gateway::KeepUpstream keep = gateway::KeepUpstream::Yes);

// Wraps the 2xx response of a streamed request to `candidate` in its protocol's reader, body
// unread. `idle_timeout_secs` bounds every wait for body data (none: no idle limit);
// `include_usage` is the prepared request's (a protocol whose usage arrives spread over its
// events reports it in a last chunk only when asked to); `secrets` (may be null) are masked in a
// long error event's text before it is cut.
StreamReader open_stream_reader(const registry::Candidate& candidate, http::Response response,
                                std::optional<std::uint64_t> idle_timeout_secs, bool include_usage,
                                std::shared_ptr<const secrets::SecretSet> secrets = nullptr);

}  // namespace sorvane::protocol
