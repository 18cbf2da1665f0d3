// The library's one error type and the OpenAI-shaped error record it becomes at the boundary.
//
// Every failure of the library's own work is a `ClientError`: one of 25 kinds, each fixing its
// payload, its message (the text `fmt` writes and `message` returns), the HTTP status and the OpenAI
// error type and code. `serialize_openai_error` turns one into the compact JSON text that the
// Python binding raises as `SorvaneNativeError`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace sorvane {

class ClientError;

// The payload of the upstream kinds (RateLimitExceeded through UpstreamStatus): what the reply said.
struct UpstreamError {
  std::string_view provider;  // process-lifetime text (an interned roster name or a fixed text)
  std::uint16_t status = 0;
  std::string message;  // the upstream's error message, or the whole reply body when it carries none
  std::optional<std::string> error_type;
  std::optional<std::string> code;
  std::optional<std::string> request_id;
  std::optional<std::uint64_t> retry_after;  // whole seconds

  friend bool operator==(const UpstreamError&, const UpstreamError&) = default;
};

// One failed candidate of a failover chain: its name (the requested model key) and why it failed.
// The error is owned through a pointer, so the payload of the kinds that carry attempts stays small.
struct FailoverAttempt {
  std::string candidate;
  std::unique_ptr<ClientError> error;  // never null

  FailoverAttempt(std::string candidate, ClientError error);
  FailoverAttempt(const FailoverAttempt& other);
  FailoverAttempt(FailoverAttempt&&) noexcept;
  FailoverAttempt& operator=(const FailoverAttempt& other);
  FailoverAttempt& operator=(FailoverAttempt&&) noexcept;
  ~FailoverAttempt();
};

// The coarse class of an error record, in declared order.
enum class ErrorClass : std::uint8_t {
  ApiConnection,
  ApiStatus,
  BadRequest,
  Authentication,
  PermissionDenied,
  NotFound,
  Conflict,
  UnprocessableEntity,
  RateLimit,
  InternalServer,
};

// "api_connection", "api_status", "bad_request", ...
std::string_view error_class_name(ErrorClass c);

// The class of a final status: none is "api_connection"; 400, 401, 403, 404, 409, 422 and 429 have
// their own; any other status of 500 or more is "internal_server"; the rest "api_status".
ErrorClass error_class_for_status(std::optional<std::uint16_t> status);

// The OpenAI-shaped error record, built per error at the boundary.
struct OpenAiError {
  struct Body {
    std::string message;
    std::string type;
    std::optional<std::string> param;  // always absent
    std::optional<std::string> code;

    friend bool operator==(const Body&, const Body&) = default;
  };

  ErrorClass error_class = ErrorClass::ApiStatus;
  std::optional<std::uint16_t> status;
  std::map<std::string, std::string> headers;  // ascending order of name
  Body error;

  friend bool operator==(const OpenAiError&, const OpenAiError&) = default;
};

class ClientError {
 public:
  // The kinds, in their fixed order (the order is their identity).
  enum class Kind : std::uint8_t {
    InvalidInput,
    UnknownModel,
    MissingApiKey,
    CredentialResolution,
    ProviderNotDeclared,
    Connection,
    Decode,
    StreamTruncated,
    StreamStalled,
    NotImplemented,
    Internal,
    InvalidRoster,
    RateLimitExceeded,
    InsufficientQuota,
    Overloaded,
    UpstreamServer,
    ContextLengthExceeded,
    ContentFilter,
    InvalidApiKey,
    PermissionDenied,
    ModelNotFound,
    UpstreamInvalid,
    UpstreamStatus,
    CandidatesExhausted,
    DeadlineExceeded,
  };
  static constexpr std::size_t kKindCount = 25;

  // True for the upstream kinds, RateLimitExceeded through UpstreamStatus (payload UpstreamError).
  static constexpr bool is_upstream_kind(Kind k) {
    return k >= Kind::RateLimitExceeded && k <= Kind::UpstreamStatus;
  }

  // Payloads. A provider name is a process-lifetime text; every other text is owned.
  struct Detail {  // InvalidInput, Internal, InvalidRoster
    std::string detail;
  };
  struct UnknownModelPayload {
    std::string model;
  };
  struct MissingApiKeyPayload {
    std::string_view provider;
    std::optional<std::string> key_variable;  // the roster's key variable, when it names one
  };
  struct CredentialResolutionPayload {
    std::string_view provider;
    std::string detail;
  };
  struct ProviderNotDeclaredPayload {
    std::string_view provider;
    std::string model;
  };
  struct ProviderDetail {  // Connection (the HTTP client's description), Decode
    std::string_view provider;
    std::string detail;
  };
  struct StreamTruncatedPayload {
    std::string_view provider;
  };
  struct StreamStalledPayload {
    std::string_view provider;
    std::uint64_t idle_secs = 0;
  };
  struct NotImplementedPayload {
    std::string feature;
  };
  struct Upstream {  // the upstream kinds; deep-copied
    std::unique_ptr<UpstreamError> error;

