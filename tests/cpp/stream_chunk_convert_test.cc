// The neutral side of streams: what the conversion of an upstream chunk builds, and the
// rendering of neutral chunks that no upstream text made (such as those of the Anthropic
// translation) or whose pass-through holds odd values.
#include <gtest/gtest.h>

#include <string>

#include "gateway/openai_compat/api/chat_completions/stream_convert.h"
#include "gateway/openai_compat/api/chat_completions/stream_render.h"

namespace sorvane::openai_compat {
namespace {

using gateway::DeltaOpaque;
using gateway::DeltaReasoning;
using gateway::DeltaText;
using gateway::DeltaToolCall;
using gateway::FinishReason;
using gateway::GatewayChunk;
using gateway::GatewayChunkChoice;

json::Object object_of(std::string_view text) { return std::move(json::parse_value(text).value().as_object()); }

std::string extras_text(const gateway::Extras& extras) {
  const json::Value* v = extras.find("openai_compat");
  return extras.size() == (v ? 1u : 0u) ? (v ? json::to_text(*v) : "none") : "other namespaces";
}

GatewayChunkChoice convert_choice(std::string_view choice) {
  auto chunk = parse_openai_stream_chunk(
      "p", R"({"id":"c","object":"o","created":1,"model":"m","choices":[)" + std::string(choice) + "]}");
  EXPECT_TRUE(chunk.ok()) << chunk.error().message();
  GatewayChunk neutral = openai_chunk_to_gateway(std::move(chunk).value());
  EXPECT_EQ(neutral.choices.size(), 1u);
  return neutral.choices.empty() ? GatewayChunkChoice{} : neutral.choices[0];
}

TEST(StreamChunkConvert, ChunkLevel) {
  auto chunk = parse_openai_stream_chunk(
      "p", R"({"id":"c","object":"o","created":9,"model":"m","choices":[],"usage":null,"system_fingerprint":"f","k":1})");
  GatewayChunk neutral = openai_chunk_to_gateway(std::move(chunk).value());
  EXPECT_FALSE(neutral.usage.has_value());
  EXPECT_EQ(neutral.created, 9u);
  EXPECT_EQ(extras_text(neutral.extras), R"({"object":"o","system_fingerprint":"f","usage":null,"k":1})");
  EXPECT_EQ(json::to_text(neutral.upstream->json),
            R"({"id":"c","choices":[],"created":9,"model":"m","object":"o","system_fingerprint":"f","usage":null,"k":1})");

  auto with_usage = parse_openai_stream_chunk(
      "p", R"({"id":"c","object":"o","created":9,"model":"m","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})");
  GatewayChunk u = openai_chunk_to_gateway(std::move(with_usage).value());
  ASSERT_TRUE(u.usage.has_value());
  EXPECT_EQ(u.usage->input_tokens, 1u);
  EXPECT_EQ(u.usage->output_tokens, 2u);
  EXPECT_EQ(extras_text(u.extras), R"({"object":"o"})");
}

TEST(StreamChunkConvert, UpstreamPayloadAlwaysWritesFinishReason) {
  auto chunk = parse_openai_stream_chunk(
      "p", R"({"id":"c","object":"o","created":9,"model":"m","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{}}]}}]})");
  GatewayChunk neutral = openai_chunk_to_gateway(std::move(chunk).value());
  EXPECT_EQ(json::to_text(neutral.upstream->json),
            R"({"id":"c","choices":[{"delta":{"tool_calls":[{"index":0,"function":{}}]},"finish_reason":null,"index":0}],"created":9,"model":"m","object":"o"})");
}

