// Classification of the error replies of OpenAI-compatible providers.
//
// The kind is decided by the reply's error code, then by a per-provider quirk, then by status and
// type, then by the status alone (the shared steps are in gateway/types/error_reply.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "error.h"
#include "gateway/types/error_reply.h"

namespace sorvane::openai_compat {

using gateway::ErrorKind;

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
// The process-wide table, built once on first use and read without locking afterwards; it is
// never destroyed (threads may read it while the process exits).
const ProviderErrorQuirks& provider_error_quirks();
// The quirk of `provider` (exact name), or the default quirk whose hooks answer nothing.
ProviderErrorQuirk provider_error_quirk(std::string_view provider);

// The code table (exact match of the whole code).
std::optional<ErrorKind> classify_by_code(std::string_view code);
// The status table, then (only when the status matched nothing) the type table.
std::optional<ErrorKind> classify_by_status_and_type(std::uint16_t status, std::optional<std::string_view> error_type);

// Classifies an OpenAI-compatible error reply or error event of `provider`. Never fails. The
// message is the fields' (kept whole).
ClientError classify_openai_compat_error(std::string_view provider, gateway::ErrorReply reply);

// Whether `text` is an error object instead of a chunk or a reply: a JSON object that has an
// "error" member and no "choices" member. Providers send one as the data of a stream event when a
// stream fails (with or without an "event: error" line), and some as the whole body of a reply
// whose status already said 200 when the failure came. Such an error is classified like an error
// reply with the status of the response it came in (200 for a stream event): no status rule
// applies to a 2xx status, so the code and type decide.
bool is_openai_compat_error_object(std::string_view text);

}  // namespace sorvane::openai_compat