    explicit Upstream(UpstreamError e) : error(std::make_unique<UpstreamError>(std::move(e))) {}
    Upstream(const Upstream& o) : error(std::make_unique<UpstreamError>(*o.error)) {}
    Upstream(Upstream&&) noexcept = default;
    Upstream& operator=(const Upstream& o) {
      if (this != &o) error = std::make_unique<UpstreamError>(*o.error);
      return *this;
    }
    Upstream& operator=(Upstream&&) noexcept = default;
  };
  struct CandidatesExhaustedPayload {
    std::vector<std::string> names;
    std::vector<FailoverAttempt> attempts;
  };
  struct DeadlineExceededPayload {
    std::vector<FailoverAttempt> attempts;
  };

  using Payload = std::variant<Detail, UnknownModelPayload, MissingApiKeyPayload, CredentialResolutionPayload,
                               ProviderNotDeclaredPayload, ProviderDetail, StreamTruncatedPayload,
                               StreamStalledPayload, NotImplementedPayload, Upstream,
                               CandidatesExhaustedPayload, DeadlineExceededPayload>;

  // Constructors, one per kind.
  static ClientError invalid_input(std::string detail);
  static ClientError unknown_model(std::string model);
  static ClientError missing_api_key(std::string_view provider, std::optional<std::string> key_variable);
  static ClientError credential_resolution(std::string_view provider, std::string detail);
  static ClientError provider_not_declared(std::string_view provider, std::string model);
  static ClientError connection(std::string_view provider, std::string http_error);
  static ClientError decode(std::string_view provider, std::string detail);
  static ClientError stream_truncated(std::string_view provider);
  static ClientError stream_stalled(std::string_view provider, std::uint64_t idle_secs);
  static ClientError not_implemented(std::string feature);
  static ClientError internal(std::string detail);
  static ClientError invalid_roster(std::string detail);
  static ClientError rate_limit_exceeded(UpstreamError e);
  static ClientError insufficient_quota(UpstreamError e);
  static ClientError overloaded(UpstreamError e);
  static ClientError upstream_server(UpstreamError e);
  static ClientError context_length_exceeded(UpstreamError e);
  static ClientError content_filter(UpstreamError e);
  static ClientError invalid_api_key(UpstreamError e);
  static ClientError permission_denied(UpstreamError e);
  static ClientError model_not_found(UpstreamError e);
  static ClientError upstream_invalid(UpstreamError e);
  static ClientError upstream_status(UpstreamError e);
  static ClientError candidates_exhausted(std::vector<std::string> names, std::vector<FailoverAttempt> attempts);
  static ClientError deadline_exceeded(std::vector<FailoverAttempt> attempts);

  // The upstream kind `k` (RateLimitExceeded through UpstreamStatus) holding `e`; for table-driven classifiers.
  // Any other kind is a defect.
  static ClientError upstream(Kind k, UpstreamError e);

  Kind kind() const { return kind_; }
  const Payload& payload() const { return payload_; }

  // The payload as its struct, or null when this error holds another payload.
  template <class P>
  const P* get_if() const {
    return std::get_if<P>(&payload_);
  }

  // The UpstreamError of the upstream kinds; null for the others.
  const UpstreamError* upstream_error() const;
  // The attempts of CandidatesExhausted and DeadlineExceeded; null for the others.
  const std::vector<FailoverAttempt>* attempts() const;

  // Calls `edit` on every text this error owns: the texts of its payload (provider names, which
  // are process-lifetime roster texts, excepted) and, for the kinds that carry attempts, each
  // attempt's candidate and error. Lets the boundary rewrite them in place (secrets.h).
  void edit_texts(const std::function<void(std::string&)>& edit);

  // Writes the error's message into `out` (appends).
  void fmt(std::string& out) const;
  // The error's message.
  std::string message() const;

  OpenAiError to_openai_error() const;

 private:
  ClientError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

// The kind's name as written in code ("InvalidInput", ...); for logs and test output.
std::string_view kind_name(ClientError::Kind k);

// Writes an error record as compact JSON text.
std::string write_openai_error(const OpenAiError& e);

// Builds the record of `e` and writes it as compact JSON text: the argument of SorvaneNativeError.
std::string serialize_openai_error(const ClientError& e);

}  // namespace sorvane
