// Refusal of OpenAI-only sampling parameters for candidates served over the Anthropic protocol:
// the first step of rendering a request for this protocol.
//
// The anthropic renderer would silently leave these parameters out; a request that set one of
// them to a value that changes the answer is refused instead, naming the first offender. Only
// Anthropic candidates are checked; OpenAI-compatible ones receive the parameters as written.
#pragma once

#include <optional>
#include <string_view>

#include "error.h"
#include "gateway/types/request.h"
#include "json/value.h"

namespace sorvane::anthropic {

// True when `v` is a number whose value, as a double, is not 0 (so 0, 0.0 and -0.0 are zero).
bool json_number_is_nonzero(const json::Value& v);

// The parameter table walked over the request-level "openai_compat" namespace (the caller's own
// values of the OpenAI-only fields), in this order: `n` (a non-negative integer of at least 2),
// `frequency_penalty` and `presence_penalty` (non-zero numbers), `logprobs` (true), `top_logprobs`
// (a non-negative integer other than 0), `logit_bias` (a non-empty object), `seed` (any number).
// Returns the name of the first parameter whose test holds, or none. `ns` may be null or hold a
// value that is not an object: nothing is refused then.
std::optional<std::string_view> first_openai_only_parameter(const json::Value* ns);

// Asked before a request is rendered for an Anthropic candidate: InvalidInput naming the first
// OpenAI-only parameter set in the request-level "openai_compat" extras, or none.
std::optional<ClientError> openai_only_parameter(const gateway::GatewayRequest& request);

// The InvalidInput refusal for `parameter`.
ClientError openai_only_parameter_error(std::string_view parameter);

}  // namespace sorvane::anthropic