TEST(StreamChunkConvert, DeltaParts) {
  {
    GatewayChunkChoice c = convert_choice(R"({"index":0,"delta":{"role":"assistant"}})");
    EXPECT_EQ(c.role, gateway::GatewayRole::Assistant);
    EXPECT_TRUE(c.parts.empty());
    EXPECT_EQ(extras_text(c.delta_extras), "none");
    EXPECT_EQ(extras_text(c.choice_extras), R"({"index":0})");
    EXPECT_FALSE(c.finish_reason.has_value());
    EXPECT_FALSE(c.finish_reason_text.has_value());
  }
  {
    GatewayChunkChoice c = convert_choice(R"({"index":1,"delta":{"role":"developer","content":null},"finish_reason":"length"})");
    EXPECT_EQ(c.role, gateway::GatewayRole::System);
    EXPECT_EQ(extras_text(c.delta_extras), R"({"role":"developer","content":null})");
    EXPECT_EQ(c.finish_reason, FinishReason::Length);
    EXPECT_EQ(c.finish_reason_text, "length");
  }
  {
    GatewayChunkChoice c = convert_choice(R"({"index":0,"delta":{"content":"","reasoning_content":""}})");
    ASSERT_EQ(c.parts.size(), 2u);
    EXPECT_EQ(std::get<DeltaReasoning>(c.parts[0]), (DeltaReasoning{"", "openai_compat"}));
    EXPECT_EQ(std::get<DeltaText>(c.parts[1]).text, "");
    EXPECT_EQ(extras_text(c.delta_extras), R"({"reasoning_content":""})");
  }
  {
    GatewayChunkChoice c = convert_choice(R"({"index":0,"delta":{"reasoning_content":5,"tool_calls":[]}})");
    EXPECT_TRUE(c.parts.empty());
    EXPECT_EQ(extras_text(c.delta_extras), R"({"tool_calls":[],"reasoning_content":5})");
  }
}

// Content given as a list of parts: a reasoning part (the thinking texts, even empty), a text
// part (the text parts), then every other part as an opaque part, before the tool-call parts.
TEST(StreamChunkConvert, ContentParts) {
  GatewayChunkChoice c = convert_choice(
      R"({"index":0,"delta":{"reasoning_content":"r","content":[{"type":"reference","reference_ids":[1]},{"type":"thinking","thinking":[]},)"
      R"({"type":"text","text":"x"},{"type":"text","text":"y"}],"tool_calls":[{"index":0,"id":"t","function":{"name":"f"}}]}})");
  ASSERT_EQ(c.parts.size(), 5u);
  EXPECT_EQ(std::get<DeltaReasoning>(c.parts[0]).text, "r");
  EXPECT_EQ(std::get<DeltaReasoning>(c.parts[1]), (DeltaReasoning{"", "openai_compat"}));
  EXPECT_EQ(std::get<DeltaText>(c.parts[2]).text, "xy");
  EXPECT_EQ(json::to_text(std::get<DeltaOpaque>(c.parts[3]).json), R"({"type":"reference","reference_ids":[1]})");
  // A fragment that opens a call without a type is a function call.
  EXPECT_EQ(std::get<DeltaToolCall>(c.parts[4]), (DeltaToolCall{"t", "function", "f", std::nullopt, 0}));
  EXPECT_EQ(extras_text(c.delta_extras), R"({"reasoning_content":"r"})");

  GatewayChunkChoice only_other = convert_choice(R"({"index":0,"delta":{"content":[{"type":"image_url"}]}})");
  ASSERT_EQ(only_other.parts.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<DeltaOpaque>(only_other.parts[0]));
  EXPECT_EQ(extras_text(only_other.delta_extras), "none");
}

