/*
 * Builds the client's errors and turns them into message text, an OpenAI-style record and JSON.
 * Each factory pairs a `Kind` with one payload type, and `fmt` relies on that pairing when it
 * picks the payload by kind. For output, `to_openai_error` maps the kind to a status, type and
 * code and takes its message from `fmt`; `write_openai_error` then writes the record as JSON.
 * `edit_texts` changes the stored texts in place, so it must run before a message or record is
 * made, as those are copies.
 */
#include "error.h"

#include <array>
#include <charconv>
#include <type_traits>

#include "base/defect.h"
#include "json/text.h"

namespace sorvane {
namespace {

constexpr std::string_view kSerializes = "an OpenAiError is plain data and always serializes";

using Kind = ClientError::Kind;

// Errors travel by value through every layer; moving one must stay cheap and never throw.
static_assert(std::is_nothrow_move_constructible_v<ClientError>);
static_assert(std::is_nothrow_move_assignable_v<ClientError>);
static_assert(std::is_copy_constructible_v<ClientError>);

// Indexed by the numeric value of `Kind`, so the order must follow the enum. The array type
// rejects a surplus name, but a missing one would compile and leave an empty name at the end.
constexpr std::array<std::string_view, ClientError::kKindCount> kKindNames = {
    "InvalidInput",       "UnknownModel",     "MissingApiKey",     "CredentialResolution",
    "ProviderNotDeclared", "Connection",       "Decode",            "StreamTruncated",
    "StreamStalled",      "NotImplemented",   "Internal",          "InvalidRoster",
    "RateLimitExceeded",  "InsufficientQuota", "Overloaded",       "UpstreamServer",
    "ContextLengthExceeded", "ContentFilter", "InvalidApiKey",     "PermissionDenied",
    "ModelNotFound",      "UpstreamInvalid",  "UpstreamStatus",    "CandidatesExhausted",
    "DeadlineExceeded",
};

// Indexed by the numeric value of `ErrorClass`, with the same need to follow the enum's order.
constexpr std::array<std::string_view, 10> kClassNames = {
    "api_connection", "api_status", "bad_request",          "authentication", "permission_denied",
    "not_found",      "conflict",   "unprocessable_entity", "rate_limit",     "internal_server",
};

void append_decimal(std::string& out, std::uint64_t v) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so the buffer always suffices
  // and the result needs no error check. `to_chars` writes no NUL; `r.ptr` marks the end of the
  // digits.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Writes a name the way a list of names reads in messages: in double quotation marks, with the
// quotation mark and backslash escaped by a backslash, \t \r \n \0 as such and every other control
// character (C0, DEL, C1) as \u{hex}. Everything else, non-ASCII included, is copied.
void append_quoted_name(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto hex_escape = [&out](unsigned v) {
    out += "\\u{";
    if (v >= 16) out.push_back(kHex[v >> 4]);
    out.push_back(kHex[v & 15]);
    out.push_back('}');
  };
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Plain `char` may be signed; without the cast, bytes from 0x80 up could be negative and pass
    // the `c < 0x20` test, which would escape ordinary non-ASCII text.
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          hex_escape(c);
        } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
          hex_escape(static_cast<unsigned char>(s[i + 1]));  // U+0080..U+009F
          // The second byte was written as part of the escape and must not be looked at again.
          ++i;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// `type` and `code` are views, which may point to literals or into the error being mapped, so a
// `Mapping` must not outlive that error.
struct Mapping {
  std::optional<std::uint16_t> status;
  std::string_view type;
  std::optional<std::string_view> code;
};

}  // namespace

// ---- FailoverAttempt ----

FailoverAttempt::FailoverAttempt(std::string candidate, ClientError error)
    : candidate(std::move(candidate)), error(std::make_unique<ClientError>(std::move(error))) {}
// Copies the nested error itself, so the two attempts share nothing. The source must still hold
// its error: a moved-from attempt has a null pointer and must not be copied.
FailoverAttempt::FailoverAttempt(const FailoverAttempt& other)
    : candidate(other.candidate), error(std::make_unique<ClientError>(*other.error)) {}
FailoverAttempt::FailoverAttempt(FailoverAttempt&&) noexcept = default;
FailoverAttempt& FailoverAttempt::operator=(const FailoverAttempt& other) {
  // Self-assignment would only copy the nested error for nothing.
  if (this != &other) {
    candidate = other.candidate;
    error = std::make_unique<ClientError>(*other.error);
  }
  return *this;
}
FailoverAttempt& FailoverAttempt::operator=(FailoverAttempt&&) noexcept = default;
FailoverAttempt::~FailoverAttempt() = default;

// ---- names and classes ----

std::string_view kind_name(ClientError::Kind k) {
  // The cast accepts any stored value, so the range is asserted before the table is indexed.
  auto i = static_cast<std::size_t>(k);
  SORVANE_ASSERT(i < kKindNames.size(), "a ClientError kind is one of the 25 kinds");
  return kKindNames[i];
}

std::string_view error_class_name(ErrorClass c) {
  auto i = static_cast<std::size_t>(c);
  SORVANE_ASSERT(i < kClassNames.size(), kSerializes);
  return kClassNames[i];
}

// No status means no HTTP answer to classify, hence the connection class.
ErrorClass error_class_for_status(std::optional<std::uint16_t> status) {
  if (!status) return ErrorClass::ApiConnection;
  switch (*status) {
    case 400: return ErrorClass::BadRequest;
    case 401: return ErrorClass::Authentication;
    case 403: return ErrorClass::PermissionDenied;
    case 404: return ErrorClass::NotFound;
    case 409: return ErrorClass::Conflict;
    case 422: return ErrorClass::UnprocessableEntity;
    case 429: return ErrorClass::RateLimit;
    // Codes without a case of their own fall here: 503 gives InternalServer, while 418, or
    // anything else below 500, gives ApiStatus.
    default: return *status >= 500 ? ErrorClass::InternalServer : ErrorClass::ApiStatus;
  }
}

// ---- constructors ----

ClientError ClientError::invalid_input(std::string detail) {
  return {Kind::InvalidInput, Detail{std::move(detail)}};
}
ClientError ClientError::unknown_model(std::string model) {
  return {Kind::UnknownModel, UnknownModelPayload{std::move(model)}};
}
ClientError ClientError::missing_api_key(std::string_view provider, std::optional<std::string> key_variable) {
  return {Kind::MissingApiKey, MissingApiKeyPayload{provider, std::move(key_variable)}};
}
ClientError ClientError::credential_resolution(std::string_view provider, std::string detail) {
  return {Kind::CredentialResolution, CredentialResolutionPayload{provider, std::move(detail)}};
}
ClientError ClientError::provider_not_declared(std::string_view provider, std::string model) {
  return {Kind::ProviderNotDeclared, ProviderNotDeclaredPayload{provider, std::move(model)}};
}
ClientError ClientError::connection(std::string_view provider, std::string http_error) {
  return {Kind::Connection, ProviderDetail{provider, std::move(http_error)}};
}
ClientError ClientError::decode(std::string_view provider, std::string detail) {
  return {Kind::Decode, ProviderDetail{provider, std::move(detail)}};
}
ClientError ClientError::stream_truncated(std::string_view provider) {
  return {Kind::StreamTruncated, StreamTruncatedPayload{provider}};
}
ClientError ClientError::stream_stalled(std::string_view provider, std::uint64_t idle_secs) {
  return {Kind::StreamStalled, StreamStalledPayload{provider, idle_secs}};
}
ClientError ClientError::not_implemented(std::string feature) {
  return {Kind::NotImplemented, NotImplementedPayload{std::move(feature)}};
}
ClientError ClientError::internal(std::string detail) { return {Kind::Internal, Detail{std::move(detail)}}; }
ClientError ClientError::invalid_roster(std::string detail) {
  return {Kind::InvalidRoster, Detail{std::move(detail)}};
}
// This and the other factories that take an `UpstreamError` wrap it in `Upstream`, which is how
// `upstream_error` recognises them whatever their kind.
ClientError ClientError::rate_limit_exceeded(UpstreamError e) {
  return {Kind::RateLimitExceeded, Upstream(std::move(e))};
}
ClientError ClientError::insufficient_quota(UpstreamError e) {
  return {Kind::InsufficientQuota, Upstream(std::move(e))};
}
ClientError ClientError::overloaded(UpstreamError e) { return {Kind::Overloaded, Upstream(std::move(e))}; }
ClientError ClientError::upstream_server(UpstreamError e) {
  return {Kind::UpstreamServer, Upstream(std::move(e))};
}
ClientError ClientError::context_length_exceeded(UpstreamError e) {
  return {Kind::ContextLengthExceeded, Upstream(std::move(e))};
}
ClientError ClientError::content_filter(UpstreamError e) {
  return {Kind::ContentFilter, Upstream(std::move(e))};
}
ClientError ClientError::invalid_api_key(UpstreamError e) {
  return {Kind::InvalidApiKey, Upstream(std::move(e))};
}
ClientError ClientError::permission_denied(UpstreamError e) {
  return {Kind::PermissionDenied, Upstream(std::move(e))};
}
ClientError ClientError::model_not_found(UpstreamError e) {
  return {Kind::ModelNotFound, Upstream(std::move(e))};
}
ClientError ClientError::upstream_invalid(UpstreamError e) {
  return {Kind::UpstreamInvalid, Upstream(std::move(e))};
}
ClientError ClientError::upstream_status(UpstreamError e) {
  return {Kind::UpstreamStatus, Upstream(std::move(e))};
}
ClientError ClientError::candidates_exhausted(std::vector<std::string> names, std::vector<FailoverAttempt> attempts) {
  return {Kind::CandidatesExhausted, CandidatesExhaustedPayload{std::move(names), std::move(attempts)}};
}
ClientError ClientError::deadline_exceeded(std::vector<FailoverAttempt> attempts) {
  return {Kind::DeadlineExceeded, DeadlineExceededPayload{std::move(attempts)}};
}

// For callers that choose the kind at run time. With a kind outside the upstream group, `fmt`
// would look for a different payload type and `std::get` would throw, so the kind is asserted
// first.
ClientError ClientError::upstream(Kind k, UpstreamError e) {
  SORVANE_ASSERT(is_upstream_kind(k), "an upstream error has one of the upstream kinds");
  return {k, Upstream(std::move(e))};
}

// ---- accessors ----

const UpstreamError* ClientError::upstream_error() const {
  // Null for every other payload, which lets `to_openai_error` use the result as its test for an
  // upstream error. The pointer refers to data inside this error and is not the caller's to keep
  // beyond it.
  const auto* u = std::get_if<Upstream>(&payload_);
  return u ? u->error.get() : nullptr;
}

// Null means a kind that carries no attempts, while an empty vector means a failover error with
// none recorded.
const std::vector<FailoverAttempt>* ClientError::attempts() const {
  if (const auto* c = std::get_if<CandidatesExhaustedPayload>(&payload_)) return &c->attempts;
  if (const auto* d = std::get_if<DeadlineExceededPayload>(&payload_)) return &d->attempts;
  return nullptr;
}

// ---- editing ----

void ClientError::edit_texts(const std::function<void(std::string&)>& edit) {
  // Calls `edit_texts` on each nested error, so texts are reached at any depth of attempts within
  // attempts.
  auto edit_attempts = [&edit](std::vector<FailoverAttempt>& attempts) {
    for (FailoverAttempt& a : attempts) {
      edit(a.candidate);
      a.error->edit_texts(edit);
    }
  };
  // An absent text stays absent; `edit` is not called for it.
  auto edit_optional = [&edit](std::optional<std::string>& text) {
    if (text) edit(*text);
  };
  // The branch is chosen by payload type at compile time. A new payload type reaches the last
  // branch and stops the build until its texts are handled, so none can be missed silently.
  std::visit(
      [&](auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, Detail> || std::is_same_v<P, CredentialResolutionPayload> ||
                      std::is_same_v<P, ProviderDetail>) {
          edit(p.detail);
        } else if constexpr (std::is_same_v<P, UnknownModelPayload> || std::is_same_v<P, ProviderNotDeclaredPayload>) {
          // Only the model is edited. Provider names are left alone in every payload that has one.
          edit(p.model);
        } else if constexpr (std::is_same_v<P, MissingApiKeyPayload>) {
          edit_optional(p.key_variable);
        } else if constexpr (std::is_same_v<P, NotImplementedPayload>) {
          edit(p.feature);
        } else if constexpr (std::is_same_v<P, Upstream>) {
          // These are the upstream texts that reach the message or the record. Status and
          // `retry_after` are numbers, so `edit` has nothing to do there.
          edit(p.error->message);
          edit_optional(p.error->error_type);
          edit_optional(p.error->code);
          edit_optional(p.error->request_id);
        } else if constexpr (std::is_same_v<P, CandidatesExhaustedPayload>) {
          // The requested names are stored apart from the attempts' candidate names, so both need
          // editing even where they are equal.
          for (std::string& name : p.names) edit(name);
          edit_attempts(p.attempts);
        } else if constexpr (std::is_same_v<P, DeadlineExceededPayload>) {
          edit_attempts(p.attempts);
        } else {
          static_assert(std::is_same_v<P, StreamTruncatedPayload> || std::is_same_v<P, StreamStalledPayload>,
                        "every payload that owns a text is edited");
        }
      },
      payload_);
}

