// Reply parts as JSON values: what the conversions keep in the pass-through, and how the
// renderers read it back.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "gateway/openai_compat/api/chat_completions/response.h"

namespace sorvane::openai_compat {
namespace {

// Comparing text instead of values makes each expectation check the order of members as well.
std::string text(const json::Value& v) { return json::to_text(v); }

// A missing single part becomes null, but an empty list becomes [], so the two stay
// distinguishable in a reply.
TEST(ResponseValues, NoPartGivesNull) {
  EXPECT_EQ(text(serialize_function_call_value(std::nullopt)), "null");
  EXPECT_EQ(text(serialize_chat_completion_audio_value(std::nullopt)), "null");
  EXPECT_EQ(text(json::to_value(std::optional<CompletionUsage>())), "null");
  EXPECT_EQ(text(json::to_value(std::optional<ChatCompletionModeration>())), "null");
  EXPECT_EQ(text(json::to_value(std::optional<ChoiceLogprobs>())), "null");
  EXPECT_EQ(text(serialize_annotation_value({})), "[]");
  EXPECT_EQ(text(serialize_tool_call_list_value({})), "[]");
}

TEST(ResponseValues, PartsInDeclaredOrder) {
  // Missing parts inside usage differ from a missing usage: the absent prompt details are left out
  // altogether, while completion details that exist but hold nothing are written as {}. Extra
  // fields follow the declared ones.
  CompletionUsage usage{1, 2, 3, CompletionTokensDetails{}, std::nullopt, {}};
  usage.extra_fields.put("x", json::Value(1));
  EXPECT_EQ(text(json::to_value(usage)),
            R"({"completion_tokens":1,"prompt_tokens":2,"total_tokens":3,"completion_tokens_details":{},"x":1})");
  // Zero is a value and is written; only the empty optional in the middle is skipped. 4294967295
  // is the largest 32-bit unsigned number and must come through without changing sign or being
  // rounded.
  EXPECT_EQ(text(prompt_tokens_details_to_value(PromptTokensDetails{0, std::nullopt, 4294967295u, {}})),
            R"({"audio_tokens":0,"cached_tokens":4294967295})");

  // JSON has no form for NaN or the infinities, so such numbers are written as null and the text
  // stays parseable.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ChoiceLogprobs lp;
  // The two "bytes" members show that no bytes (null) and an empty byte list ([]) are kept apart.
  lp.content = json::TextList<ChatCompletionTokenLogprob>(std::vector<ChatCompletionTokenLogprob>{
      {"a", std::nullopt, -INFINITY,
       json::TextList<TopLogprob>(std::vector<TopLogprob>{TopLogprob{"b", std::vector<std::uint8_t>{}, nan, {}}}), {}}});
  EXPECT_EQ(text(json::to_value(lp)),
            R"({"content":[{"token":"a","bytes":null,"logprob":null,"top_logprobs":[{"token":"b","bytes":[],"logprob":null}]}]})");
  // An explicit null is a state of its own: the member is then written as null, where an absent
  // one would be dropped.
  lp.content.set_null();
  EXPECT_EQ(text(json::to_value(lp)), R"({"content":null})");

  ChatCompletionModeration m{ChatCompletionModerationError{"c", "m", "t", {}}, ChatCompletionModerationResults{}, {}};
  // Taken by reference, so the result added next lands in m itself and not in a copy.
  auto& results = std::get<ChatCompletionModerationResults>(m.output);
  // The categories are given as z, a and come out as a, z: they are written sorted by key, not in
  // insertion order. The infinite score turns into null.
  results.results.push_back(ModerationResultBody{{{"z", true}, {"a", false}}, {}, {{"s", INFINITY}}, true, "mm", "tt", {}});
  EXPECT_EQ(text(json::to_value(m)),
            R"({"input":{"code":"c","message":"m","type":"t"},"output":{"model":"","results":[{"categories":{"a":false,"z":true},)"
            R"("category_applied_input_types":{},"category_scores":{"s":null},"flagged":true,"model":"mm","type":"tt"}],"type":""}})");

  Annotation a{"url_citation", AnnotationURLCitation{1, 0, "t", "u", {}}, {}};
  // Each level keeps its own extra fields: c must end up inside url_citation, and a beside it.
  a.url_citation.extra_fields.put("c", json::Value(1));
  a.extra_fields.put("a", json::Value(2));
  EXPECT_EQ(text(serialize_annotation_value({a})),
            R"([{"type":"url_citation","url_citation":{"end_index":1,"start_index":0,"title":"t","url":"u","c":1},"a":2}])");
}

// These readers take their entry out of the object they are given, so each block checks both the
// result and what is left behind.
TEST(ResponseValues, ReadingBackFromThePassThrough) {
  // The parsed value is a temporary; the by-value return type moves the object out of it before it
  // is destroyed, so no reference dangles.
  auto merged = [](std::string_view t) { return std::move(json::parse_value(t).value().as_object()); };
  {
    json::Object o = merged(R"({"logprobs":{"content":[],"x":1},"a":1,"b":2})");
    auto lp = choice_logprobs_from_value(o);
    ASSERT_TRUE(lp.has_value());
    EXPECT_EQ(json::to_text(*lp), R"({"content":[],"x":1})");
    // The last entry fills the gap left by the removed one: logprobs, a, b becomes b, a. Callers
    // cannot count on the order surviving a removal.
    EXPECT_EQ(json::to_text(o), R"({"b":2,"a":1})");
  }
  // An unusable value reads as absent instead of failing, and its entry is removed all the same.
  // In the last input the byte 300 exceeds the 255 an 8-bit value can hold, which discards the
  // whole part.
  for (const char* bad : {R"("x")", "3", "true", "[]", R"({"content":[{"token":"a","bytes":[300],"logprob":0,"top_logprobs":[]}]})"}) {
    json::Object o = merged(std::string(R"({"a":1,"logprobs":)") + bad + "}");
    EXPECT_TRUE(choice_logprobs_from_value(o).is_absent()) << bad;
    EXPECT_EQ(json::to_text(o), R"({"a":1})") << bad;
  }
  {
    // Null and a missing key give different results, is_null and is_absent; with no key the object
    // is left untouched.
    json::Object o = merged(R"({"logprobs":null})");
    EXPECT_TRUE(choice_logprobs_from_value(o).is_null());
    json::Object none = merged(R"({"a":1})");
    EXPECT_TRUE(choice_logprobs_from_value(none).is_absent());
    EXPECT_EQ(json::to_text(none), R"({"a":1})");
  }
  {
    json::Object o = merged(R"({"moderation":{"input":{"code":"c","message":"m","type":"t"},"output":{"model":"m","results":[],"type":"t"},"k":[]}})");
    auto m = chat_completion_moderation_from_value(o);
    ASSERT_TRUE(m.has_value());
    // The two sides are decided independently: the error shape selects index 1 for input, the
    // results shape index 0 for output.
    EXPECT_EQ(m->input.index(), 1u);
    EXPECT_EQ(m->output.index(), 0u);
    EXPECT_EQ(json::to_text(*m), R"({"input":{"code":"c","message":"m","type":"t"},"output":{"model":"m","results":[],"type":"t"},"k":[]})");
  }
  // Both sides are required, so one good side does not save the part when the other is missing or
  // null.
  for (const char* bad : {R"("x")", "{}", R"({"input":{"code":"c","message":"m","type":"t"}})",
                          R"({"input":{"code":"c","message":"m","type":"t"},"output":null})"}) {
    json::Object o = merged(std::string(R"({"moderation":)") + bad + "}");
    EXPECT_TRUE(chat_completion_moderation_from_value(o).is_absent()) << bad;
    EXPECT_TRUE(o.empty()) << bad;
  }
  {
    // With "type" missing the value fits neither the error nor the results, and this reader,
    // unlike those above, reports that as an error.
    auto outcome = moderation_outcome_from_value(json::parse_value(R"({"code":"c","message":"m"})").value());
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().to_string(), "data did not match any variant of untagged enum ModerationOutcome");
  }
}

TEST(ResponseValues, MessagePartsReadBack) {
  auto value = [](std::string_view t) { return json::parse_value(t).value(); };
  EXPECT_TRUE(annotations_from_value(value("[]")).ok());
  EXPECT_FALSE(annotations_from_value(value("null")).ok());
  EXPECT_FALSE(annotations_from_value(value(R"([{"type":"url_citation"}])")).ok());
  EXPECT_FALSE(annotations_from_value(value(R"([{"type":5,"file":{}}])")).ok());
  EXPECT_FALSE(annotations_from_value(value(R"([7])")).ok());
  // The citation is complete except that end_index is 4294967296, one more than 32 bits can hold;
  // it must be refused, not wrapped to 0.
  EXPECT_FALSE(annotations_from_value(
                   value(R"([{"type":"t","url_citation":{"end_index":4294967296,"start_index":0,"title":"","url":""}}])"))
                   .ok());
  EXPECT_FALSE(chat_completion_audio_from_value(value("{}")).ok());
  EXPECT_FALSE(chat_completion_audio_from_value(value(R"({"id":"a","data":"d","expires_at":-1,"transcript":"t"})")).ok());
  // The members come in another order than declared, and expires_at is the largest 64-bit unsigned
  // number, which a detour through a double or a signed type would damage.
  auto audio = chat_completion_audio_from_value(value(R"({"transcript":"t","expires_at":18446744073709551615,"data":"d","id":"a"})"));
  ASSERT_TRUE(audio.ok());
  EXPECT_EQ(audio->expires_at, 18446744073709551615ull);
  // Null arguments are refused here, whereas the function inside a tool call reads them as "{}".
  EXPECT_FALSE(function_call_from_value(value(R"({"name":"f","arguments":null})")).ok());
}

}  // namespace
}  // namespace sorvane::openai_compat

namespace sorvane::openai_compat {
namespace {

// Taking the last entry leaves no gap to fill, so a, b keep their order; taking the first of
// three, at the end of this test, moves b ahead of a.
TEST(ResponseValues, TakingTheLastEntryKeepsTheOthersInOrder) {
  auto merged = [](std::string_view t) { return std::move(json::parse_value(t).value().as_object()); };
  json::Object lp = merged(R"({"a":1,"b":2,"logprobs":null})");
  EXPECT_TRUE(choice_logprobs_from_value(lp).is_null());
  EXPECT_EQ(json::to_text(lp), R"({"a":1,"b":2})");

  json::Object none = merged(R"({"a":1,"b":2,"c":3})");
  EXPECT_TRUE(chat_completion_moderation_from_value(none).is_absent());
  EXPECT_EQ(json::to_text(none), R"({"a":1,"b":2,"c":3})");

  json::Object null_moderation = merged(R"({"moderation":null,"a":1,"b":2})");
  EXPECT_TRUE(chat_completion_moderation_from_value(null_moderation).is_null());
  EXPECT_EQ(json::to_text(null_moderation), R"({"b":2,"a":1})");
}

}  // namespace
}  // namespace sorvane::openai_compat
