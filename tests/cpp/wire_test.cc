// The protocol seam's dispatch: each step takes the road of the candidate's protocol, in the
// order the protocol asks for (refusals, rendering, the stream flag, building, the credential).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "auth_support.h"
#include "credentials.h"
#include "gateway/anthropic/protocol.h"
#include "gateway/openai_compat/protocol.h"
#include "protocol/wire.h"
#include "registry/registry.h"
#include "request_support.h"
#include "runtime/async.h"

namespace sorvane::protocol {
namespace {

using registry::Protocol;
// The protocol values come from the two gateways' own headers, so a candidate built here carries
// the same value the dispatch compares against.
constexpr Protocol kOpenAiCompat = sorvane::openai_compat::kProtocol;
constexpr Protocol kAnthropic = sorvane::anthropic::kProtocol;

// Owns the specs and the credential that a candidate merely points at. A test fills in the
// credential and the model's capabilities first, then asks for candidates, and keeps the Target
// alive for as long as they are used.
struct Target {
  registry::ProviderSpec provider{"p", "https://p.test/v1", registry::KeySource::unset()};
  registry::ModelSpec model{"p", "up", {}, {}, std::nullopt};
  std::optional<credentials::Credential> credential;

  // The candidate borrows from this Target. With no credential set its pointer is null, and a
  // credential assigned afterwards would not reach a candidate already made; a later change to the
  // model would, since that is held by address.
  registry::Candidate candidate(Protocol protocol) const {
    return registry::Candidate{"p/m", &provider, &model, credential ? &*credential : nullptr, protocol};
  }
};

// Runs the asynchronous preparation to its end so a test can check the result directly. `streamed`
// is the mode the caller wants and is passed apart from the `stream` field in `text`, which lets a
// test make the two disagree.
Result<PreparedRequest> prepare(const registry::Candidate& candidate, std::string_view base_url,
                                std::string_view text, bool streamed) {
  return runtime::block_on(prepare_request(candidate, base_url, sorvane::testing::lift(text), streamed));
}

// Keeps the order of the headers and any duplicates, so comparing with a list checks the exact set
// and the sequence at once.
std::vector<std::string> header_names(const http::Request& request) {
  std::vector<std::string> names;
  for (const http::Header& h : request.headers) names.push_back(h.name);
  return names;
}

TEST(Wire, PrepareTakesTheCandidatesProtocolRoad) {
  constexpr const char* kPlain = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  constexpr const char* kStreamed = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  constexpr const char* kSeed = R"({"model":"m","seed":1,"messages":[{"role":"user","content":"hi"}]})";
  const std::string refused_seed =
      "invalid input: `seed` has no equivalent on Anthropic's Messages API, which is what serves this model; "
      "sorvane refuses it rather than answering as though it were never written";
  const std::string oauth = "could not resolve credentials for vertex: no Google Cloud credentials found";
  // One row of the table. `streamed` is what the caller asks for and `request` what the body says;
  // `ceiling` stands last with a default so that just the row needing a model without a ceiling
  // has to spell it out.
  struct Case {
    const char* label;
    Protocol protocol;
    const char* request;
    bool streamed;
    std::optional<credentials::Credential> credential;
    std::string base_url;
    std::string error;  // empty: built
    bool ceiling = true;  // the roster gives the model an output ceiling
  };
  const credentials::Credential key{credentials::static_credential_for("p", "sk-1")};
  // A token provider that fails whenever it is asked. A row that ends in the `oauth` message
  // therefore got as far as the credential, and a row with this token and another message was
  // stopped by an earlier step.
  const credentials::Credential token = testing::oauth_credential(std::make_shared<testing::FixedTokenProvider>(
      err(ClientError::credential_resolution("vertex", "no Google Cloud credentials found"))));
  // Several failing rows carry more than one fault, and the message expected shows which step
  // comes first. "anthropic refuses seed first" has a seed, no stream flag for a streamed call, an
  // empty base URL and a failing token, yet must report the seed. Fixing the extra faults in such
  // a row would lose the check on the order.
  const std::vector<Case> cases = {
      {"openai whole", kOpenAiCompat, kPlain, false, key, "https://p.test/v1/", ""},
      {"openai streamed", kOpenAiCompat, kStreamed, true, key, "https://p.test/v1", ""},
      {"openai keeps seed", kOpenAiCompat, kSeed, false, key, "https://p.test/v1", ""},
      {"openai whole asked for chunks", kOpenAiCompat, kStreamed, false, key, "https://p.test/v1",
       "invalid input: stream: true asks for chunks; a whole reply cannot carry them"},
      {"openai streamed without the flag", kOpenAiCompat, kPlain, true, key, "https://p.test/v1",
       "invalid input: a streamed request must carry stream: true"},
      {"openai base URL that does not parse", kOpenAiCompat, kPlain, false, key, "",
       "internal error: could not build the p request: builder error"},
      {"openai oauth credential", kOpenAiCompat, kPlain, false, token, "https://p.test/v1", oauth},
      // The stream flag is judged before the credential is asked for.
      {"openai flag before credential", kOpenAiCompat, kPlain, true, token, "https://p.test/v1",
       "invalid input: a streamed request must carry stream: true"},
      {"anthropic refuses seed first", kAnthropic, kSeed, true, token, "", refused_seed},
      {"anthropic whole", kAnthropic, kPlain, false, key, "https://p.test/v1/", ""},
      {"anthropic streamed", kAnthropic, kStreamed, true, key, "https://p.test/v1", ""},
      {"anthropic whole asked for events", kAnthropic, kStreamed, false, key, "https://p.test/v1",
       "invalid input: stream: true asks for events; a whole reply cannot carry them"},
      {"anthropic streamed without the flag", kAnthropic, kPlain, true, key, "https://p.test/v1",
       "invalid input: a streamed request must carry stream: true"},
      // The roster gives no output ceiling and the request no max_tokens: refused while rendering.
      {"anthropic renders before the credential", kAnthropic, kPlain, false, token, "https://p.test/v1",
       "invalid input: 'up' needs a max_tokens: Anthropic requires one and the roster documents no output ceiling "
       "for this model",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh Target for each row, so that neither a credential nor a ceiling carries over from
    // the row before.
    Target target;
    target.credential = c.credential;
    // None of the request bodies has a max_tokens, so the Anthropic rows that are to be built
    // depend on this ceiling to fill it in.
    if (c.ceiling) target.model.capabilities.max_output_tokens = 64;
    auto built = prepare(target.candidate(c.protocol), c.base_url, c.request, c.streamed);
    if (!c.error.empty()) {
      ASSERT_FALSE(built.ok());
      EXPECT_EQ(built.error().message(), c.error);
      continue;
    }
    // Stops the test before `built` is dereferenced, since a failed result holds no request to
    // look at.
    ASSERT_TRUE(built.ok()) << built.error().message();
    const http::Request& sent = built->http;
    const bool anthropic = c.protocol == kAnthropic;
    EXPECT_EQ(sent.url, anthropic ? "https://p.test/v1/messages" : "https://p.test/v1/chat/completions");
    // The caller wrote "m" while the model spec says "up": the body sent must carry the provider's
    // name for the model.
    EXPECT_NE(sent.body.find(R"("model":"up")"), std::string::npos) << sent.body;
    // The protocol's own headers, the content type, and last the credential, marked sensitive.
    const std::vector<std::string> openai_headers = {"content-type", "authorization"};
    const std::vector<std::string> anthropic_headers = {"anthropic-version", "content-type", "authorization"};
    EXPECT_EQ(header_names(sent), anthropic ? anthropic_headers : openai_headers);
    // Relies on the credential being the last header, which the comparison of names above has just
    // checked.
    EXPECT_EQ(sent.headers.back().value, "Bearer sk-1");
    EXPECT_TRUE(sent.headers.back().sensitive);
    if (anthropic) EXPECT_EQ(sent.headers[0].value, "2023-06-01");
  }
  // A candidate without a credential is sent none.
  Target bare;
  auto built = prepare(bare.candidate(kOpenAiCompat), "https://p.test/v1", kPlain, false);
  ASSERT_TRUE(built.ok());
  // What remains is one header, against the two that the same protocol sends with a credential.
  EXPECT_EQ(built->http.headers.size(), 1u);
}

// Asking for usage must be an explicit true: an absent option, a false one and a null one all
// leave the flag off, on both protocols.
TEST(Wire, IncludeUsageTravelsWithThePreparedRequest) {
  Target target;
  // Needed for the Anthropic round, whose rendering refuses a request with neither a max_tokens
  // nor a ceiling.
  target.model.capabilities.max_output_tokens = 64;
  for (Protocol protocol : {kOpenAiCompat, kAnthropic}) {
    for (const char* options : {"", R"(,"stream_options":{"include_usage":false})", R"(,"stream_options":null)"}) {
      // The options text brings its own leading comma, so the empty variant still gives valid
      // JSON: `...}]` followed by `,"stream_options":null` and `}`, or by `}` alone.
      std::string text = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}])" +
                         std::string(options) + "}";
      auto built = prepare(target.candidate(protocol), "https://p.test", text, true);
      ASSERT_TRUE(built.ok()) << built.error().message();
      EXPECT_FALSE(built->include_usage) << text;
    }
    auto asked = prepare(target.candidate(protocol), "https://p.test",
                         R"({"model":"m","stream":true,"stream_options":{"include_usage":true},)"
                         R"("messages":[{"role":"user","content":"hi"}]})",
                         true);
    ASSERT_TRUE(asked.ok()) << asked.error().message();
    EXPECT_TRUE(asked->include_usage);
  }
}