// ---- Message ----

void ClientError::fmt(std::string& out) const {
  // Appends to `out` without clearing it. There is no default case, so compilers that check enum
  // switches can point out a kind without a message.
  switch (kind_) {
    case Kind::InvalidInput:
      out += "invalid input: ";
      out += std::get<Detail>(payload_).detail;
      return;
    case Kind::UnknownModel:
      out += "invalid model string '";
      out += std::get<UnknownModelPayload>(payload_).model;
      out += "': no registered model spec";
      return;
    case Kind::MissingApiKey: {
      const auto& p = std::get<MissingApiKeyPayload>(payload_);
      out += "missing API key for ";
      out += p.provider;
      // The advice depends on whether a variable is known: one can be set in the environment,
      // otherwise only a declared key helps.
      if (p.key_variable) {
        out += ": set the ";
        out += *p.key_variable;
        out += " environment variable";
      } else {
        out += ": its registry entry names no environment variable to read one from, so declare it under "
               "`providers` with an `api_key` instead";
      }
      return;
    }
    case Kind::CredentialResolution: {
      const auto& p = std::get<CredentialResolutionPayload>(payload_);
      out += "could not resolve credentials for ";
      out += p.provider;
      out += ": ";
      out += p.detail;
      return;
    }
    case Kind::ProviderNotDeclared: {
      const auto& p = std::get<ProviderNotDeclaredPayload>(payload_);
      out += p.provider;
      out += " is not declared on this client: add it to `providers` in the client configuration, or route ";
      out += p.model;
      out += " to a provider that is";
      return;
    }
    case Kind::Connection: {
      const auto& p = std::get<ProviderDetail>(payload_);
      out += "network error talking to ";
      out += p.provider;
      out += ": ";
      out += p.detail;
      return;
    }
    case Kind::Decode: {
      const auto& p = std::get<ProviderDetail>(payload_);
      out += "could not decode ";
      out += p.provider;
      out += " response: ";
      out += p.detail;
      return;
    }
    case Kind::StreamTruncated:
      out += std::get<StreamTruncatedPayload>(payload_).provider;
      out += " ended the stream before it was complete";
      return;
    case Kind::StreamStalled: {
      const auto& p = std::get<StreamStalledPayload>(payload_);
      out += p.provider;
      out += " sent nothing for ";
      // The idle time is in whole seconds: an `idle_secs` of 30 reads "sent nothing for 30s".
      append_decimal(out, p.idle_secs);
      out += 's';
      return;
    }
    case Kind::NotImplemented:
      out += "not implemented: ";
      out += std::get<NotImplementedPayload>(payload_).feature;
      return;
    case Kind::Internal:
      out += "internal error: ";
      out += std::get<Detail>(payload_).detail;
      return;
    case Kind::InvalidRoster:
      out += "could not load the model roster: ";
      out += std::get<Detail>(payload_).detail;
      return;
    case Kind::RateLimitExceeded:
    case Kind::InsufficientQuota:
    case Kind::Overloaded:
    case Kind::UpstreamServer:
    case Kind::ContextLengthExceeded:
    case Kind::ContentFilter:
    case Kind::InvalidApiKey:
    case Kind::PermissionDenied:
    case Kind::ModelNotFound:
    case Kind::UpstreamInvalid:
    case Kind::UpstreamStatus: {
      // All upstream kinds share this wording and show the status as received, so the text does
      // not tell the kinds apart; the record's type and code can.
      const UpstreamError& u = *std::get<Upstream>(payload_).error;
      out += u.provider;
      out += " returned HTTP ";
      append_decimal(out, u.status);
      out += ": ";
      out += u.message;
      return;
    }
    case Kind::CandidatesExhausted: {
      const auto& p = std::get<CandidatesExhaustedPayload>(payload_);
      out += "all candidates exhausted for the [";
      // The separator goes before every name but the first. Names a and b with two attempts give:
      // all candidates exhausted for the ["a", "b"] chain (2 attempted).
      for (std::size_t i = 0; i < p.names.size(); ++i) {
        if (i) out += ", ";
        append_quoted_name(out, p.names[i]);
      }
      out += "] chain (";
      // Counts the recorded attempts, not the names, so the number need not match the length of
      // the list.
      append_decimal(out, p.attempts.size());
      out += " attempted)";
      return;
    }
    case Kind::DeadlineExceeded:
      out += "failover deadline exceeded (";
      // Only the count goes into the text; the individual failures remain available through
      // `attempts`.
      append_decimal(out, std::get<DeadlineExceededPayload>(payload_).attempts.size());
      out += " attempted)";
      return;
  }
  // Every case above returns, so this is reached only when `kind_` holds a value outside the enum.
  raise_defect("a ClientError kind is one of the 25 kinds");
}

