// One protocol's operation row at the seam: the four operations every protocol exports, with the
// same signatures. The seam (protocol/wire.h) keeps one operation row per protocol in a table, in
// the order of the protocols' descriptor rows (registry/protocol.h: name, pass-through namespace,
// surfaces), which is checked when compiling, and looks the candidate's row up for every step. A
// protocol's operation row is defined beside its transport, under protocol/<protocol>/, in a
// namespace of its own (protocol::<protocol>). A protocol is added by writing its two folders
// (gateway/<protocol>/, protocol/<protocol>/), its descriptor row, and its operation row here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "error.h"
#include "gateway/types/error_reply.h"
#include "gateway/types/request.h"
#include "gateway/types/response.h"
#include "http/client.h"
#include "http/upstream_response.h"
#include "protocol/stream_reader.h"
#include "registry/lookup.h"
#include "registry/protocol.h"
#include "secrets.h"

namespace sorvane::protocol {

struct ProtocolRow {
  // The protocol this row speaks; its place in the seam's table is its descriptor row's.
  registry::Protocol protocol;

  // The POST of one attempt at `candidate`, without a credential: the protocol's refusals of the
  // neutral request first (nothing rendered), then the request rendered for the protocol (a
  // renderer's refusal is returned), its rendered `stream` flag checked against `streamed`
  // (InvalidInput, see `check_stream_flag`), and the POST built for `base_url` (Internal when it
  // cannot be).
  Result<http::Request> (*build_request)(const registry::Candidate& candidate, std::string_view base_url,
                                         const gateway::GatewayRequest& request, bool streamed);

  // The error that an error reply (or a stream's error event) of `provider` stands for, from
  // its parsed fields. Never fails.
  ClientError (*classify_error)(std::string_view provider, gateway::ErrorReply reply);

  // A 2xx reply read whole into the neutral reply. A body that does not read as the protocol's
  // reply is the Decode error naming `provider`, or the provider's error when the protocol's
  // replies can carry one with a 2xx status (classified from only its start when it is long,
  // after `secrets`, when given, were masked in it). `keep` says whether the neutral reply keeps
  // the upstream reply whole.
  Result<gateway::GatewayResponse> (*read_reply)(std::string_view provider, const http::UpstreamResponse& reply,
                                                 const secrets::SecretSet* secrets, gateway::KeepUpstream keep);

  // The 2xx response of a streamed request wrapped in the protocol's reader, body unread (see
  // `open_stream_reader`, protocol/wire.h).
  StreamReader (*open_stream)(http::Response response, std::string_view provider,
                              std::optional<std::uint64_t> idle_timeout_secs, bool include_usage,
                              std::shared_ptr<const secrets::SecretSet> secrets);
};

// A rendered request's `stream` flag against what the road asks for: InvalidInput "a streamed
// request must carry stream: true", or "stream: true asks for {items}; a whole reply cannot carry
// them", where `items` names what a stream of the protocol delivers ("chunks", "events").
Result<void> check_stream_flag(bool stream_flag, bool streamed, std::string_view items);

}  // namespace sorvane::protocol
