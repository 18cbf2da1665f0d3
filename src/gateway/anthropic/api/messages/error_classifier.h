// Classification of the error replies of the Anthropic messages protocol, and of the error
// events of its streams (passed with status 200).
//
// The kind is decided by the status, then the error type, then the status alone (the shared
// steps are in gateway/types/error_reply.h); no error code is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "error.h"
#include "gateway/types/error_reply.h"

namespace sorvane::anthropic {

using gateway::ErrorKind;

// The status table, then the type table.
std::optional<ErrorKind> classify_anthropic_by_status_and_type(std::uint16_t status,
                                                               std::optional<std::string_view> error_type);

// Classifies an Anthropic error reply or stream error event of `provider`. Never fails. No code
// is read; a request id missing from the response is taken from the fields' (the body's
// top-level "request_id"). The message is the fields' (kept whole).
ClientError classify_anthropic_error(std::string_view provider, gateway::ErrorReply reply);

}  // namespace sorvane::anthropic