std::string ClientError::message() const {
  std::string out;
  fmt(out);
  return out;
}

// ---- the record ----

OpenAiError ClientError::to_openai_error() const {
  // Null for the kinds raised by the client itself. The cases below that dereference `up` without
  // a test rely on upstream kinds always being built with an `Upstream` payload.
  const UpstreamError* up = upstream_error();
  // Gives the upstream's own code as a view, or none. It is used for kinds that have no fixed code
  // of their own.
  auto upstream_code = [up]() -> std::optional<std::string_view> {
    if (up && up->code) return std::string_view(*up->code);
    return std::nullopt;
  };

  Mapping m;
  switch (kind_) {
    case Kind::InvalidInput: m = {400, "invalid_request_error", "invalid_request"}; break;
    case Kind::UnknownModel: m = {400, "invalid_request_error", "invalid_request"}; break;
    case Kind::MissingApiKey: m = {401, "invalid_request_error", "invalid_api_key"}; break;
    case Kind::CredentialResolution: m = {401, "invalid_request_error", "credential_resolution_failed"}; break;
    case Kind::ProviderNotDeclared: m = {400, "invalid_request_error", "provider_not_declared"}; break;
    // The one kind without a status: the record gets the ApiConnection class and its JSON shows
    // null.
    case Kind::Connection: m = {std::nullopt, "api_connection_error", "connection_error"}; break;
    case Kind::Decode: m = {502, "api_error", "decode_error"}; break;
    case Kind::StreamTruncated: m = {502, "api_error", "stream_truncated"}; break;
    case Kind::StreamStalled: m = {504, "api_error", "stream_stalled"}; break;
    case Kind::NotImplemented: m = {501, "api_error", "not_implemented"}; break;
    case Kind::Internal: m = {500, "server_error", "internal_error"}; break;
    case Kind::InvalidRoster: m = {500, "server_error", "invalid_roster"}; break;
    case Kind::RateLimitExceeded: m = {429, "rate_limit_error", "rate_limit_exceeded"}; break;
    // Shares status 429, and so the RateLimit class, with an exceeded rate limit; type and code
    // are what distinguish the two.
    case Kind::InsufficientQuota: m = {429, "insufficient_quota", "insufficient_quota"}; break;
    // The status is fixed here whatever the upstream sent: for an upstream 529 the message says
    // HTTP 529, but the record carries 503.
    case Kind::Overloaded: m = {503, "server_error", "server_error"}; break;
    // Keeps the upstream's status, so a 502 stays 502 in the record.
    case Kind::UpstreamServer: m = {up->status, "server_error", upstream_code()}; break;
    case Kind::ContextLengthExceeded: m = {400, "invalid_request_error", "context_length_exceeded"}; break;
    case Kind::ContentFilter: m = {400, "invalid_request_error", "content_filter"}; break;
    case Kind::InvalidApiKey: m = {401, "invalid_request_error", "invalid_api_key"}; break;
    case Kind::PermissionDenied: m = {403, "invalid_request_error", upstream_code()}; break;
    case Kind::ModelNotFound: m = {404, "invalid_request_error", "model_not_found"}; break;
    case Kind::UpstreamInvalid: m = {400, "invalid_request_error", upstream_code()}; break;
    case Kind::UpstreamStatus:
      // The most direct mapping: status, type and code all come from the upstream, with
      // "api_error" standing in only when it gave no type.
      m = {up->status, up->error_type ? std::string_view(*up->error_type) : "api_error", upstream_code()};
      break;
    case Kind::CandidatesExhausted: m = {503, "server_error", "candidates_exhausted"}; break;
    case Kind::DeadlineExceeded: m = {504, "server_error", "deadline_exceeded"}; break;
  }

  OpenAiError record;
  record.status = m.status;
  // Derived from the mapped status rather than the upstream's, so class and status in one record
  // agree.
  record.error_class = error_class_for_status(m.status);
  if (up) {
    // Headers are added only for upstream errors, and each only if its value is known. The delay
    // is written as plain decimal seconds, so 7 becomes "7".
    if (up->retry_after) {
      std::string secs;
      append_decimal(secs, *up->retry_after);
      record.headers.emplace("retry-after", std::move(secs));
    }
    if (up->request_id) record.headers.emplace("x-request-id", *up->request_id);
  }
  // `fmt` appends, which is right here because the new record's message is still empty.
  fmt(record.error.message);
  // The views in `m` may point into this error, so they are copied into strings the record owns.
  record.error.type = std::string(m.type);
  if (m.code) record.error.code = std::string(*m.code);
  return record;
}

