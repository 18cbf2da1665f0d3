/*
 * Pins, byte for byte, how a ClientError becomes an OpenAI-style JSON error record. One table
 * holds an error and its expected record for each kind, and several tests walk it to check the
 * record, the message, and copying and moving. The other tests take what one row per kind cannot
 * show: the class for a status, which upstream fields survive, optional headers, and the two
 * escaping schemes. Upstream errors come from one small builder, so an expected text differs only
 * in what its test sets. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <set>

#include "base/defect.h"
#include "error.h"

namespace sorvane {
namespace {

using Kind = ClientError::Kind;

// Provider is fixed, so the messages built from this begin "openai returned HTTP <status>: ". The
// retry and request id fields are left unset, which is why the table rows have empty headers;
// tests that need them set them on the returned value. Without a type or code, the record shows
// what the kind supplies by itself.
UpstreamError up(std::uint16_t status, std::string message = "boom", std::optional<std::string> type = {},
                 std::optional<std::string> code = {}) {
  UpstreamError u;
  u.provider = "openai";
  u.status = status;
  u.message = std::move(message);
  u.error_type = std::move(type);
  u.code = std::move(code);
  return u;
}

// Pairs an error with the kind and record it must produce. The record is a pointer that owns
// nothing, so it has to point at a string literal, which outlives every copy of the row.
struct Row {
  ClientError error;
  Kind kind;
  const char* json;  // the whole record
};

// One row per kind, in kind order: the record carries message, class, status, headers, type and code.
std::vector<Row> every_kind() {
  // Row order is part of the check: a row's index must equal the numeric value of its kind. A new
  // kind therefore needs its row at the matching place, not just at the end.
  std::vector<Row> rows;
  auto add = [&rows](ClientError e, Kind k, const char* json) { rows.push_back({std::move(e), k, json}); };
  add(ClientError::invalid_input("bad"), Kind::InvalidInput,
      R"json({"class":"bad_request","status":400,"headers":{},"error":{"message":"invalid input: bad","type":"invalid_request_error","param":null,"code":"invalid_request"}})json");
  add(ClientError::unknown_model("x/y"), Kind::UnknownModel,
      R"json({"class":"bad_request","status":400,"headers":{},"error":{"message":"invalid model string 'x/y': no registered model spec","type":"invalid_request_error","param":null,"code":"invalid_request"}})json");
  add(ClientError::missing_api_key("openai", "OPENAI_API_KEY"), Kind::MissingApiKey,
      R"json({"class":"authentication","status":401,"headers":{},"error":{"message":"missing API key for openai: set the OPENAI_API_KEY environment variable","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})json");
  add(ClientError::credential_resolution("vertex", "no token"), Kind::CredentialResolution,
      R"json({"class":"authentication","status":401,"headers":{},"error":{"message":"could not resolve credentials for vertex: no token","type":"invalid_request_error","param":null,"code":"credential_resolution_failed"}})json");
  add(ClientError::provider_not_declared("kimi", "kimi/k2"), Kind::ProviderNotDeclared,
      R"json({"class":"bad_request","status":400,"headers":{},"error":{"message":"kimi is not declared on this client: add it to `providers` in the client configuration, or route kimi/k2 to a provider that is","type":"invalid_request_error","param":null,"code":"provider_not_declared"}})json");
  // No HTTP response exists here, so the status is null rather than a number, and the class is
  // api_connection.
  add(ClientError::connection("openai", "connection refused"), Kind::Connection,
      R"json({"class":"api_connection","status":null,"headers":{},"error":{"message":"network error talking to openai: connection refused","type":"api_connection_error","param":null,"code":"connection_error"}})json");
  add(ClientError::decode("mistral", "expected value at line 1 column 1"), Kind::Decode,
      R"json({"class":"internal_server","status":502,"headers":{},"error":{"message":"could not decode mistral response: expected value at line 1 column 1","type":"api_error","param":null,"code":"decode_error"}})json");
  add(ClientError::stream_truncated("deepseek"), Kind::StreamTruncated,
      R"json({"class":"internal_server","status":502,"headers":{},"error":{"message":"deepseek ended the stream before it was complete","type":"api_error","param":null,"code":"stream_truncated"}})json");
  // The second argument is in seconds and appears in the message, so 30 reads "30s".
  add(ClientError::stream_stalled("anthropic", 30), Kind::StreamStalled,
      R"json({"class":"internal_server","status":504,"headers":{},"error":{"message":"anthropic sent nothing for 30s","type":"api_error","param":null,"code":"stream_stalled"}})json");
  add(ClientError::not_implemented("cache hints on the openai_compat renderer"), Kind::NotImplemented,
      R"json({"class":"internal_server","status":501,"headers":{},"error":{"message":"not implemented: cache hints on the openai_compat renderer","type":"api_error","param":null,"code":"not_implemented"}})json");
  add(ClientError::internal("tls"), Kind::Internal,
      R"json({"class":"internal_server","status":500,"headers":{},"error":{"message":"internal error: tls","type":"server_error","param":null,"code":"internal_error"}})json");
  add(ClientError::invalid_roster("specs.yaml: bad"), Kind::InvalidRoster,
      R"json({"class":"internal_server","status":500,"headers":{},"error":{"message":"could not load the model roster: specs.yaml: bad","type":"server_error","param":null,"code":"invalid_roster"}})json");
  // A fixed status replaces the upstream's.
  add(ClientError::rate_limit_exceeded(up(400)), Kind::RateLimitExceeded,
      R"json({"class":"rate_limit","status":429,"headers":{},"error":{"message":"openai returned HTTP 400: boom","type":"rate_limit_error","param":null,"code":"rate_limit_exceeded"}})json");
  // The two statuses differ on purpose: the message quotes the upstream's 402 while the record
  // reports 429. Code that branches on the record's status never sees the 402.
  add(ClientError::insufficient_quota(up(402)), Kind::InsufficientQuota,
      R"json({"class":"rate_limit","status":429,"headers":{},"error":{"message":"openai returned HTTP 402: boom","type":"insufficient_quota","param":null,"code":"insufficient_quota"}})json");
  add(ClientError::overloaded(up(529)), Kind::Overloaded,
      R"json({"class":"internal_server","status":503,"headers":{},"error":{"message":"openai returned HTTP 529: boom","type":"server_error","param":null,"code":"server_error"}})json");
  // Unlike the overloaded row above, this kind keeps the upstream status, and the upstream code
  // "c1" reaches the record. The type is still the kind's own server_error.
  add(ClientError::upstream_server(up(502, "boom", {}, "c1")), Kind::UpstreamServer,
      R"json({"class":"internal_server","status":502,"headers":{},"error":{"message":"openai returned HTTP 502: boom","type":"server_error","param":null,"code":"c1"}})json");
  add(ClientError::context_length_exceeded(up(413)), Kind::ContextLengthExceeded,
      R"json({"class":"bad_request","status":400,"headers":{},"error":{"message":"openai returned HTTP 413: boom","type":"invalid_request_error","param":null,"code":"context_length_exceeded"}})json");
  add(ClientError::content_filter(up(400)), Kind::ContentFilter,
      R"json({"class":"bad_request","status":400,"headers":{},"error":{"message":"openai returned HTTP 400: boom","type":"invalid_request_error","param":null,"code":"content_filter"}})json");
  add(ClientError::invalid_api_key(up(401)), Kind::InvalidApiKey,
      R"json({"class":"authentication","status":401,"headers":{},"error":{"message":"openai returned HTTP 401: boom","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})json");
  // With no upstream code the record's code is null, whereas the neighbouring 401 and 404 rows get
  // a code although their upstream gave none either.
  add(ClientError::permission_denied(up(403)), Kind::PermissionDenied,
      R"json({"class":"permission_denied","status":403,"headers":{},"error":{"message":"openai returned HTTP 403: boom","type":"invalid_request_error","param":null,"code":null}})json");
  add(ClientError::model_not_found(up(404)), Kind::ModelNotFound,
      R"json({"class":"not_found","status":404,"headers":{},"error":{"message":"openai returned HTTP 404: boom","type":"invalid_request_error","param":null,"code":"model_not_found"}})json");
  // The upstream's 422 becomes 400 and the class is bad_request, not the unprocessable_entity that
  // 422 itself maps to, so the class agrees with the reported status. The upstream code passes
  // through.
  add(ClientError::upstream_invalid(up(422, "boom", {}, "bad_param")), Kind::UpstreamInvalid,
      R"json({"class":"bad_request","status":400,"headers":{},"error":{"message":"openai returned HTTP 422: boom","type":"invalid_request_error","param":null,"code":"bad_param"}})json");
  // The catch-all for statuses without a kind of their own: status 409 and the type
  // "conflict_error" are the upstream's, and the class conflict is the one that 409 maps to.
  add(ClientError::upstream_status(up(409, "boom", "conflict_error")), Kind::UpstreamStatus,
      R"json({"class":"conflict","status":409,"headers":{},"error":{"message":"openai returned HTTP 409: boom","type":"conflict_error","param":null,"code":null}})json");
  {
    // The count in the message comes from this list, not from the candidate names: two attempts
    // give "(2 attempted)". The quotes around the names belong to the message, so JSON escapes
    // them once more in the record.
    std::vector<FailoverAttempt> attempts;
    attempts.emplace_back("a", ClientError::rate_limit_exceeded(up(429)));
    attempts.emplace_back("b", ClientError::connection("openai", "reset"));
    add(ClientError::candidates_exhausted({"a", "b"}, std::move(attempts)), Kind::CandidatesExhausted,
        R"json({"class":"internal_server","status":503,"headers":{},"error":{"message":"all candidates exhausted for the [\"a\", \"b\"] chain (2 attempted)","type":"server_error","param":null,"code":"candidates_exhausted"}})json");
  }
  // An empty attempt list is valid and reads "(0 attempted)". This message names no candidates,
  // unlike the exhausted one.
  add(ClientError::deadline_exceeded({}), Kind::DeadlineExceeded,
      R"json({"class":"internal_server","status":504,"headers":{},"error":{"message":"failover deadline exceeded (0 attempted)","type":"server_error","param":null,"code":"deadline_exceeded"}})json");
  return rows;
}

TEST(ClientError, EveryKindWritesItsRecord) {
  auto rows = every_kind();
  // Stops the test at once if a kind lacks a row, since the index checks below would then report
  // misleading mismatches.
  ASSERT_EQ(rows.size(), ClientError::kKindCount);
  std::set<Kind> seen;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(std::string(kind_name(r.kind)));
    EXPECT_EQ(static_cast<std::size_t>(r.kind), i) << "kinds keep their order";
    EXPECT_EQ(r.error.kind(), r.kind);
    EXPECT_EQ(serialize_openai_error(r.error), r.json);
    // Ties the static predicate to the object: upstream_error() is non-null for exactly the kinds
    // that is_upstream_kind accepts. Other tests here dereference it on the strength of that.
    EXPECT_EQ(ClientError::is_upstream_kind(r.kind), r.error.upstream_error() != nullptr);
    seen.insert(r.kind);
  }
  // As many distinct kinds as rows means that no kind is listed twice in place of another.
  EXPECT_EQ(seen.size(), ClientError::kKindCount);
}

TEST(ClientError, MessageIsTheRecordMessage) {
  // The loop keeps the temporary vector alive until it ends, so the row references stay valid.
  for (const Row& r : every_kind()) {
    std::string out = "> ";
    // Starting from a non-empty string proves that fmt appends and does not overwrite what the
    // caller already wrote.
    r.error.fmt(out);
    EXPECT_EQ(out, "> " + r.error.message());
    EXPECT_EQ(r.error.to_openai_error().error.message, r.error.message());
    EXPECT_FALSE(r.error.to_openai_error().error.param.has_value());
  }
}

TEST(ClientError, CopiesAreDeepAndMovesKeepTheKind) {
  for (const Row& r : every_kind()) {
    ClientError copy = r.error;
    EXPECT_EQ(copy.kind(), r.kind);
    EXPECT_EQ(serialize_openai_error(copy), r.json);
    if (const UpstreamError* u = r.error.upstream_error()) {
      // Different addresses with equal contents show that the copy has its own upstream error.
      // Comparing the values alone would also pass if both objects shared one.
      EXPECT_NE(copy.upstream_error(), u);
      EXPECT_EQ(*copy.upstream_error(), *u);
    }
    // From here on only the moved-to object is read; nothing is assumed about what the move leaves
    // in the source.
    ClientError moved = std::move(copy);
    EXPECT_EQ(serialize_openai_error(moved), r.json);
  }
  // Attempts own their errors: a copy of an exhausted chain is independent of the original.
  std::vector<FailoverAttempt> attempts;
  attempts.emplace_back("a", ClientError::overloaded(up(503)));
  ClientError original = ClientError::deadline_exceeded(std::move(attempts));
  ClientError copy = original;
  // Has to be an assertion that ends the test, because calling front() on an empty list is
  // undefined behaviour.
  ASSERT_EQ(copy.attempts()->size(), 1u);
  // Each attempt holds its error through a pointer, so a shallow copy would show up here as the
  // same address.
  EXPECT_NE(copy.attempts()->front().error.get(), original.attempts()->front().error.get());
  EXPECT_EQ(copy.attempts()->front().candidate, "a");
  EXPECT_EQ(copy.attempts()->front().error->kind(), Kind::Overloaded);
}

TEST(ClientError, UpstreamConstructorsByKind) {
  // Walks the numeric values from 0 up to the count, which works only while the kinds are numbered
  // without gaps; the record test checks that numbering.
  for (int k = 0; k < static_cast<int>(ClientError::kKindCount); ++k) {
    auto kind = static_cast<Kind>(k);
    if (!ClientError::is_upstream_kind(kind)) continue;
    ClientError e = ClientError::upstream(kind, up(500));
    EXPECT_EQ(e.kind(), kind);
    // The stored error keeps the status it was given even for kinds that report a fixed one. A
    // RateLimitExceeded built from 500 still holds 500 here, though its record would say 429.
    EXPECT_EQ(e.upstream_error()->status, 500);
  }
  // Decode carries no upstream error, so asking for one of that kind is a programming mistake and
  // throws a Defect instead of returning an error.
  EXPECT_THROW(ClientError::upstream(Kind::Decode, up(500)), Defect);
}

// With no variable to name, the message must point to the configuration instead of telling the
// user to set one.
TEST(ClientError, MissingApiKeyWithoutVariable) {
  EXPECT_EQ(ClientError::missing_api_key("vertex", std::nullopt).message(),
            "missing API key for vertex: its registry entry names no environment variable to read one from, so "
            "declare it under `providers` with an `api_key` instead");
}

TEST(ClientError, CandidateNamesAreQuotedAndEscaped) {
  auto msg = [](std::vector<std::string> names) {
    // No attempts are passed, so each expected text ends in "(0 attempted)" however many names
    // there are.
    return ClientError::candidates_exhausted(std::move(names), {}).message();
  };
  EXPECT_EQ(msg({"x"}), R"(all candidates exhausted for the ["x"] chain (0 attempted))");
  EXPECT_EQ(msg({}), "all candidates exhausted for the [] chain (0 attempted)");
  EXPECT_EQ(msg({"a\"b\\c", "t\tn\nr\r", std::string("z\0", 2) + "\x1b\x7f", "caf\xc3\xa9", "c1\xc2\x85"}),
            "all candidates exhausted for the [\"a\\\"b\\\\c\", \"t\\tn\\nr\\r\", \"z\\0\\u{1b}\\u{7f}\", "
            "\"caf\xc3\xa9\", \"c1\\u{85}\"] chain (0 attempted)");
}

TEST(OpenAiError, StatusAndClass) {
  struct Case {
    std::uint16_t status;
    const char* cls;
  };
  // Statuses with a class of their own are matched exactly, everything from 500 up is
  // internal_server, even 600, and the rest falls to api_status, including 200 and 499 on either
  // side of the 4xx range.
  const Case cases[] = {{400, "bad_request"},  {401, "authentication"},      {402, "api_status"},
                        {403, "permission_denied"}, {404, "not_found"},       {409, "conflict"},
                        {413, "api_status"},   {418, "api_status"},          {422, "unprocessable_entity"},
                        {429, "rate_limit"},   {200, "api_status"},          {499, "api_status"},
                        {500, "internal_server"}, {529, "internal_server"},  {600, "internal_server"}};
  for (const Case& c : cases) {
    EXPECT_EQ(error_class_name(error_class_for_status(c.status)), c.cls) << c.status;
  }
  // A missing status means that no response arrived, which matches the null status in the
  // Connection row.
  EXPECT_EQ(error_class_name(error_class_for_status(std::nullopt)), "api_connection");
}

// This kind passes on what the upstream said. A missing type is filled in as api_error, but a
// missing code stays null.
TEST(OpenAiError, UpstreamStatusKeepsUpstreamStatusAndType) {
  // 402, no type, no code.
  EXPECT_EQ(serialize_openai_error(ClientError::upstream_status(up(402, "pay"))),
            R"json({"class":"api_status","status":402,"headers":{},"error":{"message":"openai returned HTTP 402: pay","type":"api_error","param":null,"code":null}})json");
  // 418 with a type no table knows.
  auto r = ClientError::upstream_status(up(418, "tea", "teapot_error")).to_openai_error();
  EXPECT_EQ(r.status, 418);
  EXPECT_EQ(r.error.type, "teapot_error");
  EXPECT_EQ(error_class_name(r.error_class), "api_status");
}

// The class follows the status, not the kind: the same constructor gives internal_server for 529
// and bad_request for 400. The 529 is also kept, where the overloaded kind would report 503.
TEST(OpenAiError, UpstreamServerStatus) {
  auto r529 = ClientError::upstream_server(up(529)).to_openai_error();
  EXPECT_EQ(r529.status, 529);
  EXPECT_EQ(error_class_name(r529.error_class), "internal_server");
  auto r400 = ClientError::upstream_server(up(400, "x", "api_error")).to_openai_error();
  EXPECT_EQ(r400.status, 400);
  EXPECT_EQ(error_class_name(r400.error_class), "bad_request");
  // The upstream type "api_error" is dropped in favour of the kind's fixed type.
  EXPECT_EQ(r400.error.type, "server_error");
  EXPECT_FALSE(r400.error.code.has_value());
}

TEST(OpenAiError, Headers) {
  UpstreamError both = up(429);
  both.retry_after = 20;
  both.request_id = "req_1";
  // The headers are in a map sorted by name, so retry-after comes before x-request-id whatever
  // order the fields were set in. The number 20 is written as a string.
  EXPECT_EQ(serialize_openai_error(ClientError::rate_limit_exceeded(both)),
            R"json({"class":"rate_limit","status":429,"headers":{"retry-after":"20","x-request-id":"req_1"},"error":{"message":"openai returned HTTP 429: boom","type":"rate_limit_error","param":null,"code":"rate_limit_exceeded"}})json");
  UpstreamError only_id = up(500);
  // The map holds the raw value with its quote; escaping belongs to serialization alone.
  only_id.request_id = "r\"2";
  EXPECT_EQ(ClientError::upstream_server(only_id).to_openai_error().headers,
            (std::map<std::string, std::string>{{"x-request-id", "r\"2"}}));
  UpstreamError retry0 = up(503);
  // Zero is a real value, so the header depends on whether the field is set and not on whether it
  // is non-zero.
  retry0.retry_after = 0;
  EXPECT_EQ(ClientError::overloaded(retry0).to_openai_error().headers,
            (std::map<std::string, std::string>{{"retry-after", "0"}}));
  EXPECT_TRUE(ClientError::upstream_status(up(402)).to_openai_error().headers.empty());
}

TEST(OpenAiError, StringsAreEscapedNonAsciiRaw) {
  std::string detail = "say \"hi\"\nback\\slash\x01\x1f tab\t caf\xc3\xa9 \xe2\x80\xa6";
  EXPECT_EQ(serialize_openai_error(ClientError::invalid_input(detail)),
            "{\"class\":\"bad_request\",\"status\":400,\"headers\":{},\"error\":{\"message\":\"invalid input: say "
            "\\\"hi\\\"\\nback\\\\slash\\u0001\\u001f tab\\t caf\xc3\xa9 \xe2\x80\xa6\",\"type\":"
            "\"invalid_request_error\",\"param\":null,\"code\":\"invalid_request\"}}");
  // A long upstream message is kept whole.
  std::string long_message(5000, 'm');
  // The prefix is 26 characters, so the full message is 5026 long, and any cut would break the
  // comparison.
  auto r = ClientError::upstream_server(up(500, long_message)).to_openai_error();
  EXPECT_EQ(r.error.message, "openai returned HTTP 500: " + long_message);
}

}  // namespace
}  // namespace sorvane