TEST(StreamChunkConvert, ToolCallFragments) {
  GatewayChunkChoice c = convert_choice(
      R"({"index":0,"delta":{"tool_calls":[)"
      R"({"index":0,"id":"t","type":"function","function":{"name":"f","arguments":""}},)"
      R"({"index":1,"function":{"arguments":"x"}},)"
      R"({"index":2,"id":"u"},)"
      R"({"index":3,"function":{}},)"
      R"({"index":4,"type":"custom","function":{"name":"g"}},)"
      R"({"index":5,"function":{"name":"g"},"extra":1},)"
      R"({"index":6,"function":{"name":"g","extra":1}},)"
      R"({"index":7,"id":"v","function":{"name":"g"},"extra":1}]}})");
  ASSERT_EQ(c.parts.size(), 8u);
  EXPECT_EQ(std::get<DeltaToolCall>(c.parts[0]), (DeltaToolCall{"t", "function", "f", "", 0}));
  EXPECT_EQ(std::get<DeltaToolCall>(c.parts[1]), (DeltaToolCall{std::nullopt, std::nullopt, std::nullopt, "x", 1}));
  const char* opaque[] = {
      R"({"index":2,"id":"u"})",
      R"({"index":3,"function":{}})",
      R"({"index":4,"function":{"name":"g"},"type":"custom"})",
      R"({"index":5,"function":{"name":"g"},"extra":1})",
      R"({"index":6,"function":{"name":"g","extra":1}})",
      // Kept whole for its own key, a fragment that opens a call without a type still says it
      // is a function call.
      R"({"index":7,"id":"v","function":{"name":"g"},"type":"function","extra":1})",
  };
  for (int i = 0; i < 6; ++i) EXPECT_EQ(json::to_text(std::get<DeltaOpaque>(c.parts[i + 2]).json), opaque[i]) << i;
}

GatewayChunkChoice neutral_choice(std::vector<gateway::GatewayDeltaPart> parts) {
  GatewayChunkChoice c;
  c.parts = std::move(parts);
  return c;
}

std::string render(const GatewayChunk& chunk, std::string_view provider = "deepseek") {
  ToolCallIndexState state;
  return create_chat_completion_stream_response_to_text(render_openai_chunk(chunk, provider, state));
}

std::string render_delta(const GatewayChunkChoice& choice, std::string_view provider = "deepseek") {
  ToolCallIndexState state;
  return json::to_text(render_openai_stream_choice(choice, provider, 0, state));
}

TEST(StreamChunkRender, ChunkWithoutPassThrough) {
  GatewayChunk chunk;
  chunk.id = "msg";
  chunk.model = "claude";
  chunk.usage = gateway::GatewayUsage{3, 4, 7, 2, std::nullopt, std::nullopt, {}};
  EXPECT_EQ(render(chunk, "anthropic"),
            R"({"id":"msg","choices":[],"created":0,"model":"claude","object":"chat.completion.chunk",)"
            R"("usage":{"completion_tokens":4,"prompt_tokens":3,"total_tokens":7,"completion_tokens_details":{"reasoning_tokens":2}}})");
}

TEST(StreamChunkRender, AnthropicStyleParts) {
  GatewayChunkChoice c = neutral_choice({
      DeltaReasoning{"a", "anthropic"},
      DeltaText{"first"},
      DeltaToolCall{"toolu_1", "tool_use", "f", std::nullopt, 0},
      DeltaReasoning{"b", "anthropic"},
      DeltaToolCall{std::nullopt, std::nullopt, std::nullopt, "{}", 0},
      DeltaToolCall{"x", "other", std::nullopt, std::nullopt, 1},
      DeltaOpaque{json::parse_value(R"({"type":"thinking_delta","thinking":"t"})").value()},
      DeltaOpaque{json::Value(json::Array{})},
      DeltaText{"second"},
  });
  c.role = gateway::GatewayRole::Assistant;
  c.finish_reason = FinishReason::ToolCalls;
  c.finish_reason_text = "tool_use";
  GatewayChunk chunk;
  chunk.choices.push_back(std::move(c));
  chunk.choices.push_back(neutral_choice({}));
  chunk.choices.back().finish_reason = FinishReason::Stop;  // no text: no finish reason
  chunk.choices.push_back(neutral_choice({}));
  chunk.choices.back().finish_reason_text = "max_tokens";  // text without code: as Other
  EXPECT_EQ(render(chunk),
            R"({"id":"","choices":[)"
            R"({"delta":{"content":"second","role":"assistant","tool_calls":[)"
            R"({"index":0,"id":"toolu_1","function":{"name":"f"},"type":"function"},)"
            R"({"index":0,"function":{"arguments":"{}"}},)"
            R"({"index":1,"id":"x","function":{},"type":"other"}],"reasoning_content":"ab"},"finish_reason":"tool_calls","index":0},)"
            R"({"delta":{},"finish_reason":null,"index":1},)"
            R"({"delta":{},"finish_reason":"max_tokens","index":2}],)"
            R"("created":0,"model":"","object":"chat.completion.chunk"})");
}

