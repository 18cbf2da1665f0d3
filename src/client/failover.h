// The whole-request road over a candidate chain: per-candidate attempt preparation (shared with
// streamed requests), the failover loop, and `complete`, which selects, resolves and runs the loop
// under the failover deadline.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "client/selection.h"
#include "error.h"
#include "gateway/openai_compat/api/chat_completions/request.h"
#include "gateway/openai_compat/api/chat_completions/response.h"
#include "protocol/wire.h"
#include "runtime/async.h"

namespace sorvane {
class Client;
}

namespace sorvane::client {

// Kinds that move a request on to its next candidate (whole requests, and streams before their
// first item): a failure another provider might not have.
bool moves_on(ClientError::Kind kind);

// One candidate's upstream request, ready to send: the caller's request copied and lifted into
// the neutral request with the candidate's upstream model name, then handed to the protocol seam
// (protocol/wire.h) with the provider's base URL, which renders it, checks its `stream` flag
// against `streamed`, builds the POST and puts the credential on it. Every failure is this
// attempt's error. `client`, `request` and `candidate` must outlive the step.
asio::awaitable<Result<protocol::PreparedRequest>> prepare_attempt(const Client& client,
                                                       const openai_compat::CreateChatCompletionRequest& request,
                                                       const Candidate& candidate, bool streamed);

// Tries the chain's candidates in order and returns the first reply a candidate delivers, rendered
// for the caller with `model` set to the candidate's requested key. Failures in the failover set are
// logged (their messages masked with the client's secrets) and recorded in `chain`; any other
// failure ends the request at once. The errors it returns are not masked yet: `complete` does that.
asio::awaitable<Result<openai_compat::CreateChatCompletionResponse>> complete_with_failover(
    const Client& client, const openai_compat::CreateChatCompletionRequest& request, CandidateChain& chain);

// The whole-reply operation on a parsed request: refuses `stream: true`, selects and resolves the
// models, then runs the failover loop (under the failover deadline when there are two or more
// candidates). Its error carries no secret of the client (masked with `Client::secrets`).
asio::awaitable<Result<openai_compat::CreateChatCompletionResponse>> complete(
    std::shared_ptr<const Client> client, openai_compat::CreateChatCompletionRequest request);

}  // namespace sorvane::client
