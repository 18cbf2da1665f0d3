/*
 * Checks how an upstream's failed reply becomes a ClientError, and how that error is then shown to
 * the caller. Two local wrappers turn a raw status and body into an ErrorReply and pass it to the
 * OpenAI-compatible or the Anthropic classifier. The tests then look at both sides of the result:
 * the UpstreamError, which keeps what the provider said, and the OpenAI-style record made from it,
 * whose status, type and code may differ. Further tests cover headers, long and badly encoded
 * bodies, errors inside successful responses, and the table of provider quirks, including its use
 * during process exit.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gateway/anthropic/api/messages/error_classifier.h"
#include "gateway/openai_compat/api/chat_completions/error_classifier.h"

namespace sorvane::gateway {
namespace {

// Each classifier as the seam drives it: the reply's body read into its error fields first.
ClientError classify_openai_compat_error(std::string_view provider, std::uint16_t status, std::string_view body,
                                         std::optional<std::uint64_t> retry_after,
                                         std::optional<std::string_view> request_id) {
  // The body is parsed here, before the classifier runs, so the tests cover the body reader and
  // the classifier together. The retry delay and request id stand for values taken from the
  // reply's headers.
  ErrorReply reply{status, read_error_body(body), retry_after, request_id};
  // The qualified name picks the classifier in openai_compat rather than this wrapper, which has
  // the same name. The reply is moved from and must not be read afterwards.
  return openai_compat::classify_openai_compat_error(provider, std::move(reply));
}
ClientError classify_anthropic_error(std::string_view provider, std::uint16_t status, std::string_view body,
                                     std::optional<std::uint64_t> retry_after,
                                     std::optional<std::string_view> request_id) {
  // A request_id of nullopt means the header was absent, which matters here: this classifier may
  // then take the id from the body instead.
  ErrorReply reply{status, read_error_body(body), retry_after, request_id};
  return anthropic::classify_anthropic_error(provider, std::move(reply));
}
using openai_compat::deepseek_error_quirk;
using openai_compat::opencode_error_quirk;
using openai_compat::provider_error_quirk;
using openai_compat::provider_error_quirks;

using K = ClientError::Kind;
using Headers = std::map<std::string, std::string>;

// Chooses the wrapper a row goes through. It is separate from the provider name, so a row can send
// "deepseek" through the Anthropic classifier and show that its quirk is not consulted.
enum class Proto { OpenAiCompat, Anthropic };

// Builds an error body with the given members in the order type, code, message. An empty argument
// leaves its member out, so err_body("", "x") gives {"error":{"code":"x","message":"boom"}}.
// Values are inserted without JSON escaping, so a quote or backslash in one would break the body;
// rows that need escapes write their JSON out in full.
std::string err_body(std::string_view type, std::string_view code, std::string_view message = "boom") {
  std::string b = R"({"error":{)";
  bool first = true;
  auto add = [&](std::string_view k, std::string_view v) {
    if (v.empty()) return;
    // The comma goes before every member except the first one written, so skipping type or code
    // never leaves a stray comma.
    if (!first) b += ",";
    first = false;
    b += "\"" + std::string(k) + "\":\"" + std::string(v) + "\"";
  };
  add("type", type);
  add("code", code);
  add("message", message);
  return b + "}}";
}

// One row of the table: a reply, the kind it should become, and the two views of the result. The
// fields are filled by position, so a new field has to go at the end with a default, or every row
// must change.
struct Case {
  const char* label;
  Proto proto;
  std::string provider;
  // The status the provider sent. It stays in the UpstreamError and in the message text even where
  // the caller's record shows another, as with 402 recorded as 429.
  std::uint16_t status;
  std::string body;
  K kind;
  // What the caller's record shows.
  std::optional<std::uint16_t> record_status;
  // Follows the recorded status rather than the kind. An UpstreamServer error at 400 is
  // "bad_request", while the same kind at 599 is "internal_server".
  std::string record_class;
  // For UpstreamStatus this is the provider's own type when it sent one, such as "billing_error",
  // and "api_error" otherwise. The other kinds have a fixed type.
  std::string record_type;
  // Some kinds set a fixed code, so billing_hard_limit_reached is shown as insufficient_quota.
  // Others pass the provider's code through, as 403 does with region_blocked, and have none if it
  // sent none.
  std::optional<std::string> record_code;
  // When the body has no usable message, this is the whole body text, which is why the HTML and
  // malformed JSON rows repeat their body here.
  std::string message;  // the upstream message kept in the UpstreamError
  // The type and code as the provider sent them. Left at the default, they state that the
  // UpstreamError must hold none, so a row whose body carries either has to fill it in. A row with
  // a code but no type writes nullopt first to reach the second field.
  std::optional<std::string> error_type = std::nullopt;
  std::optional<std::string> code = std::nullopt;
};

TEST(Classify, Table) {
  const Proto O = Proto::OpenAiCompat, A = Proto::Anthropic;
  const std::string html = "<html><body>502 Bad Gateway</body></html>";
  // Many rows give signals that disagree, which fixes the order of the steps. For opencode at 401
  // with type CreditsError, the quirk yields InsufficientQuota where the status alone would yield
  // InvalidApiKey. For deepseek at 402 with code rate_limit_exceeded, the code yields
  // RateLimitExceeded although the quirk would claim the 402. So a quirk comes after the code
  // table and before the status table.
  const std::vector<Case> cases = {
      // The code table answers first, before status and type.
      {"code beats status and type", O, "openai", 429, err_body("rate_limit_error", "insufficient_quota"),
       K::InsufficientQuota, 429, "rate_limit", "insufficient_quota", "insufficient_quota", "boom", "rate_limit_error",
       "insufficient_quota"},
      {"code beats 503", O, "openai", 503, err_body("", "rate_limit_exceeded"), K::RateLimitExceeded, 429,
       "rate_limit", "rate_limit_error", "rate_limit_exceeded", "boom", std::nullopt, "rate_limit_exceeded"},
      {"code content_filter", O, "openai", 400, err_body("", "content_filter"), K::ContentFilter, 400, "bad_request",
       "invalid_request_error", "content_filter", "boom", std::nullopt, "content_filter"},
      {"code content_policy_violation", O, "openai", 400, err_body("", "content_policy_violation"), K::ContentFilter,
       400, "bad_request", "invalid_request_error", "content_filter", "boom", std::nullopt, "content_policy_violation"},
      {"code model_not_found", O, "openai", 400, err_body("", "model_not_found"), K::ModelNotFound, 404, "not_found",
       "invalid_request_error", "model_not_found", "boom", std::nullopt, "model_not_found"},
      {"code invalid_api_key", O, "openai", 400, err_body("", "invalid_api_key"), K::InvalidApiKey, 401,
       "authentication", "invalid_request_error", "invalid_api_key", "boom", std::nullopt, "invalid_api_key"},
      {"code billing_hard_limit_reached", O, "openai", 400, err_body("", "billing_hard_limit_reached"),
       K::InsufficientQuota, 429, "rate_limit", "insufficient_quota", "insufficient_quota", "boom", std::nullopt,
       "billing_hard_limit_reached"},
      {"code context_length_exceeded", O, "openai", 400, err_body("invalid_request_error", "context_length_exceeded"),
       K::ContextLengthExceeded, 400, "bad_request", "invalid_request_error", "context_length_exceeded", "boom",
       "invalid_request_error", "context_length_exceeded"},
      {"code is case-sensitive", O, "openai", 418, err_body("", "Rate_Limit_Exceeded"), K::UpstreamStatus, 418,
       "api_status", "api_error", "Rate_Limit_Exceeded", "boom", std::nullopt, "Rate_Limit_Exceeded"},
      // Status before type.
      {"401 beats type", O, "openai", 401, err_body("rate_limit_error", ""), K::InvalidApiKey, 401, "authentication",
       "invalid_request_error", "invalid_api_key", "boom", "rate_limit_error"},
      {"403", O, "openai", 403, err_body("", "", "no"), K::PermissionDenied, 403, "permission_denied",
       "invalid_request_error", std::nullopt, "no"},
      {"403 keeps upstream code", O, "openai", 403, err_body("", "region_blocked", "no"), K::PermissionDenied, 403,
       "permission_denied", "invalid_request_error", "region_blocked", "no", std::nullopt, "region_blocked"},
      {"429", O, "openai", 429, "", K::RateLimitExceeded, 429, "rate_limit", "rate_limit_error",
       "rate_limit_exceeded", ""},
      {"503", O, "openai", 503, "", K::Overloaded, 503, "internal_server", "server_error", "server_error", ""},
      // The type table, only when the status matched nothing.
      {"type api_error at 400", O, "openai", 400, err_body("api_error", ""), K::UpstreamServer, 400, "bad_request",
       "server_error", std::nullopt, "boom", "api_error"},
      {"type not_found_error", O, "openai", 400, err_body("not_found_error", ""), K::ModelNotFound, 404, "not_found",
       "invalid_request_error", "model_not_found", "boom", "not_found_error"},
      {"type rate_limit_error", O, "openai", 400, err_body("rate_limit_error", ""), K::RateLimitExceeded, 429,
       "rate_limit", "rate_limit_error", "rate_limit_exceeded", "boom", "rate_limit_error"},
      {"type overloaded_error", O, "openai", 500, err_body("overloaded_error", ""), K::Overloaded, 503,
       "internal_server", "server_error", "server_error", "boom", "overloaded_error"},
      {"type permission_error", O, "openai", 400, err_body("permission_error", ""), K::PermissionDenied, 403,
       "permission_denied", "invalid_request_error", std::nullopt, "boom", "permission_error"},
      {"type authentication_error", O, "openai", 400, err_body("authentication_error", ""), K::InvalidApiKey, 401,
       "authentication", "invalid_request_error", "invalid_api_key", "boom", "authentication_error"},
      {"type invalid_request_error at 418", O, "openai", 418, err_body("invalid_request_error", "x_code"),
       K::UpstreamInvalid, 400, "bad_request", "invalid_request_error", "x_code", "boom", "invalid_request_error",
       "x_code"},
      {"anthropic-only type unknown here", O, "openai", 418, err_body("billing_error", ""), K::UpstreamStatus, 418,
       "api_status", "billing_error", std::nullopt, "boom", "billing_error"},
      // The fallback by status.
      {"529 nothing readable", O, "openai", 529, "", K::UpstreamServer, 529, "internal_server", "server_error",
       std::nullopt, ""},
      {"404 empty body", O, "openai", 404, "", K::UpstreamStatus, 404, "not_found", "api_error", std::nullopt, ""},
      {"422", O, "openai", 422, "nope", K::UpstreamInvalid, 400, "bad_request", "invalid_request_error", std::nullopt,
       "nope"},
      {"400", O, "openai", 400, "{}", K::UpstreamInvalid, 400, "bad_request", "invalid_request_error", std::nullopt,
       "{}"},
      {"500", O, "openai", 500, "", K::UpstreamServer, 500, "internal_server", "server_error", std::nullopt, ""},
      {"599", O, "openai", 599, "", K::UpstreamServer, 599, "internal_server", "server_error", std::nullopt, ""},
      {"600", O, "openai", 600, "", K::UpstreamStatus, 600, "internal_server", "api_error", std::nullopt, ""},
      {"499", O, "openai", 499, "", K::UpstreamStatus, 499, "api_status", "api_error", std::nullopt, ""},
      {"302", O, "openai", 302, "", K::UpstreamStatus, 302, "api_status", "api_error", std::nullopt, ""},
      {"199", O, "openai", 199, "", K::UpstreamStatus, 199, "api_status", "api_error", std::nullopt, ""},
      // 402 ("payment required") is exhausted quota for every provider, whatever the type says.
      {"402 unknown type", O, "openai", 402, err_body("weird_error", ""), K::InsufficientQuota, 429, "rate_limit",
       "insufficient_quota", "insufficient_quota", "boom", "weird_error"},
      {"402 with a numeric code", O, "openrouter", 402,
       R"({"error":{"message":"Insufficient credits. Add more using https://example.test/credits","code":402}})",
       K::InsufficientQuota, 429, "rate_limit", "insufficient_quota", "insufficient_quota",
       "Insufficient credits. Add more using https://example.test/credits"},
      {"HTML page 502", O, "openai", 502, html, K::UpstreamServer, 502, "internal_server", "server_error",
       std::nullopt, html},
      // What counts as the error object and its members.
      {"error is a string", O, "openai", 401, R"({"error":"bad key"})", K::InvalidApiKey, 401, "authentication",
       "invalid_request_error", "invalid_api_key", R"({"error":"bad key"})"},
      {"numeric code is no code", O, "openai", 418,
       R"({"error":{"code":429,"type":"rate_limit_error","message":"m"}})", K::RateLimitExceeded, 429, "rate_limit",
       "rate_limit_error", "rate_limit_exceeded", "m", "rate_limit_error"},
      {"null message falls back to body", O, "openai", 418, R"({"error":{"message":null}})", K::UpstreamStatus, 418,
       "api_status", "api_error", std::nullopt, R"({"error":{"message":null}})"},
      {"top-level members are not the error", O, "openai", 418, R"({"type":"rate_limit_error","code":"x"})",
       K::UpstreamStatus, 418, "api_status", "api_error", std::nullopt, R"({"type":"rate_limit_error","code":"x"})"},
      {"trailing text: not JSON", O, "openai", 418, err_body("rate_limit_error", "") + "x", K::UpstreamStatus, 418,
       "api_status", "api_error", std::nullopt, err_body("rate_limit_error", "") + "x"},
      {"whitespace around JSON", O, "openai", 418, " \n" + err_body("rate_limit_error", "") + "\r\n\t ",
       K::RateLimitExceeded, 429, "rate_limit", "rate_limit_error", "rate_limit_exceeded", "boom",
       "rate_limit_error"},
      {"body is an array", O, "openai", 418, R"([{"error":{"type":"api_error"}}])", K::UpstreamStatus, 418,
       "api_status", "api_error", std::nullopt, R"([{"error":{"type":"api_error"}}])"},
      {"escaped message decoded", O, "openai", 418, R"({"error":{"message":"a \"b\"\n\u00e9"}})", K::UpstreamStatus,
       418, "api_status", "api_error", std::nullopt, "a \"b\"\n\xc3\xa9"},
      // Per-provider quirks.
      {"deepseek 402", O, "deepseek", 402, "", K::InsufficientQuota, 429, "rate_limit", "insufficient_quota",
       "insufficient_quota", ""},
      {"openai 402", O, "openai", 402, "", K::InsufficientQuota, 429, "rate_limit", "insufficient_quota",
       "insufficient_quota", ""},
      {"deepseek 402 code first", O, "deepseek", 402, err_body("", "rate_limit_exceeded"), K::RateLimitExceeded, 429,
       "rate_limit", "rate_limit_error", "rate_limit_exceeded", "boom", std::nullopt, "rate_limit_exceeded"},
      {"deepseek other status", O, "deepseek", 403, "", K::PermissionDenied, 403, "permission_denied",
       "invalid_request_error", std::nullopt, ""},
      {"OpenCode is another provider", O, "OpenCode", 401, err_body("CreditsError", ""), K::InvalidApiKey, 401,
       "authentication", "invalid_request_error", "invalid_api_key", "boom", "CreditsError"},
      {"opencode CreditsError any status", O, "opencode", 401, err_body("CreditsError", ""), K::InsufficientQuota,
       429, "rate_limit", "insufficient_quota", "insufficient_quota", "boom", "CreditsError"},
      {"opencode CreditsError as code", O, "opencode", 418, err_body("api_error", "CreditsError"), K::UpstreamServer,
       418, "api_status", "server_error", "CreditsError", "boom", "api_error", "CreditsError"},
      {"CreditsError elsewhere", O, "openai", 418, err_body("CreditsError", ""), K::UpstreamStatus, 418, "api_status",
       "CreditsError", std::nullopt, "boom", "CreditsError"},
      {"opencode without type", O, "opencode", 418, "", K::UpstreamStatus, 418, "api_status", "api_error",
       std::nullopt, ""},
      // Anthropic: status and type only, no code and no quirks.
      {"anthropic 529 overloaded", A, "anthropic", 529, err_body("overloaded_error", ""), K::Overloaded, 503,
       "internal_server", "server_error", "server_error", "boom", "overloaded_error"},
      {"anthropic 404 empty", A, "anthropic", 404, "", K::ModelNotFound, 404, "not_found", "invalid_request_error",
       "model_not_found", ""},
      {"anthropic 402", A, "anthropic", 402, "", K::InsufficientQuota, 429, "rate_limit", "insufficient_quota",
       "insufficient_quota", ""},
      {"anthropic 413", A, "anthropic", 413, "", K::ContextLengthExceeded, 400, "bad_request",
       "invalid_request_error", "context_length_exceeded", ""},
      {"anthropic 401 beats type", A, "anthropic", 401, err_body("overloaded_error", ""), K::InvalidApiKey, 401,
       "authentication", "invalid_request_error", "invalid_api_key", "boom", "overloaded_error"},
      {"anthropic code is never read", A, "anthropic", 418, err_body("", "rate_limit_exceeded"), K::UpstreamStatus,
       418, "api_status", "api_error", std::nullopt, "boom"},
      {"anthropic 503 is no table's", A, "anthropic", 503, "", K::UpstreamServer, 503, "internal_server",
       "server_error", std::nullopt, ""},
      {"anthropic timeout_error", A, "anthropic", 200, err_body("timeout_error", ""), K::UpstreamServer, 200,
       "api_status", "server_error", std::nullopt, "boom", "timeout_error"},
      {"anthropic billing_error", A, "anthropic", 400, err_body("billing_error", ""), K::InsufficientQuota, 429,
       "rate_limit", "insufficient_quota", "insufficient_quota", "boom", "billing_error"},
      {"anthropic request_too_large", A, "anthropic", 400, err_body("request_too_large", ""),
       K::ContextLengthExceeded, 400, "bad_request", "invalid_request_error", "context_length_exceeded", "boom",
       "request_too_large"},
      {"anthropic invalid_request_error", A, "anthropic", 400, err_body("invalid_request_error", ""),
       K::UpstreamInvalid, 400, "bad_request", "invalid_request_error", std::nullopt, "boom",
       "invalid_request_error"},
      {"anthropic deepseek quirk not consulted", A, "deepseek", 402, "", K::InsufficientQuota, 429, "rate_limit",
       "insufficient_quota", "insufficient_quota", ""},
      {"anthropic opencode quirk not consulted", A, "opencode", 418, err_body("CreditsError", ""), K::UpstreamStatus,
       418, "api_status", "CreditsError", std::nullopt, "boom", "CreditsError"},
      // Stream error events come with status 200.
      {"stream event overloaded", A, "anthropic", 200,
       R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", K::Overloaded, 503,
       "internal_server", "server_error", "server_error", "Overloaded", "overloaded_error"},
      {"stream event unknown type", A, "anthropic", 200,
       R"({"type":"error","error":{"type":"mystery_error","message":"?"}})", K::UpstreamStatus, 200, "api_status",
       "mystery_error", std::nullopt, "?", "mystery_error"},
  };
  for (const auto& c : cases) {
    // Adds the row's label to a failure below, since the line number is the same for the whole
    // table.
    SCOPED_TRACE(c.label);
    // Both header values are absent here; RequestIdAndRetryAfter covers them.
    ClientError e = c.proto == O ? classify_openai_compat_error(c.provider, c.status, c.body, std::nullopt, std::nullopt)
                                 : classify_anthropic_error(c.provider, c.status, c.body, std::nullopt, std::nullopt);
    // Names are compared so that a failure prints words rather than enum values. A failed ASSERT
    // leaves the whole test, so the rows after it do not run.
    ASSERT_EQ(kind_name(e.kind()), kind_name(c.kind));
    const UpstreamError* u = e.upstream_error();
    // The lines below read through this pointer, so a null one has to stop the test here.
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->provider, c.provider);
    EXPECT_EQ(u->status, c.status);
    EXPECT_EQ(u->message, c.message);
    EXPECT_EQ(u->error_type, c.error_type);
    EXPECT_EQ(u->code, c.code);
    EXPECT_EQ(u->request_id, std::nullopt);
    EXPECT_EQ(u->retry_after, std::nullopt);

    // The record is derived from the same error, so a wrong kind would show up here as a wrong
    // status, type or code.
    OpenAiError r = e.to_openai_error();
    EXPECT_EQ(r.status, c.record_status);
    EXPECT_EQ(error_class_name(r.error_class), c.record_class);
    EXPECT_EQ(r.error.type, c.record_type);
    EXPECT_EQ(r.error.code, c.record_code);
    // With neither a retry delay nor a request id there is nothing to forward.
    EXPECT_TRUE(r.headers.empty());
    // The text uses the provider's status, not the recorded one. For the "deepseek 402" row it is
    // "deepseek returned HTTP 402: " with nothing after the space, while the record's status is
    // 429.
    EXPECT_EQ(r.error.message,
              c.provider + " returned HTTP " + std::to_string(c.status) + ": " + c.message);
  }
}

// Status 429 is used throughout so that only the header values and the body's request_id vary. An
// absent value must give no header, while a present zero or empty string must still give one.
TEST(Classify, RequestIdAndRetryAfter) {
  struct Case {
    const char* label;
    Proto proto;
    std::string body;
    // The full 64-bit range has to survive: the last row passes 18446744073709551615, the largest
    // value, and expects the same digits in the header.
    std::optional<std::uint64_t> retry_after;
    std::optional<std::string_view> request_id;
    // The id the UpstreamError should hold. It differs from request_id where the Anthropic
    // classifier falls back to the body.
    std::optional<std::string> kept_request_id;
    Headers headers;
  };
  // The request_id sits beside the error object, not inside it. The same body goes to both
  // classifiers, and only the Anthropic one may use it.
  const std::string with_rid = R"({"type":"error","error":{"type":"rate_limit_error","message":"m"},"request_id":"req_body"})";
  const std::vector<Case> cases = {
      {"both headers", Proto::OpenAiCompat, "", 20, "req-1", "req-1", {{"retry-after", "20"}, {"x-request-id", "req-1"}}},
      {"none", Proto::OpenAiCompat, "", std::nullopt, std::nullopt, std::nullopt, {}},
      {"zero seconds, empty id", Proto::OpenAiCompat, "", 0, "", "", {{"retry-after", "0"}, {"x-request-id", ""}}},
      {"openai ignores the body's request_id", Proto::OpenAiCompat, with_rid, std::nullopt, std::nullopt,
       std::nullopt, {}},
      {"anthropic takes the body's request_id", Proto::Anthropic, with_rid, std::nullopt, std::nullopt, "req_body",
       {{"x-request-id", "req_body"}}},
      {"anthropic header wins", Proto::Anthropic, with_rid, 7, "req_hdr", "req_hdr",
       {{"retry-after", "7"}, {"x-request-id", "req_hdr"}}},
      {"anthropic numeric request_id ignored", Proto::Anthropic, R"({"request_id":5})", std::nullopt, std::nullopt,
       std::nullopt, {}},
      {"max seconds", Proto::Anthropic, "", 18446744073709551615ull, std::nullopt, std::nullopt,
       {{"retry-after", "18446744073709551615"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ClientError e = c.proto == Proto::OpenAiCompat
                        ? classify_openai_compat_error("p", 429, c.body, c.retry_after, c.request_id)
                        : classify_anthropic_error("p", 429, c.body, c.retry_after, c.request_id);
    ASSERT_NE(e.upstream_error(), nullptr);
    EXPECT_EQ(e.upstream_error()->request_id, c.kept_request_id);
    // The delay is stored as it came, so 0 stays different from an absent value.
    EXPECT_EQ(e.upstream_error()->retry_after, c.retry_after);
    EXPECT_EQ(e.to_openai_error().headers, c.headers);
  }
}

// Follows a 10000-character message through both classifiers and into the serialized error, where
// a length limit at either stage would show.
TEST(Classify, LongMessageKeptWhole) {
  const std::string message(10000, 'x');
  const std::string body = R"({"error":{"message":")" + message + R"("}})";
  for (bool anthropic : {false, true}) {
    ClientError e = anthropic ? classify_anthropic_error("p", 500, body, std::nullopt, std::nullopt)
                              : classify_openai_compat_error("p", 500, body, std::nullopt, std::nullopt);
    EXPECT_EQ(e.upstream_error()->message, message);
    const std::string text = serialize_openai_error(e);
    // The provider's prefix comes before the message, so the text is searched rather than
    // compared. Including the closing quote proves that the message runs to the end of its JSON
    // string with nothing cut off or added.
    EXPECT_NE(text.find(message + "\""), std::string::npos);
    // The message is made of x alone, so this word could come only from a marker added by the
    // serializer.
    EXPECT_EQ(text.find("truncated"), std::string::npos);
  }
  // A body without a message is kept whole too.
  const std::string page(5000, 'y');
  // This page is not JSON, so the body itself becomes the message.
  EXPECT_EQ(classify_openai_compat_error("p", 502, page, std::nullopt, std::nullopt).upstream_error()->message, page);
}

TEST(Classify, NonUtf8BodyBecomesValidText) {
  // Mixes three kinds of bad input with one good character: two bytes that never occur in UTF-8, a
  // lead byte followed by "(" instead of a continuation, and a three-byte sequence cut after two
  // bytes. The final c3 a9 is valid and must pass through unchanged.
  const std::string body = std::string("bad \xff\xfe bytes \xc3") + "(" + "\xe2\x82" + ")" + " ok \xc3\xa9";
  ClientError e = classify_openai_compat_error("p", 502, body, std::nullopt, std::nullopt);
  // The bytes ff and fe become one replacement character each, and so does the lone c3. The cut
  // sequence e2 82 becomes one, not two. The brackets after the broken sequences are kept, so
  // decoding resumes at the first byte that does not fit.
  EXPECT_EQ(e.upstream_error()->message,
            "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes \xEF\xBF\xBD(\xEF\xBF\xBD) ok \xc3\xa9");
}

// An error sent inside a successful response (a stream's error event, a 2xx reply body holding an
// error object) is classified like an error reply with that response's status, so the code and
// type decide.
TEST(Classify, InBandErrors) {
  using openai_compat::is_openai_compat_error_object;
  EXPECT_TRUE(is_openai_compat_error_object(R"({"error":{"message":"m"}})"));
  // The error may be a plain string, and other members and outer spaces do not matter.
  EXPECT_TRUE(is_openai_compat_error_object(R"( {"id":"x","error":"text"} )"));
  // A top-level "choices" marks the object as a normal reply, even with an error beside it.
  EXPECT_FALSE(is_openai_compat_error_object(R"({"error":{},"choices":[]})"));
  EXPECT_FALSE(is_openai_compat_error_object(R"({"id":"x"})"));
  EXPECT_FALSE(is_openai_compat_error_object(R"([{"error":{}}])"));
  // The closing brace is missing, so this is not complete JSON and does not count, although the
  // error member was already seen.
  EXPECT_FALSE(is_openai_compat_error_object(R"({"error":{})"));
  EXPECT_TRUE(is_openai_compat_error_object(R"({"\u0065rror":1,"x":{"choices":[]}})"));  // only the top level
  // Text after the object makes the whole input invalid, so a match cannot be reported before the
  // end has been checked.
  EXPECT_FALSE(is_openai_compat_error_object(R"({"error":{}} x)"));
  EXPECT_FALSE(is_openai_compat_error_object(R"({"error":{},"choices":[}})"));

  // Each row is sent with status 200, which matches no status rule, so a kind other than
  // UpstreamStatus must come from the code or type. In the first row tool_use_failed is not a
  // known code, and invalid_request_error then gives UpstreamInvalid. In the last row the body's
  // own "status":500 is ignored and 200 is kept.
  const struct {
    std::string data;
    K kind;
    std::uint16_t status;
    std::string message;
    std::optional<std::string> code;
  } cases[] = {
      {R"({"error":{"message":"Tool call validation failed: tool get_file is not in request.tools","type":"invalid_request_error","code":"tool_use_failed"}})",
       K::UpstreamInvalid, 200, "Tool call validation failed: tool get_file is not in request.tools", "tool_use_failed"},
      {err_body("", "rate_limit_exceeded"), K::RateLimitExceeded, 200, "boom", "rate_limit_exceeded"},
      {err_body("overloaded_error", ""), K::Overloaded, 200, "boom", std::nullopt},
      {"upstream went away", K::UpstreamStatus, 200, "upstream went away", std::nullopt},
      {R"({"error":{"message":"m","type":null,"code":null}})", K::UpstreamStatus, 200, "m", std::nullopt},
      // A numeric code is no code: the error is the status's, which no table knows.
      {R"({"error":{"message":"Insufficient credits.","code":402}})", K::UpstreamStatus, 200,
       "Insufficient credits.", std::nullopt},
      {R"({"error":{"message":"Provider returned error","code":502}})", K::UpstreamStatus, 200,
       "Provider returned error", std::nullopt},
      {R"({"error":{"message":"m","code":"insufficient_quota"},"status":500})", K::InsufficientQuota, 200, "m",
       "insufficient_quota"},
  };
  for (const auto& c : cases) {
    // The provider groq has no entry in the quirk table, so these results come from the shared
    // rules alone.
    ClientError e = classify_openai_compat_error("groq", 200, c.data, std::nullopt, std::nullopt);
    EXPECT_EQ(kind_name(e.kind()), kind_name(c.kind)) << c.data;
    ASSERT_NE(e.upstream_error(), nullptr);
    EXPECT_EQ(e.upstream_error()->provider, "groq");
    EXPECT_EQ(e.upstream_error()->status, c.status) << c.data;
    EXPECT_EQ(e.upstream_error()->message, c.message);
    // An unknown code such as tool_use_failed is still kept, while null and numeric codes count as
    // absent.
    EXPECT_EQ(e.upstream_error()->code, c.code);
    EXPECT_EQ(e.upstream_error()->retry_after, std::nullopt);
  }
}

TEST(Classify, QuirkTable) {
  const auto& quirks = provider_error_quirks();
  // Equal addresses show that both calls return the same object rather than a copy.
  EXPECT_EQ(&quirks, &provider_error_quirks());  // built once
  // Together with the loop below, the count proves that these two providers are the whole table.
  // Adding a quirk means changing both.
  EXPECT_EQ(quirks.size(), 2u);
  for (const char* p : {"deepseek", "opencode"}) {
    SCOPED_TRACE(p);
    // at() throws on a missing key, so the test stops here first if the provider is not in the
    // table.
    ASSERT_EQ(quirks.count(p), 1u);
    EXPECT_EQ(quirks.at(p).code_hook, nullptr);  // the default code hook
  }
  // The deepseek hook looks at the status and ignores the type: 402 matches with no type or with
  // another provider's type, and 429 returns nullopt, which leaves the decision to the later
  // steps.
  EXPECT_EQ(deepseek_error_quirk(402, std::nullopt), K::InsufficientQuota);
  EXPECT_EQ(deepseek_error_quirk(402, "CreditsError"), K::InsufficientQuota);
  EXPECT_EQ(deepseek_error_quirk(429, std::nullopt), std::nullopt);
  // The opencode hook is the reverse: the type alone decides, with exact case, so 500 matches with
  // CreditsError and 402 does not match with "creditserror". A 402 from opencode would still
  // become InsufficientQuota by the shared status rule.
  EXPECT_EQ(opencode_error_quirk(500, "CreditsError"), K::InsufficientQuota);
  EXPECT_EQ(opencode_error_quirk(402, "creditserror"), std::nullopt);
  EXPECT_EQ(opencode_error_quirk(402, std::nullopt), std::nullopt);
  // A provider without an entry gets a result with a null hook, not an error, so callers can look
  // up any name.
  EXPECT_EQ(provider_error_quirk("openai").status_hook, nullptr);
}

// A loop thread may classify a reply while the process exits, after static destructors have begun:
// the table outlives them. The exit handler is registered before the table is first built, so a
// destructible table would be torn down before the handler reads it. (The child process re-runs
// this test alone, so the table is built there for the first time.)
void quirk_read_at_exit() {
  // Comparing the hook's address checks that the lookup still finds the right entry, not merely
  // that it returns.
  const bool found = provider_error_quirk("deepseek").status_hook == &deepseek_error_quirk;
  // _Exit ends the process at once with this status, in place of the one given to exit(), and runs
  // no further handlers. A failed lookup gives 3, which the test can tell from success.
  std::_Exit(found ? 0 : 3);
}

// Exit handlers and static destructors run in reverse order of registration. The handler is
// registered first and the table is built second, so the handler runs after any destructor the
// table might have registered.
TEST(ClassifyDeathTest, QuirkTableOutlivesStaticDestructors) {
  // The style has to be set before EXPECT_EXIT. With the fast style the child would be a plain
  // fork, in which an earlier test may already have built the table, and the order this test
  // depends on would be lost.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Status 0 can come only from the handler. If it did not run, the child would end with the 1
  // passed to exit(), and a crash while reading the table would not be a normal exit at all.
  EXPECT_EXIT(
      {
        std::atexit(&quirk_read_at_exit);
        (void)provider_error_quirks();
        std::exit(1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace sorvane::gateway