TEST(StreamChunkRender, LeftoverOrderOfTheDelta) {
  // role, refusal, P, Q: taking "role" moves Q to the front, "reasoning_content" is appended
  // after P, and taking "refusal" moves it into the freed place.
  GatewayChunkChoice c = neutral_choice({DeltaReasoning{"r", "anthropic"}});
  c.delta_extras.file("openai_compat", object_of(R"({"role":"developer","refusal":"no","P":1,"Q":2})"));
  c.role = gateway::GatewayRole::System;
  EXPECT_EQ(render_delta(c), R"({"refusal":"no","role":"developer","Q":2,"reasoning_content":"r","P":1})");
}

TEST(StreamChunkRender, DeltaPassThroughValues) {
  const struct {
    const char* name;
    const char* extras;
    std::vector<gateway::GatewayDeltaPart> parts;
    std::optional<gateway::GatewayRole> role;
    const char* delta;
  } cases[] = {
      {"role_number_falls_back", R"({"role":1})", {}, gateway::GatewayRole::Assistant, R"({"role":"assistant"})"},
      {"no_role_at_all", "{}", {}, std::nullopt, "{}"},
      {"content_null_without_text", R"({"content":null})", {}, std::nullopt, R"({"content":null})"},
      {"content_text_dropped", R"({"content":"x","k":1})", {}, std::nullopt, R"({"k":1})"},
      {"text_part_wins_over_content_null", R"({"content":null})", {DeltaText{"t"}}, std::nullopt, R"({"content":"t"})"},
      {"reasoning_key_kept", R"({"reasoning_content":5})", {DeltaReasoning{"r", "openai_compat"}}, std::nullopt,
       R"({"reasoning_content":5})"},
      {"function_call_with_extra", R"({"function_call":{"name":"n","arguments":"a","z":0}})", {}, std::nullopt,
       R"({"function_call":{"arguments":"a","name":"n","z":0}})"},
      {"function_call_name_number", R"({"function_call":{"name":5}})", {}, std::nullopt, "{}"},
      {"function_call_null", R"({"function_call":null})", {}, std::nullopt, "{}"},
      {"refusal_null_and_number", R"({"refusal":null})", {}, std::nullopt, R"({"refusal":null})"},
      {"refusal_number", R"({"refusal":3})", {}, std::nullopt, "{}"},
      {"tool_calls_list_dropped_when_records", R"({"tool_calls":[1]})", {DeltaToolCall{std::nullopt, std::nullopt, "f", std::nullopt, 5}},
       std::nullopt, R"({"tool_calls":[{"index":0,"function":{"name":"f"}}]})"},
      {"tool_calls_kept_without_records", R"({"tool_calls":[]})", {DeltaOpaque{json::parse_value(R"({"id":"no index"})").value()}},
       std::nullopt, R"({"tool_calls":[]})"},
      {"opaque_fragment_read_back", "{}",
       {DeltaOpaque{json::parse_value(R"({"type":"x","index":4,"id":null,"function":{"arguments":null,"k":1},"more":true})").value()}},
       std::nullopt, R"({"tool_calls":[{"index":0,"function":{"k":1},"type":"x","more":true}]})"},
  };
  for (const auto& c : cases) {
    GatewayChunkChoice choice = neutral_choice(c.parts);
    choice.role = c.role;
    choice.delta_extras.file("openai_compat", object_of(c.extras));
    EXPECT_EQ(render_delta(choice), c.delta) << c.name;
  }
}