TEST(Wire, RepliesAreReadByTheCandidatesProtocol) {
  // Both candidates point at this one Target and differ in protocol alone, so any difference in
  // how a reply is read comes from the dispatch.
  Target target;
  const registry::Candidate openai = target.candidate(kOpenAiCompat);
  const registry::Candidate anthropic = target.candidate(kAnthropic);

  // The same error reply means different things on the two protocols.
  const http::UpstreamResponse not_found{404, "", std::nullopt, std::nullopt};
  EXPECT_EQ(classify_error_reply(openai, not_found).kind(), ClientError::Kind::UpstreamStatus);
  EXPECT_EQ(classify_error_reply(anthropic, not_found).kind(), ClientError::Kind::ModelNotFound);
  // The response's own request id is left unset, so an id can come from the body alone: the
  // anthropic road reads it there, the openai road does not. The 3 is the retry delay, which comes
  // from the response and not from the body.
  const http::UpstreamResponse with_id{429, R"({"request_id":"req_body"})", 3, std::nullopt};
  EXPECT_EQ(classify_error_reply(openai, with_id).upstream_error()->request_id, std::nullopt);
  EXPECT_EQ(classify_error_reply(anthropic, with_id).upstream_error()->request_id, "req_body");
  EXPECT_EQ(classify_error_reply(anthropic, with_id).upstream_error()->retry_after, 3u);

  // An empty list of choices is still a readable reply. This body is used again below on the other
  // protocol, where an expected error position depends on its exact length.
  const http::UpstreamResponse reply{
      200, R"({"id":"c1","object":"chat.completion","created":1,"model":"up","choices":[]})", std::nullopt,
      std::nullopt};
  auto read = read_whole_reply(openai, reply);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->id, "c1");

  auto empty = read_whole_reply(openai, http::UpstreamResponse{200, "", std::nullopt, std::nullopt});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind(), ClientError::Kind::Decode);
  // `rfind` with position 0 can match at the start alone, so this tests for a prefix and leaves
  // the rest of the parser's message open.
  EXPECT_EQ(empty.error().message().rfind("could not decode p response: EOF while parsing a value", 0), 0u)
      << empty.error().message();

  // A 2xx body that holds an error object is the provider's error, classified with the reply's
  // status, not a decode error.
  auto in_band = read_whole_reply(
      openai, http::UpstreamResponse{201, R"({"error":{"message":"m","type":"overloaded_error"}})", 4, "rid"});
  ASSERT_FALSE(in_band.ok());
  EXPECT_EQ(in_band.error().kind(), ClientError::Kind::Overloaded);
  // The kind comes from the error's `type`, while the status in the message is the reply's own;
  // 201 is used so that it cannot be mistaken for a fixed 200.
  EXPECT_EQ(in_band.error().message(), "p returned HTTP 201: m");
  EXPECT_EQ(in_band.error().upstream_error()->retry_after, 4u);
  EXPECT_EQ(in_band.error().upstream_error()->request_id, "rid");
  auto coded = read_whole_reply(openai, http::UpstreamResponse{200, R"({"error":{"message":"m","code":429}})",
                                                               std::nullopt, std::nullopt});
  ASSERT_FALSE(coded.ok());
  // The 429 inside the body does not act as a status: the kind stays the general one and the
  // message reports the reply's 200.
  EXPECT_EQ(coded.error().kind(), ClientError::Kind::UpstreamStatus);
  EXPECT_EQ(coded.error().message(), "p returned HTTP 200: m");

  // An OpenAI-shaped reply is no message on the anthropic wire.
  auto misread = read_whole_reply(anthropic, reply);
  ASSERT_FALSE(misread.ok());
  // The body is 76 characters long, so column 76 is its closing brace: the field is found missing
  // when the object ends. Editing that body moves the column.
  EXPECT_EQ(misread.error().message(), "could not decode p response: missing field `type` at line 1 column 76");

  const http::UpstreamResponse message{
      200,
      R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"hi"}],)"
      R"("model":"claude-up","stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":3,"output_tokens":1}})",
      std::nullopt, std::nullopt};
  auto converted = read_whole_reply(anthropic, message);
  ASSERT_TRUE(converted.ok()) << converted.error().message();
  EXPECT_EQ(converted->id, "msg_1");
  // The model name is the one the reply gives, "claude-up", not the "up" of the candidate's spec.
  EXPECT_EQ(converted->model, "claude-up");
  // Must hold before the first choice is indexed, hence an assertion that ends the test.
  ASSERT_EQ(converted->choices.size(), 1u);
  EXPECT_EQ(converted->choices[0].finish_reason, gateway::FinishReason::Stop);
}

