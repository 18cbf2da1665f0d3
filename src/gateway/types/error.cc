/*
 * Turns a failed upstream response into a ClientError with a kind and the details found in its
 * body. Both classify functions first read the body leniently, then try sources for the kind from
 * the most specific to the least, and stop at the first that answers. The OpenAI-compatible path
 * asks the provider's hooks and the error code before the status and type tables; the Anthropic
 * path uses its own tables alone. A fallback on the status settles what is left, so a kind always
 * results. The only shared state is the quirk map, which is constant once built.
 */
#include "gateway/types/error.h"

#include <array>
#include <utility>

#include "json/reader.h"
#include "json/value.h"

namespace sorvane::gateway {
namespace {

using K = ErrorKind;

struct CodeRow {
  std::string_view code;
  K kind;
};
struct StatusRow {
  std::uint16_t status;
  K kind;
};
struct TypeRow {
  std::string_view type;
  K kind;
};

// Asked before the status, because a code says more: a 429 with "insufficient_quota" becomes
// InsufficientQuota, where the status alone would give RateLimitExceeded. Codes must match
// exactly, case included.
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

// A status listed here hides the error type, so add one only if it has a single meaning. 404 has
// no row: it is ModelNotFound with type "not_found_error", and UpstreamStatus when neither code,
// hook nor type settles it.
constexpr std::array kOpenAiStatusTable{
    StatusRow{401, K::InvalidApiKey},
    StatusRow{403, K::PermissionDenied},
    StatusRow{429, K::RateLimitExceeded},
    StatusRow{503, K::Overloaded},
};

constexpr std::array kOpenAiTypeTable{
    TypeRow{"api_error", K::UpstreamServer},
    TypeRow{"not_found_error", K::ModelNotFound},
    TypeRow{"rate_limit_error", K::RateLimitExceeded},
    TypeRow{"overloaded_error", K::Overloaded},
    TypeRow{"permission_error", K::PermissionDenied},
    TypeRow{"authentication_error", K::InvalidApiKey},
    TypeRow{"invalid_request_error", K::UpstreamInvalid},
};

// 503 has no row here, so it is Overloaded only when the type is "overloaded_error"; without a
// known type the fallback makes it UpstreamServer.
constexpr std::array kAnthropicStatusTable{
    StatusRow{401, K::InvalidApiKey},
    StatusRow{402, K::InsufficientQuota},
    StatusRow{403, K::PermissionDenied},
    StatusRow{404, K::ModelNotFound},
    StatusRow{413, K::ContextLengthExceeded},
    StatusRow{429, K::RateLimitExceeded},
    StatusRow{529, K::Overloaded},
};

constexpr std::array kAnthropicTypeTable{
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

// The status wins over the type: 401 with "rate_limit_error" gives InvalidApiKey. An empty result
// means that neither table knows the response, and the caller goes on to the fallback.
template <std::size_t NS, std::size_t NT>
std::optional<K> by_status_then_type(const std::array<StatusRow, NS>& statuses, const std::array<TypeRow, NT>& types,
                                     std::uint16_t status, std::optional<std::string_view> error_type) {
  for (const auto& row : statuses)
    if (row.status == status) return row.kind;
  if (error_type)
    for (const auto& row : types)
      if (row.type == *error_type) return row.kind;
  return std::nullopt;
}

// The view borrows the string's bytes, so it must be used before the string is moved or destroyed.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// The body as message text. Bytes that are not UTF-8 are replaced by U+FFFD, so the message
// stays a valid text when it reaches the error record and Python.
std::string body_text(std::string_view body) {
  std::string out;
  // A starting size only: a replacement takes three bytes, so a body with invalid bytes can
  // outgrow it.
  out.reserve(body.size());
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  const std::size_t n = body.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Stays 0 for a byte that cannot start a sequence: 0x80 to 0xC1 and 0xF5 to 0xFF.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // The narrowed second byte rules out overlong forms (after E0 and F0), surrogates (after ED)
      // and values above U+10FFFF (after F4).
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    std::size_t good = 0;  // bytes of a valid prefix, the lead byte included
    if (len != 0) {
      good = 1;
      // Also stops at the end of the body, so a sequence cut off there counts as invalid and is
      // never read past the end.
      while (good < len && i + good < n) {
        unsigned char b = p[i + good];
        unsigned char blo = good == 1 ? lo : 0x80, bhi = good == 1 ? hi : 0xBF;
        if (b < blo || b > bhi) break;
        ++good;
      }
    }
    if (len != 0 && good == len) {
      out.append(body.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // E2 82 41 has a valid prefix of two bytes: one replacement is written, and 41 is then read
      // by itself as "A". A bad lead byte has good at 0 and must still advance by 1, or the loop
      // would not end.
      i += good == 0 ? 1 : good;  // one replacement per maximal invalid prefix
    }
  }
  return out;
}

// Moves the strings out of `fields`, so the kind must be settled before the call. The whole body
// serves as message only if no message was read; an empty message string counts as read.
UpstreamError upstream_error(std::string_view provider, std::uint16_t status, std::string_view body,
                             ErrorBodyFields&& fields, std::optional<std::string> request_id,
                             std::optional<std::uint64_t> retry_after, bool keep_code) {
  UpstreamError e;
  e.provider = provider;
  e.status = status;
  e.message = fields.message ? std::move(*fields.message) : body_text(body);
  e.error_type = std::move(fields.error_type);
  if (keep_code) e.code = std::move(fields.code);
  e.request_id = std::move(request_id);
  e.retry_after = retry_after;
  return e;
}

// Copies the text, so the error does not depend on the caller's buffer.
std::optional<std::string> owned(std::optional<std::string_view> s) {
  if (!s) return std::nullopt;
  return std::string(*s);
}

// A member of another type counts as absent: a numeric "code" of 429 is ignored, not converted to
// text.
std::optional<std::string> string_member(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

}  // namespace

// Never fails: a body that is not JSON, or not an object, gives empty fields, and classification
// goes on with the status. The strings are copied out because the parsed value ends with this
// function.
ErrorBodyFields read_error_body(std::string_view body) {
  ErrorBodyFields fields;
  auto parsed = json::parse_value(body);
  if (!parsed.ok()) return fields;
  const json::Object* top = parsed->if_object();
  if (top == nullptr) return fields;
  // Read before "error" is looked up, so the id is kept even when that member is missing.
  fields.request_id = string_member(*top, "request_id");
  const json::Value* error = top->find("error");
  if (error == nullptr) return fields;
  if (const json::Object* eo = error->if_object()) {
    fields.error_type = string_member(*eo, "type");
    fields.code = string_member(*eo, "code");
    fields.message = string_member(*eo, "message");
  }
  return fields;
}

// 402 has no row in the OpenAI status table; without this hook and with no known type it would end
// as UpstreamStatus.
std::optional<ErrorKind> deepseek_error_quirk(std::uint16_t status, std::optional<std::string_view>) {
  if (status == 402) return K::InsufficientQuota;
  return std::nullopt;
}

// Runs ahead of the status table, so a 401 with type "CreditsError" is InsufficientQuota, not
// InvalidApiKey.
std::optional<ErrorKind> opencode_error_quirk(std::uint16_t, std::optional<std::string_view> error_type) {
  if (error_type && *error_type == "CreditsError") return K::InsufficientQuota;
  return std::nullopt;
}

ProviderErrorQuirks build_provider_error_quirks() {
  ProviderErrorQuirks quirks;
  quirks.emplace("deepseek", ProviderErrorQuirk{nullptr, &deepseek_error_quirk});
  quirks.emplace("opencode", ProviderErrorQuirk{nullptr, &opencode_error_quirk});
  return quirks;
}

const ProviderErrorQuirks& provider_error_quirks() {
  // A function-local static is built once, under the language's one-time initialisation;
  // a second thread arriving during the build waits for it.
  static const ProviderErrorQuirks quirks = build_provider_error_quirks();
  return quirks;
}

// A provider without an entry gets an empty quirk, so callers test each hook before calling it.
ProviderErrorQuirk provider_error_quirk(std::string_view provider) {
  const auto& quirks = provider_error_quirks();
  auto it = quirks.find(provider);
  return it == quirks.end() ? ProviderErrorQuirk{} : it->second;
}

std::optional<ErrorKind> classify_by_code(std::string_view code) {
  for (const auto& row : kCodeTable)
    if (row.code == code) return row.kind;
  return std::nullopt;
}

std::optional<ErrorKind> classify_by_status_and_type(std::uint16_t status, std::optional<std::string_view> error_type) {
  return by_status_then_type(kOpenAiStatusTable, kOpenAiTypeTable, status, error_type);
}

std::optional<ErrorKind> classify_anthropic_by_status_and_type(std::uint16_t status,
                                                               std::optional<std::string_view> error_type) {
  return by_status_then_type(kAnthropicStatusTable, kAnthropicTypeTable, status, error_type);
}

// The last resort, which has an answer for any status: 422 gives UpstreamInvalid, 502
// UpstreamServer, and 418 UpstreamStatus.
ErrorKind classify_by_status_fallback(std::uint16_t status) {
  if (status == 400 || status == 422) return K::UpstreamInvalid;
  if (status >= 500 && status <= 599) return K::UpstreamServer;
  return K::UpstreamStatus;
}

ClientError classify_openai_compat_error(std::string_view provider, std::uint16_t status, std::string_view body,
                                         std::optional<std::uint64_t> retry_after,
                                         std::optional<std::string_view> request_id) {
  ErrorBodyFields fields = read_error_body(body);
  const ProviderErrorQuirk quirk = provider_error_quirk(provider);

  std::optional<K> kind;
  // An unknown code is no dead end: `kind` stays empty and the status step below runs as if no
  // code had been sent.
  if (fields.code) {
    if (quirk.code_hook) kind = quirk.code_hook(*fields.code);
    if (!kind) kind = classify_by_code(*fields.code);
  }
  if (!kind) {
    // The hook comes first so that a provider can override a row of the shared tables.
    if (quirk.status_hook) kind = quirk.status_hook(status, view(fields.error_type));
    if (!kind) kind = classify_by_status_and_type(status, view(fields.error_type));
  }
  if (!kind) kind = classify_by_status_fallback(status);

  return ClientError::upstream(
      *kind, upstream_error(provider, status, body, std::move(fields), owned(request_id), retry_after, true));
}

// Neither the body's code nor the provider quirks affect the kind here, and the false passed at
// the end leaves the code out of the error.
ClientError classify_anthropic_error(std::string_view provider, std::uint16_t status, std::string_view body,
                                     std::optional<std::uint64_t> retry_after,
                                     std::optional<std::string_view> request_id) {
  ErrorBodyFields fields = read_error_body(body);
  std::optional<K> kind = classify_anthropic_by_status_and_type(status, view(fields.error_type));
  if (!kind) kind = classify_by_status_fallback(status);

  // The id passed in wins over the one from the body. It is taken in a statement of its own,
  // before `fields` is handed over below.
  std::optional<std::string> rid = request_id ? owned(request_id) : std::move(fields.request_id);
  return ClientError::upstream(*kind,
                               upstream_error(provider, status, body, std::move(fields), std::move(rid), retry_after, false));
}

}  // namespace sorvane::gateway
