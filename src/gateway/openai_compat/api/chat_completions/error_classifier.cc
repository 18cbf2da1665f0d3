/*
 * Decides which ErrorKind an upstream's error reply stands for, and tells whether a text is an
 * error object at all. Classification goes from the most specific evidence to the least: the
 * body's code, then status and type, then the status alone. In the first two steps a provider's
 * own hook is asked before the shared tables, and the first answer stands. The hooks sit in a map
 * keyed by provider name, built on first use.
 */
#include "gateway/openai_compat/api/chat_completions/error_classifier.h"

#include <array>
#include <string>
#include <utility>

#include "base/no_destructor.h"
#include "json/reader.h"

namespace sorvane::openai_compat {
namespace {

using K = ErrorKind;
using gateway::StatusRow;
using gateway::TypeRow;

struct CodeRow {
  std::string_view code;
  K kind;
};

// Codes are compared whole and case-sensitively, and a code not listed here leaves the decision to
// the status and type.
constexpr std::array kCodeTable{
    CodeRow{"content_filter", K::ContentFilter},
    CodeRow{"content_policy_violation", K::ContentFilter},
    CodeRow{"model_not_found", K::ModelNotFound},
    CodeRow{"invalid_api_key", K::InvalidApiKey},
    CodeRow{"insufficient_quota", K::InsufficientQuota},
    CodeRow{"billing_hard_limit_reached", K::InsufficientQuota},
    CodeRow{"rate_limit_exceeded", K::RateLimitExceeded},
    CodeRow{"context_length_exceeded", K::ContextLengthExceeded},
};

constexpr std::array kStatusTable{
    StatusRow{401, K::InvalidApiKey},
    StatusRow{402, K::InsufficientQuota},  // "payment required": the account's credit is spent
    StatusRow{403, K::PermissionDenied},
    StatusRow{429, K::RateLimitExceeded},
    StatusRow{503, K::Overloaded},
};

constexpr std::array kTypeTable{
    TypeRow{"api_error", K::UpstreamServer},
    TypeRow{"not_found_error", K::ModelNotFound},
    TypeRow{"rate_limit_error", K::RateLimitExceeded},
    TypeRow{"overloaded_error", K::Overloaded},
    TypeRow{"permission_error", K::PermissionDenied},
    TypeRow{"authentication_error", K::InvalidApiKey},
    TypeRow{"invalid_request_error", K::UpstreamInvalid},
};

}  // namespace

// The type is ignored: a 402 gives this kind whatever the body says, and any other status goes on
// to the shared tables.
std::optional<ErrorKind> deepseek_error_quirk(std::uint16_t status, std::optional<std::string_view>) {
  if (status == 402) return K::InsufficientQuota;
  return std::nullopt;
}

// The status is ignored, so a "CreditsError" sent with 401 is a spent quota, although kStatusTable
// lists 401 as an invalid key.
std::optional<ErrorKind> opencode_error_quirk(std::uint16_t, std::optional<std::string_view> error_type) {
  if (error_type && *error_type == "CreditsError") return K::InsufficientQuota;
  return std::nullopt;
}

ProviderErrorQuirks build_provider_error_quirks() {
  ProviderErrorQuirks quirks;
  // The first slot is the code hook, unused by both providers, and the second is the status hook.
  quirks.emplace("deepseek", ProviderErrorQuirk{nullptr, &deepseek_error_quirk});
  quirks.emplace("opencode", ProviderErrorQuirk{nullptr, &opencode_error_quirk});
  return quirks;
}

const ProviderErrorQuirks& provider_error_quirks() {
  // A function-local static is built once, under the language's one-time initialisation; a
  // second thread arriving during the build waits for it. Never destroyed: a loop thread may still
  // classify a reply while the process exits.
  static const NoDestructor<ProviderErrorQuirks> quirks(build_provider_error_quirks());
  return *quirks;
}

ProviderErrorQuirk provider_error_quirk(std::string_view provider) {
  const auto& quirks = provider_error_quirks();
  auto it = quirks.find(provider);
  // A provider without an entry gets an empty quirk, so callers must test each hook before calling
  // it.
  return it == quirks.end() ? ProviderErrorQuirk{} : it->second;
}

std::optional<ErrorKind> classify_by_code(std::string_view code) {
  for (const auto& row : kCodeTable)
    if (row.code == code) return row.kind;
  return std::nullopt;
}

std::optional<ErrorKind> classify_by_status_and_type(std::uint16_t status, std::optional<std::string_view> error_type) {
  return gateway::classify_by_tables(kStatusTable, kTypeTable, status, error_type);
}

ClientError classify_openai_compat_error(std::string_view provider, gateway::ErrorReply reply) {
  const gateway::ErrorBodyFields& fields = reply.fields;
  const std::uint16_t status = reply.status;
  const ProviderErrorQuirk quirk = provider_error_quirk(provider);

  std::optional<K> kind;
  // A known code outranks the status: a 429 with code "insufficient_quota" becomes
  // InsufficientQuota, not RateLimitExceeded. An unknown code leaves `kind` empty and the next
  // step runs.
  if (fields.code) {
    if (quirk.code_hook) kind = quirk.code_hook(*fields.code);
    if (!kind) kind = classify_by_code(*fields.code);
  }
  if (!kind) {
    if (quirk.status_hook) kind = quirk.status_hook(status, fields.type());
    if (!kind) kind = classify_by_status_and_type(status, fields.type());
  }
  // `*kind` is read unconditionally below, so this last step has to yield a kind for whatever
  // status reaches it.
  if (!kind) kind = gateway::classify_by_status_fallback(status);

  // The request id is copied out before `reply` is moved. `fields` refers into `reply` as well, so
  // it must not be used after that move.
  std::optional<std::string> rid;
  if (reply.request_id) rid.emplace(*reply.request_id);
  return ClientError::upstream(*kind, gateway::upstream_error_of(provider, std::move(reply), std::move(rid)));
}

bool is_openai_compat_error_object(std::string_view text) {
  // Only the keys of the top level are looked at, one at a time: a value is held (as text) only
  // while it is passed over, so a body of millions of keys costs no more than one of them.
  json::Reader r(text, json::Containers::AsText);
  if (r.peek_ws() != '{' || !r.enter()) return false;
  r.eat();
  bool first = true, ok = true, error = false, choices = false;
  for (;;) {
    std::string_view key;
    // A positive result means a key was read, zero the end of the object, and a negative one a
    // syntax error.
    const int k = r.next_key(first, key);
    if (k <= 0) {
      ok = k == 0;
      break;
    }
    // Only the keys' presence counts, so {"error":null} qualifies, while {"error":{},"choices":[]}
    // does not. The loop goes on after both are seen, because a later syntax error must still make
    // the answer false.
    error = error || key == "error";
    choices = choices || key == "choices";
    json::Value passed;
    if (!r.object_colon() || !r.read_value(passed)) {
      ok = false;
      break;
    }
  }
  // Both ways out of the loop pass here, which pairs this call with the enter() above.
  r.leave();
  return r.finish_object(ok) && r.finish_text() && error && !choices;
}


}  // namespace sorvane::openai_compat
