// What the classifiers of upstream error replies share.
//
// A provider that answers outside 200..299 is turned into one of the upstream kinds of
// `ClientError` (RateLimitExceeded .. UpstreamStatus) by its protocol's classifier
// (`gateway/openai_compat/api/chat_completions/error_classifier.h`, `gateway/anthropic/api/messages/error_classifier.h`).
// The kind decides whether failover moves on and fixes the status, type and code the caller sees.
// Both classifiers read the body's error object the same way, look their status-and-type tables
// up the same way, fall back on the status alike and keep the upstream message whole; those steps
// live here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

namespace sorvane::gateway {

using ErrorKind = ClientError::Kind;

// What the error object of a reply body says. Each member is present only when the body is a
// JSON object whose "error" member is an object holding that member as a JSON string.
struct ErrorBodyFields {
  std::optional<std::string> error_type;  // error.type
  std::optional<std::string> code;        // error.code
  std::optional<std::string> message;     // error.message
  std::optional<std::string> request_id;  // the body's top-level "request_id" (read by the Anthropic classifier)

  std::optional<std::string_view> type() const {
    if (!error_type) return std::nullopt;
    return std::string_view(*error_type);
  }
};

// Reads the error fields of a reply body. A body that is not one JSON value (whitespace
// around it allowed) yields no fields.
ErrorBodyFields read_error_body(std::string_view body);

// One row of a protocol's status table, and of its type table.
struct StatusRow {
  std::uint16_t status;
  ErrorKind kind;
};
struct TypeRow {
  std::string_view type;
  ErrorKind kind;
};

// A protocol's status-and-type lookup: the status table first; the type table only when the
// status matched nothing (and there is a type).
std::optional<ErrorKind> classify_by_tables(std::span<const StatusRow> statuses, std::span<const TypeRow> types,
                                            std::uint16_t status, std::optional<std::string_view> error_type);

// What is left when no table answered: 400 and 422 are UpstreamInvalid, 500..599 UpstreamServer,
// anything else UpstreamStatus.
ErrorKind classify_by_status_fallback(std::uint16_t status);

// The payload of a classified reply: `provider` and `status` as given; the message is the
// upstream's error message, else the whole body as text (bytes that are not UTF-8 replaced by
// U+FFFD), kept whole; the error type and code as read from the body; the request id and the
// retry delay as given.
UpstreamError upstream_error_of(std::string_view provider, std::uint16_t status, std::string_view body,
                                ErrorBodyFields&& fields, std::optional<std::string> request_id,
                                std::optional<std::uint64_t> retry_after);

}  // namespace sorvane::gateway
