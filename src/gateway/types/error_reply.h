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

// What an upstream error says, as its protocol's classifier reads it: read from an error reply's
// body (`read_error_body`), or taken from an error event a protocol's stream reader has parsed.
struct ErrorBodyFields {
  std::optional<std::string> error_type;  // error.type
  std::optional<std::string> code;        // error.code
  std::string message;                    // error.message, else the whole body as text
  std::optional<std::string> request_id;  // the body's top-level "request_id" (read by the Anthropic classifier)

  std::optional<std::string_view> type() const {
    if (!error_type) return std::nullopt;
    return std::string_view(*error_type);
  }
};

// Reads the error fields of a reply body: each of the type, code and request id is present only
// when the body is a JSON object (whitespace around it allowed) whose "error" member is an object
// holding that member as a JSON string (the request id: the body's own top-level member); the
// message is error.message read the same way, else the whole body as text (bytes that are not
// UTF-8 replaced by U+FFFD), kept whole.
ErrorBodyFields read_error_body(std::string_view body);

// The error fields of an error reply or event, and what its response said beside them: what
// every protocol's classifier takes.
struct ErrorReply {
  std::uint16_t status = 0;  // the response's status (200 for an event of a stream)
  ErrorBodyFields fields;
  std::optional<std::uint64_t> retry_after;  // from the response's retry-after header
  std::optional<std::string_view> request_id;  // from the response's request id header
};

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

// The payload of a classified reply: `provider` and the reply's status as given; the message,
// error type and code as the fields hold them; the request id as given; the retry delay the
// reply's.
UpstreamError upstream_error_of(std::string_view provider, ErrorReply&& reply, std::optional<std::string> request_id);

}  // namespace sorvane::gateway