TEST(StreamChunkRender, ChunkAndChoicePassThroughValues) {
  GatewayChunk chunk;
  chunk.created = 4;
  chunk.extras.file("openai_compat",
                    object_of(R"({"object":7,"usage":null,"service_tier":3,"system_fingerprint":null,"moderation":{},"keep":1})"));
  GatewayChunkChoice first = neutral_choice({});
  first.choice_extras.file("openai_compat", object_of(R"({"index":2,"logprobs":[]})"));
  GatewayChunkChoice second = neutral_choice({});
  second.choice_extras.file("openai_compat", object_of(R"({"index":1.5,"logprobs":null})"));
  chunk.choices.push_back(std::move(first));
  chunk.choices.push_back(std::move(second));
  EXPECT_EQ(render(chunk), R"({"id":"","choices":[{"delta":{},"finish_reason":null,"index":2},{"delta":{},"finish_reason":null,"index":1,"logprobs":null}],)"
                           R"("created":4,"model":"","object":"chat.completion.chunk","usage":null,"keep":1})");

  // A neutral usage wins over a pass-through null; the provider's namespace wins over
  // "openai_compat" at the place of the shared key; "anthropic" is never merged.
  chunk.usage = gateway::GatewayUsage{1, 1, 2, std::nullopt, std::nullopt, std::nullopt, {}};
  chunk.choices.clear();
  chunk.extras = {};
  chunk.extras.file("openai_compat", object_of(R"({"service_tier":"a","usage":null,"x":1})"));
  chunk.extras.file("deepseek", object_of(R"({"service_tier":"b","y":2})"));
  chunk.extras.file("anthropic", object_of(R"({"object":"never"})"));
  EXPECT_EQ(render(chunk), R"({"id":"","choices":[],"created":4,"model":"","object":"chat.completion.chunk","service_tier":"b",)"
                           R"("usage":{"completion_tokens":1,"prompt_tokens":1,"total_tokens":2},"x":1,"y":2})");
  EXPECT_EQ(render(chunk, "anthropic"), R"({"id":"","choices":[],"created":4,"model":"","object":"chat.completion.chunk","service_tier":"a",)"
                                        R"("usage":{"completion_tokens":1,"prompt_tokens":1,"total_tokens":2},"x":1})");
}

TEST(StreamChunkRender, IndexStateAssignsPerChoiceInFirstSeenOrder) {
  ToolCallIndexState state;
  const std::pair<std::uint32_t, std::uint32_t> pairs[] = {{0, 3}, {0, 3}, {0, 7}, {1, 7}, {0, 3}, {1, 5}, {0, 5}, {1, 7}};
  const std::uint32_t expected[] = {0, 0, 1, 0, 0, 1, 2, 0};
  for (std::size_t i = 0; i < std::size(pairs); ++i)
    EXPECT_EQ(state.wire_index(pairs[i].first, pairs[i].second), expected[i]) << i;
  ToolCallIndexState fresh;
  EXPECT_EQ(fresh.wire_index(0, 5), 0u);
}

}  // namespace
}  // namespace sorvane::openai_compat

namespace sorvane::openai_compat {
namespace {

// Chunk level: "object", "system_fingerprint", P, Q. Taking "object" leaves Q,
// "system_fingerprint", P; taking "system_fingerprint" leaves Q, P.
TEST(StreamChunkRender, WorkedLeftoverOrderOfTheChunk) {
  GatewayChunk chunk;
  chunk.extras.file("openai_compat", object_of(R"({"object":"chat.completion.chunk","system_fingerprint":"fp","P":1,"Q":2})"));
  EXPECT_EQ(render(chunk),
            R"({"id":"","choices":[],"created":0,"model":"","object":"chat.completion.chunk","system_fingerprint":"fp","Q":2,"P":1})");
}

}  // namespace
}  // namespace sorvane::openai_compat
