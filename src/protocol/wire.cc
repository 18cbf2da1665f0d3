/*
 * Turns a candidate's protocol index into an array subscript and forwards each step to the
 * function held in that row. Only prepare_request adds steps of its own, awaiting the credential
 * once the row has built the request. The other three are synchronous forwards that pass on the
 * provider's name, so the candidate they get needs a non-null provider. No state is kept between
 * calls.
 */
#include "protocol/wire.h"

#include <cstddef>
#include <iterator>
#include <utility>

#include "credentials.h"
#include "gateway/types/error_reply.h"
#include "protocol/anthropic/messages/transport.h"
#include "protocol/openai_compat/chat_completions/transport.h"
#include "protocol/row.h"

namespace sorvane::protocol {
namespace {

using registry::Candidate;

// The operation rows, one per protocol descriptor row and in the same order.
constexpr const ProtocolRow* kRows[] = {&openai_compat::kRow, &anthropic::kRow};

// row_of subscripts the table without a check, so a row out of place would speak the wrong
// protocol. With the two rows swapped, kRows[0] has index 1, the comparison with 0 fails and the
// build stops.
consteval bool rows_line_up() {
  for (std::size_t i = 0; i < std::size(kRows); ++i)
    if (kRows[i]->protocol.index() != i) return false;
  return true;
}
// The size is compared as well because rows_line_up walks only the rows present: a table missing
// its last row would pass it, and row_of would read past the end.
static_assert(std::size(kRows) == registry::kProtocolCount && rows_line_up(),
              "the seam holds one operation row per protocol row, in the protocol rows' order");

const ProtocolRow& row_of(const Candidate& candidate) { return *kRows[candidate.protocol.index()]; }

}  // namespace

runtime::Task<Result<PreparedRequest>> prepare_request(const Candidate& candidate, std::string_view base_url,
                                                       gateway::GatewayRequest request, bool streamed) {
  // The request is not moved from here, since include_usage is still read from it at the end.
  Result<http::Request> built = row_of(candidate).build_request(candidate, base_url, request, streamed);
  if (!built) co_return err(std::move(built).error());
  built.value().streamed = streamed;
  // A null credential means the provider is sent none, so the built request goes out as it is.
  if (candidate.credential) {
    Result<void> applied = co_await credentials::apply_credential(built.value(), *candidate.credential);
    if (!applied) co_return err(std::move(applied).error());
  }
  co_return PreparedRequest{std::move(built).value(), request.include_usage.value_or(false)};
}

ClientError classify_error_reply(const Candidate& candidate, const http::UpstreamResponse& reply) {
  return row_of(candidate).classify_error(
      candidate.provider->name,
      gateway::ErrorReply{reply.status, gateway::read_error_body(reply.body), reply.retry_after, reply.request_id});
}

Result<gateway::GatewayResponse> read_whole_reply(const Candidate& candidate, const http::UpstreamResponse& reply,
                                                  const secrets::SecretSet* secrets, gateway::KeepUpstream keep) {
  return row_of(candidate).read_reply(candidate.provider->name, reply, secrets, keep);
}

StreamReader open_stream_reader(const Candidate& candidate, http::Response response,
                                std::optional<std::uint64_t> idle_timeout_secs, bool include_usage,
                                std::shared_ptr<const secrets::SecretSet> secrets) {
  return row_of(candidate).open_stream(std::move(response), candidate.provider->name, idle_timeout_secs,
                                       include_usage, std::move(secrets));
}

}  // namespace sorvane::protocol
