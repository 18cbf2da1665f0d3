/*
 * Checks which OpenAI-only parameters are refused for a model served by Anthropic's Messages API,
 * and how the refusal reads. The table runs JSON text through `parse` into
 * first_openai_only_parameter, which gives the first offending name or nothing. One level up,
 * openai_only_parameter takes the `openai_compat` namespace from a request's extras and turns such
 * a name into an error, whose text and status the last test fixes. Both the JSON type and the
 * value count, down to how a number is written.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "gateway/anthropic/api/messages/refusal.h"
#include "json/reader.h"

namespace sorvane::anthropic {
namespace {

// Bad JSON fails the test and yields a default Value, so a typo in a case is reported under its
// trace label and the remaining cases still run.
json::Value parse(std::string_view text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : json::Value();
}

TEST(ClientRefusal, ParameterTable) {
  struct Case {
    const char* ns;  // the request-level "openai_compat" namespace as JSON text
    std::optional<std::string_view> refused;
  };
  // A value of the wrong type passes instead of being refused. For `n`, 2 is refused, but 2.0 and
  // 2e0 are not, because they are not written as integers; 18446744073709551615 is the largest
  // unsigned 64-bit value and must still be read as an integer. A penalty of 1e-300 is refused
  // because it is tiny but not zero as a double, while -0.0 and 0e10 are zero.
  const std::vector<Case> cases = {
      // Values that change nothing pass.
      {R"({"n":1,"frequency_penalty":0,"presence_penalty":0.0,"logprobs":false,"top_logprobs":0,"logit_bias":{}})",
       std::nullopt},
      {R"({"temperature":0.2,"top_p":0.9,"max_tokens":5})", std::nullopt},
      {R"({})", std::nullopt},
      // n: a non-negative integer of at least 2.
      {R"({"n":2})", "n"},
      {R"({"n":18446744073709551615})", "n"},
      {R"({"n":2.0})", std::nullopt},
      {R"({"n":2e0})", std::nullopt},
      {R"({"n":-3})", std::nullopt},
      {R"({"n":0})", std::nullopt},
      {R"({"n":"2"})", std::nullopt},
      {R"({"n":null})", std::nullopt},
      {R"({"n":[2]})", std::nullopt},
      {R"({"N":5})", std::nullopt},
      // Penalties: any number that is not zero as a double.
      {R"({"frequency_penalty":-0.0})", std::nullopt},
      {R"({"frequency_penalty":-0})", std::nullopt},
      {R"({"frequency_penalty":0e10})", std::nullopt},
      {R"({"frequency_penalty":-0.1})", "frequency_penalty"},
      {R"({"frequency_penalty":1})", "frequency_penalty"},
      {R"({"frequency_penalty":-2})", "frequency_penalty"},
      {R"({"frequency_penalty":"0.5"})", std::nullopt},
      {R"({"presence_penalty":-0.5})", "presence_penalty"},
      {R"({"presence_penalty":1e-300})", "presence_penalty"},
      {R"({"presence_penalty":false})", std::nullopt},
      // logprobs: the boolean true only.
      {R"({"logprobs":true})", "logprobs"},
      {R"({"logprobs":1})", std::nullopt},
      {R"({"logprobs":"true"})", std::nullopt},
      // top_logprobs: a non-negative integer other than 0.
      {R"({"top_logprobs":1})", "top_logprobs"},
      {R"({"top_logprobs":1.0})", std::nullopt},
      {R"({"top_logprobs":-1})", std::nullopt},
      // logit_bias: an object with a member.
      {R"({"logit_bias":{"50256":-100}})", "logit_bias"},
      {R"({"logit_bias":[1]})", std::nullopt},
      {R"({"logit_bias":null})", std::nullopt},
      // seed: any number.
      {R"({"seed":0})", "seed"},
      {R"({"seed":-7})", "seed"},
      {R"({"seed":0.5})", "seed"},
      {R"({"seed":null})", std::nullopt},
      {R"({"seed":"7"})", std::nullopt},
      // The first offender in the table's order is named, whatever the key order.
      {R"({"seed":7,"n":3})", "n"},
      {R"({"seed":1,"frequency_penalty":-0.1})", "frequency_penalty"},
      {R"({"logit_bias":{"1":1},"top_logprobs":2,"logprobs":true,"presence_penalty":1})", "presence_penalty"},
      {R"({"seed":1,"logit_bias":{"1":1}})", "logit_bias"},
      {R"({"seed":1,"top_logprobs":3})", "top_logprobs"},
      {R"({"seed":1,"logprobs":true})", "logprobs"},
      // A namespace that is not an object refuses nothing.
      {R"([{"n":3}])", std::nullopt},
      {R"("n")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    json::Value ns = parse(c.ns);
    // Comparing the optionals checks two things at once: whether anything was refused, and under
    // which name.
    EXPECT_EQ(first_openai_only_parameter(&ns), c.refused);
  }
  // Null stands for a request without the namespace, and it refuses nothing.
  EXPECT_EQ(first_openai_only_parameter(nullptr), std::nullopt);
}

TEST(ClientRefusal, ReadsTheRequestLevelOpenAiCompatNamespace) {
  gateway::GatewayRequest request;
  // A fresh request has no extras at all, and that must not count as a refusal.
  EXPECT_FALSE(openai_only_parameter(request).has_value());
  // Another namespace is never consulted.
  request.extras.set("deepseek", parse(R"({"seed":1})"));
  request.extras.set("anthropic", parse(R"({"seed":1})"));
  EXPECT_FALSE(openai_only_parameter(request).has_value());
  // `temperature` and an `n` of 1 both pass, which leaves `seed` as the only member that can be
  // named.
  request.extras.set("openai_compat", parse(R"({"temperature":1,"seed":1,"n":1})"));
  auto e = openai_only_parameter(request);
  ASSERT_TRUE(e.has_value());
  // Matches a fragment only; the full wording is compared in the next test.
  EXPECT_NE(e->message().find("`seed` has no equivalent"), std::string::npos);
}

TEST(ClientRefusal, ErrorNamesTheParameter) {
  ClientError e = openai_only_parameter_error("seed");
  EXPECT_EQ(e.kind(), ClientError::Kind::InvalidInput);
  EXPECT_EQ(e.message(),
            "invalid input: `seed` has no equivalent on Anthropic's Messages API, which is what serves this model; "
            "sorvane refuses it rather than answering as though it were never written");
  // InvalidInput becomes HTTP 400, which tells the caller that the request has to change.
  EXPECT_EQ(e.to_openai_error().status, 400);
}

}  // namespace
}  // namespace sorvane::anthropic
