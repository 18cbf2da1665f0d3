/*
 * Maps the HTTP status and error type of a failed Anthropic call to an ErrorKind and wraps the
 * reply in a ClientError. The two tables go to the shared lookup; when it finds nothing, a
 * fallback judges the status alone. The reply is then stripped of its code, given a request id and
 * moved into the result.
 */
#include "gateway/anthropic/api/messages/error_classifier.h"

#include <array>
#include <string>
#include <utility>

namespace sorvane::anthropic {
namespace {

using K = ErrorKind;
using gateway::StatusRow;
using gateway::TypeRow;

// Status 200 has no row, so a stream error event has to be settled by its type.
constexpr std::array kStatusTable{
    StatusRow{401, K::InvalidApiKey},
    StatusRow{402, K::InsufficientQuota},
    StatusRow{403, K::PermissionDenied},
    StatusRow{404, K::ModelNotFound},
    StatusRow{413, K::ContextLengthExceeded},
    StatusRow{429, K::RateLimitExceeded},
    StatusRow{529, K::Overloaded},
};

constexpr std::array kTypeTable{
    TypeRow{"api_error", K::UpstreamServer},
    TypeRow{"timeout_error", K::UpstreamServer},
    TypeRow{"billing_error", K::InsufficientQuota},
    TypeRow{"not_found_error", K::ModelNotFound},
    TypeRow{"permission_error", K::PermissionDenied},
    TypeRow{"rate_limit_error", K::RateLimitExceeded},
    TypeRow{"overloaded_error", K::Overloaded},
    TypeRow{"request_too_large", K::ContextLengthExceeded},
    TypeRow{"authentication_error", K::InvalidApiKey},
    TypeRow{"invalid_request_error", K::UpstreamInvalid},
};

}  // namespace

std::optional<ErrorKind> classify_anthropic_by_status_and_type(std::uint16_t status,
                                                               std::optional<std::string_view> error_type) {
  return gateway::classify_by_tables(kStatusTable, kTypeTable, status, error_type);
}

ClientError classify_anthropic_error(std::string_view provider, gateway::ErrorReply reply) {
  gateway::ErrorBodyFields& fields = reply.fields;
  std::optional<K> kind = classify_anthropic_by_status_and_type(reply.status, fields.type());
  if (!kind) kind = gateway::classify_by_status_fallback(reply.status);

  // `fields` refers into `reply`, so the reset also changes the reply passed on below.
  fields.code.reset();  // this protocol has no error codes
  // Settled before `reply` is moved; the response's own id wins over the body's.
  std::optional<std::string> rid =
      reply.request_id ? std::optional<std::string>(*reply.request_id) : std::move(fields.request_id);
  return ClientError::upstream(*kind, gateway::upstream_error_of(provider, std::move(reply), std::move(rid)));
}

}  // namespace sorvane::anthropic
