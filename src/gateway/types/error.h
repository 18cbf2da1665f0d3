// Classification of upstream error replies.
//
// A provider that answers outside 200..299 is turned into one of the upstream kinds of
// `ClientError` (RateLimitExceeded .. UpstreamStatus). The kind decides whether failover moves
// on and fixes the status, type and code the caller sees. OpenAI-compatible providers are
// classified by code, then by a per-provider quirk, then by status and type; Anthropic replies
// (and Anthropic stream error events, passed with status 200) by status and type alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

// The library-wide error type lives in src/error.h; a plain "error.h" here would name this file.
#include "../../error.h"

namespace sorvane::gateway {

using ErrorKind = ClientError::Kind;

// What the error object of a reply body says. Each member is present only when the body is a
// JSON object whose "error" member is an object holding that member as a JSON string.
struct ErrorBodyFields {
  std::optional<std::string> error_type;  // error.type
  std::optional<std::string> code;        // error.code
  std::optional<std::string> message;     // error.message
  std::optional<std::string> request_id;  // the body's top-level "request_id" (read by the Anthropic classifier)
};

// Reads the error fields of a reply body. A body that is not one JSON value (whitespace
// around it allowed) yields no fields.
ErrorBodyFields read_error_body(std::string_view body);

// Per-provider hooks, asked before the generic tables. A null hook answers nothing.
struct ProviderErrorQuirk {
  using CodeHook = std::optional<ErrorKind> (*)(std::string_view code);
  using StatusHook = std::optional<ErrorKind> (*)(std::uint16_t status, std::optional<std::string_view> error_type);
  CodeHook code_hook = nullptr;
  StatusHook status_hook = nullptr;
};

using ProviderErrorQuirks = std::unordered_map<std::string_view, ProviderErrorQuirk>;

// deepseek: 402 is an exhausted balance.
std::optional<ErrorKind> deepseek_error_quirk(std::uint16_t status, std::optional<std::string_view> error_type);
// opencode: the error type "CreditsError" is an exhausted balance, whatever the status.
std::optional<ErrorKind> opencode_error_quirk(std::uint16_t status, std::optional<std::string_view> error_type);

ProviderErrorQuirks build_provider_error_quirks();
// The process-wide table, built once on first use and read without locking afterwards.
const ProviderErrorQuirks& provider_error_quirks();
// The quirk of `provider` (exact name), or the default quirk whose hooks answer nothing.
ProviderErrorQuirk provider_error_quirk(std::string_view provider);

// The OpenAI-compatible code table (exact match of the whole code).
std::optional<ErrorKind> classify_by_code(std::string_view code);
// The OpenAI-compatible status table, then (only when the status matched nothing) its type table.
std::optional<ErrorKind> classify_by_status_and_type(std::uint16_t status, std::optional<std::string_view> error_type);
// The Anthropic status table, then its type table.
std::optional<ErrorKind> classify_anthropic_by_status_and_type(std::uint16_t status,
                                                               std::optional<std::string_view> error_type);
// What is left when no table answered: 400 and 422 are UpstreamInvalid, 500..599 UpstreamServer,
// anything else UpstreamStatus.
ErrorKind classify_by_status_fallback(std::uint16_t status);

// Classifies an OpenAI-compatible error reply. Never fails. The message is the upstream's
// error message, else the whole body as text, kept whole.
ClientError classify_openai_compat_error(std::string_view provider, std::uint16_t status, std::string_view body,
                                         std::optional<std::uint64_t> retry_after,
                                         std::optional<std::string_view> request_id);

// Classifies an Anthropic error reply or stream error event. Never fails. No code is read; a
// request id missing from the response is taken from the body's top-level "request_id".
ClientError classify_anthropic_error(std::string_view provider, std::uint16_t status, std::string_view body,
                                     std::optional<std::uint64_t> retry_after,
                                     std::optional<std::string_view> request_id);

}  // namespace sorvane::gateway