// A reply read without keeping the upstream reply whole is the same neutral reply otherwise: every
// wire field still reaches its neutral slot or the pass-through extras.
TEST(Wire, AReplyReadWithoutItsUpstreamPayloadLosesNothingElse) {
  Target target;
  struct Case {
    registry::Protocol protocol;
    std::string_view body;
  };
  // The bodies mix well-known fields with ones such as `z`, `x` and a content block of type
  // "other", so a loss among either sort would show as a difference between the two readings.
  const Case cases[] = {
      {kOpenAiCompat,
       R"({"id":"c1","object":"chat.completion","created":1,"model":"up","system_fingerprint":"fp","z":[1],)"
       R"("choices":[{"index":0,"logprobs":null,"finish_reason":"stop","message":{"role":"assistant","content":"hi",)"
       R"("refusal":null,"annotations":[],"tool_calls":[{"id":"t","type":"function","function":{"name":"f","arguments":"{}"}}]}}],)"
       R"("usage":{"prompt_tokens":8,"completion_tokens":2,"total_tokens":10,"prompt_tokens_details":{"cached_tokens":1,"audio_tokens":0},)"
       R"("completion_tokens_details":{"reasoning_tokens":0,"audio_tokens":0,"x":2}}})"},
      {kAnthropic,
       R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s"},)"
       R"({"type":"text","text":"hi"},{"type":"tool_use","id":"tu","name":"f","input":{"a":1}},{"type":"other","q":1}],)"
       R"("model":"claude-up","stop_reason":"end_turn","stop_sequence":null,"z":true,)"
       R"("usage":{"input_tokens":3,"output_tokens":1,"cache_read_input_tokens":2}})"},
  };
  for (const Case& c : cases) {
    const registry::Candidate candidate = target.candidate(c.protocol);
    const http::UpstreamResponse reply{200, std::string(c.body), std::nullopt, std::nullopt};
    auto kept = read_whole_reply(candidate, reply);
    // The same reply and candidate as the line above; the last argument is what makes the readings
    // differ, and the call without it keeps the upstream reply.
    auto left = read_whole_reply(candidate, reply, nullptr, gateway::KeepUpstream::No);
    ASSERT_TRUE(kept.ok() && left.ok()) << c.body;
    EXPECT_TRUE(kept->upstream.has_value()) << c.body;
    EXPECT_FALSE(left->upstream.has_value()) << c.body;
    // Clears the one field that is meant to differ, so that the comparison of the whole replies
    // speaks for all the others.
    kept->upstream.reset();
    EXPECT_TRUE(*kept == *left) << c.body;
  }
}

}  // namespace
}  // namespace sorvane::protocol