// Writes the members in a fixed order and keeps absent values as null instead of leaving them out,
// so the shape is the same for every error.
std::string write_openai_error(const OpenAiError& e) {
  std::string out;
  // Only a capacity estimate: 128 bytes for everything around the message. Longer output, for
  // instance through escaping, just makes the string grow.
  out.reserve(128 + e.error.message.size());
  out += "{\"class\":";
  // `append_string` supplies the quotation marks, as none are written here around values. Every
  // text goes through it, so a quote inside a message cannot end the JSON string early.
  json::append_string(out, error_class_name(e.error_class));
  out += ",\"status\":";
  if (e.status) {
    json::append_u64(out, *e.status);
  } else {
    out += "null";
  }
  out += ",\"headers\":{";
  // Puts commas between entries only, so an empty header map gives {}.
  bool first = true;
  for (const auto& [name, value] : e.headers) {
    if (!first) out.push_back(',');
    first = false;
    json::append_string(out, name);
    out.push_back(':');
    json::append_string(out, value);
  }
  out += "},\"error\":{\"message\":";
  json::append_string(out, e.error.message);
  out += ",\"type\":";
  json::append_string(out, e.error.type);
  out += ",\"param\":";
  // `to_openai_error` does not fill `param`; a value appears only if the record was given one
  // elsewhere.
  if (e.error.param) {
    json::append_string(out, *e.error.param);
  } else {
    out += "null";
  }
  out += ",\"code\":";
  if (e.error.code) {
    json::append_string(out, *e.error.code);
  } else {
    out += "null";
  }
  out += "}}";
  return out;
}

// A rate limit error with a delay of 7 and no request id starts
// {"class":"rate_limit","status":429,"headers":{"retry-after":"7"},"error":{ and ends with
// "param":null,"code":"rate_limit_exceeded"}}.
std::string serialize_openai_error(const ClientError& e) { return write_openai_error(e.to_openai_error()); }

}  // namespace sorvane
