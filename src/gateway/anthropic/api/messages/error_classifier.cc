#include "gateway/anthropic/api/messages/error_classifier.h"

#include <array>
#include <string>
#include <utility>

namespace sorvane::anthropic {
namespace {

using K = ErrorKind;
using gateway::StatusRow;
using gateway::TypeRow;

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

ClientError classify_anthropic_error(std::string_view provider, std::uint16_t status, std::string_view body,
                                     std::optional<std::uint64_t> retry_after,
                                     std::optional<std::string_view> request_id) {
  gateway::ErrorBodyFields fields = gateway::read_error_body(body);
  std::optional<K> kind = classify_anthropic_by_status_and_type(status, fields.type());
  if (!kind) kind = gateway::classify_by_status_fallback(status);

  fields.code.reset();  // this protocol has no error codes
  std::optional<std::string> rid = request_id ? std::optional<std::string>(*request_id) : std::move(fields.request_id);
  return ClientError::upstream(
      *kind, gateway::upstream_error_of(provider, status, body, std::move(fields), std::move(rid), retry_after));
}

}  // namespace sorvane::anthropic
