// The protocol seam's dispatch: each step takes the road of the candidate's protocol, in the
// order the protocol asks for (refusals, rendering, the stream flag, building, the credential).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "credentials.h"
#include "gateway/openai_compat/api/chat_completions/request.h"
#include "gateway/openai_compat/api/chat_completions/request_lift.h"
#include "protocol/wire.h"
#include "registry/registry.h"
#include "runtime/async.h"

namespace sorvane::protocol {
namespace {

using registry::Protocol;

struct Target {
  registry::ProviderSpec provider{"p", "https://p.test/v1", registry::KeySource::unset()};
  registry::ModelSpec model{"p", "up", {}, {}, std::nullopt};
  std::optional<credentials::Credential> credential;

  registry::Candidate candidate(Protocol protocol) const {
    return registry::Candidate{"p/m", &provider, &model, credential ? &*credential : nullptr, protocol};
  }
};

gateway::GatewayRequest lifted(std::string_view text) {
  auto request = openai_compat::deserialize_create_chat_completion_request(text);
  EXPECT_TRUE(request.ok()) << text;
  return openai_compat::openai_request_to_gateway(std::move(request).value(), "up");
}

Result<http::Request> prepare(const registry::Candidate& candidate, std::string_view base_url, std::string_view text,
                              bool streamed) {
  return runtime::block_on(prepare_request(candidate, base_url, lifted(text), streamed));
}

TEST(Wire, PrepareTakesTheCandidatesProtocolRoad) {
  constexpr const char* kPlain = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  constexpr const char* kStreamed = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  constexpr const char* kSeed = R"({"model":"m","seed":1,"messages":[{"role":"user","content":"hi"}]})";
  const std::string not_spoken = "not implemented: requests over the anthropic messages protocol";
  const std::string refused_seed =
      "invalid input: `seed` has no equivalent on Anthropic's Messages API, which is what serves this model; "
      "sorvane refuses it rather than answering as though it were never written";
  const std::string oauth =
      "could not resolve credentials for p: OAuth tokens (`auth: oauth`) are not available in this build yet";
  struct Case {
    const char* label;
    Protocol protocol;
    const char* request;
    bool streamed;
    std::optional<credentials::Credential> credential;
    std::string base_url;
    std::string error;  // empty: built
  };
  const credentials::Credential key{credentials::static_credential_for("p", "sk-1")};
  const credentials::Credential token{credentials::OAuthCredential{"p"}};
  const std::vector<Case> cases = {
      {"openai whole", Protocol::OpenAiCompat, kPlain, false, key, "https://p.test/v1/", ""},
      {"openai streamed", Protocol::OpenAiCompat, kStreamed, true, key, "https://p.test/v1", ""},
      {"openai keeps seed", Protocol::OpenAiCompat, kSeed, false, key, "https://p.test/v1", ""},
      {"openai whole asked for chunks", Protocol::OpenAiCompat, kStreamed, false, key, "https://p.test/v1",
       "invalid input: stream: true asks for chunks; a whole reply cannot carry them"},
      {"openai streamed without the flag", Protocol::OpenAiCompat, kPlain, true, key, "https://p.test/v1",
       "invalid input: a streamed request must carry stream: true"},
      {"openai base URL that does not parse", Protocol::OpenAiCompat, kPlain, false, key, "",
       "internal error: could not build the p request: builder error"},
      {"openai oauth credential", Protocol::OpenAiCompat, kPlain, false, token, "https://p.test/v1", oauth},
      // The stream flag is judged before the credential is asked for.
      {"openai flag before credential", Protocol::OpenAiCompat, kPlain, true, token, "https://p.test/v1",
       "invalid input: a streamed request must carry stream: true"},
      {"anthropic refuses seed first", Protocol::Anthropic, kSeed, true, token, "", refused_seed},
      {"anthropic whole", Protocol::Anthropic, kPlain, false, key, "https://p.test/v1", not_spoken},
      {"anthropic streamed", Protocol::Anthropic, kStreamed, true, std::nullopt, "https://p.test/v1", not_spoken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Target target;
    target.credential = c.credential;
    auto built = prepare(target.candidate(c.protocol), c.base_url, c.request, c.streamed);
    if (!c.error.empty()) {
      ASSERT_FALSE(built.ok());
      EXPECT_EQ(built.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(built.ok()) << built.error().message();
    EXPECT_EQ(built->url, "https://p.test/v1/chat/completions");
    EXPECT_NE(built->body.find(R"("model":"up")"), std::string::npos) << built->body;
    // The credential comes last, marked sensitive.
    ASSERT_EQ(built->headers.size(), 2u);
    EXPECT_EQ(built->headers[0].name, "content-type");
    EXPECT_EQ(built->headers[1].name, "authorization");
    EXPECT_EQ(built->headers[1].value, "Bearer sk-1");
    EXPECT_TRUE(built->headers[1].sensitive);
  }
  // A candidate without a credential is sent none.
  Target bare;
  auto built = prepare(bare.candidate(Protocol::OpenAiCompat), "https://p.test/v1", kPlain, false);
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(built->headers.size(), 1u);
}

TEST(Wire, RepliesAreReadByTheCandidatesProtocol) {
  Target target;
  const registry::Candidate openai = target.candidate(Protocol::OpenAiCompat);
  const registry::Candidate anthropic = target.candidate(Protocol::Anthropic);

  // The same error reply means different things on the two protocols.
  const http::UpstreamResponse not_found{404, "", std::nullopt, std::nullopt};
  EXPECT_EQ(classify_error_reply(openai, not_found).kind(), ClientError::Kind::UpstreamStatus);
  EXPECT_EQ(classify_error_reply(anthropic, not_found).kind(), ClientError::Kind::ModelNotFound);
  const http::UpstreamResponse with_id{429, R"({"request_id":"req_body"})", 3, std::nullopt};
  EXPECT_EQ(classify_error_reply(openai, with_id).upstream_error()->request_id, std::nullopt);
  EXPECT_EQ(classify_error_reply(anthropic, with_id).upstream_error()->request_id, "req_body");
  EXPECT_EQ(classify_error_reply(anthropic, with_id).upstream_error()->retry_after, 3u);

  const http::UpstreamResponse reply{
      200, R"({"id":"c1","object":"chat.completion","created":1,"model":"up","choices":[]})", std::nullopt,
      std::nullopt};
  auto read = read_whole_reply(openai, reply);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->id, "c1");

  auto empty = read_whole_reply(openai, http::UpstreamResponse{200, "", std::nullopt, std::nullopt});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind(), ClientError::Kind::Decode);
  EXPECT_EQ(empty.error().message().rfind("could not decode p response: EOF while parsing a value", 0), 0u)
      << empty.error().message();

  auto unspoken = read_whole_reply(anthropic, reply);
  ASSERT_FALSE(unspoken.ok());
  EXPECT_EQ(unspoken.error().kind(), ClientError::Kind::NotImplemented);
}

}  // namespace
}  // namespace sorvane::protocol
