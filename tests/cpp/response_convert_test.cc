// The neutral side of whole replies: what the conversion of an upstream reply builds, the usage
// and finish-reason mappings, and the rendering of neutral replies that no upstream text made
// (such as those of the Anthropic translation) or whose pass-through holds odd values.
#include <gtest/gtest.h>

#include <string>

#include "gateway/openai_compat/api/chat_completions/response_convert.h"
#include "gateway/openai_compat/api/chat_completions/response_render.h"
#include "gateway/openai_compat/api/chat_completions/response_mapping.h"
#include "gateway/openai_compat/protocol.h"

namespace sorvane::openai_compat {
namespace {

using gateway::ContentBlock;
using gateway::Extras;
using gateway::FinishReason;
using gateway::GatewayChoice;
using gateway::GatewayResponse;
using gateway::GatewayUsage;

// Checks the conversion of chat-completions replies into the neutral form and the rendering of
// neutral replies back to JSON text. Upstream bodies go through convert or convert_message, which
// read and then convert; replies built by hand get their choices from neutral_choice and come out
// through render_text. What has no neutral field travels in Extras, objects filed under a
// namespace name: object_of makes them for rendering and extras_text prints them after a
// conversion. Texts are compared byte for byte, so they also fix key order, including the
// reordering that happens when rendering takes known keys out of the pass-through.
json::Object object_of(std::string_view text) { return std::move(json::parse_value(text).value().as_object()); }

// Entries are written in iteration order as one JSON object keyed by namespace, so a check covers
// which namespaces exist as well as their values. No entries give "{}".
std::string extras_text(const Extras& extras) {
  std::string out = "{";
  bool first = true;
  for (const auto& e : extras) {
    if (!first) out += ',';
    first = false;
    json::append_string(out, e.name);
    out += ':';
    json::append_value(out, e.value);
  }
  return out + "}";
}

// The error is read only when the check fails, since the streamed part of EXPECT_TRUE is evaluated
// just then. The check does not stop the helper, so `body` must be a reply that reads.
GatewayResponse convert(std::string_view body) {
  auto reply = deserialize_create_chat_completion_response(body);
  EXPECT_TRUE(reply.ok()) << reply.error().to_string();
  return openai_response_to_gateway(std::move(reply).value());
}

// Both arguments are spliced into the body as they are: `message` must be JSON and `finish` must
// need no escaping. The choice gets index 2, not 0, so a test can tell a carried index from a
// default.
GatewayChoice convert_message(std::string_view message, std::string_view finish = "stop") {
  GatewayResponse r = convert(R"({"id":"i","object":"chat.completion","created":5,"model":"m","choices":[{"index":2,"finish_reason":")" +
                              std::string(finish) + R"(","message":)" + std::string(message) + "}]}");
  EXPECT_EQ(r.choices.size(), 1u);
  return r.choices.empty() ? GatewayChoice{} : r.choices[0];
}

TEST(ResponseConvert, ReplyLevelFieldsAndUpstreamPayload) {
  GatewayResponse r = convert(
      R"({"z":1,"model":"m","usage":null,"id":"i","object":"chat.completion","created":5,"choices":[],"service_tier":null,"moderation":null})");
  EXPECT_EQ(r.id, "i");
  EXPECT_EQ(r.model, "m");
  EXPECT_EQ(r.created, 5u);
  EXPECT_FALSE(r.usage.has_value());
  EXPECT_TRUE(r.choices.empty());
  // A null "usage" leaves no trace, neither as usage nor in the pass-through or the payload, while
  // null "service_tier" and "moderation" are kept. The pass-through follows a fixed field order
  // with unknown keys last, so "z", sent first, ends up at the back.
  EXPECT_EQ(extras_text(r.extras), R"({"openai_compat":{"object":"chat.completion","moderation":null,"service_tier":null,"z":1}})");
  ASSERT_TRUE(r.upstream.has_value());
  EXPECT_EQ(r.upstream->protocol, kProtocol);
  EXPECT_EQ(json::to_text(r.upstream->json),
            R"({"id":"i","choices":[],"created":5,"model":"m","object":"chat.completion","moderation":null,"service_tier":null,"z":1})");
}

TEST(ResponseConvert, UpstreamPayloadWritesEveryFieldInTypeOrder) {
  GatewayResponse r = convert(
      R"({"id":"i","object":"o","created":5,"model":"m","choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant","tool_calls":[]}}],)"
      R"("usage":{"total_tokens":2,"prompt_tokens":1,"completion_tokens":1,"prompt_tokens_details":{}}})");
  // The payload is written from the typed reply, not copied from the text: "content" and "refusal"
  // appear as null although the message had neither, and "total_tokens" moves behind the other two
  // counts. An empty "tool_calls" or details object is still written.
  EXPECT_EQ(json::to_text(r.upstream->json),
            R"({"id":"i","choices":[{"finish_reason":"stop","index":0,"message":{"content":null,"refusal":null,"role":"assistant","tool_calls":[]}}],)"
            R"("created":5,"model":"m","object":"o","usage":{"completion_tokens":1,"prompt_tokens":1,"total_tokens":2,"prompt_tokens_details":{}}})");
}

// Content given as a list of parts: one reasoning block (the thinking texts), one text block
// (the text parts), then every other part as an opaque block, before the tool calls; the
// upstream payload keeps the list as sent.
TEST(ResponseConvert, ContentPartsBecomeBlocks) {
  GatewayResponse r = convert(
      R"({"id":"i","object":"o","created":5,"model":"m","choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant",)"
      R"("content":[{"type":"text","text":"a"},7,{"type":"thinking","thinking":[{"type":"text","text":"t1"},"t2",{"type":"x"}]},{"type":"text","text":5},)"
      R"({"type":"thinking","thinking":{}},{"type":"text","text":"b"}],"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":""}}]}}]})");
  const std::vector<ContentBlock>& blocks = r.choices[0].content;
  // Six parts and one call become six blocks: the two readable text parts merge into one, the
  // first thinking part gives the reasoning block, and 7, the text part holding a number and the
  // thinking part holding an object stay opaque.
  ASSERT_EQ(blocks.size(), 6u);
  const auto& reasoning = std::get<gateway::ReasoningBlock>(blocks[0]);
  // A text object and a bare string both add to the reasoning, joined without a separator;
  // {"type":"x"} holds no text and adds nothing.
  EXPECT_EQ(std::get<gateway::ReasoningText>(reasoning.detail).text, "t1t2");
  EXPECT_EQ(reasoning.provenance, "openai_compat");
  EXPECT_EQ(std::get<gateway::TextBlock>(blocks[1]).text, "ab");
  EXPECT_EQ(json::to_text(std::get<gateway::OpaqueBlock>(blocks[2]).value), "7");
  EXPECT_EQ(json::to_text(std::get<gateway::OpaqueBlock>(blocks[3]).value), R"({"type":"text","text":5})");
  EXPECT_EQ(json::to_text(std::get<gateway::OpaqueBlock>(blocks[4]).value), R"({"type":"thinking","thinking":{}})");
  EXPECT_EQ(std::get<gateway::ToolCallBlock>(blocks[5]), (gateway::ToolCallBlock{"c", "f", ""}));
  // Index 1 of the payload's list still holds 7: regrouping the parts into blocks does not change
  // the order kept there.
  EXPECT_EQ(json::to_text(r.upstream->json.as_object().find("choices")->as_array()[0].as_object().find("message")->as_object().find("content")->as_array()[1]),
            "7");

  // Thinking parts whose texts are all empty give no reasoning block, as an empty
  // reasoning_content does not.
  GatewayChoice empty = convert_message(R"({"role":"assistant","content":[{"type":"thinking","thinking":[]}]})");
  EXPECT_TRUE(empty.content.empty());
}

TEST(ResponseConvert, MessageBlocksAndPassThrough) {
  {
    // The reasoning block comes before the answer although it was sent after it. Its text is also
    // kept as "reasoning_content" in the pass-through, which rendering prefers over the block.
    GatewayChoice c = convert_message(R"({"role":"assistant","content":"answer","reasoning_content":"why"})");
    ASSERT_EQ(c.content.size(), 2u);
    const auto* reasoning = std::get_if<gateway::ReasoningBlock>(&c.content[0]);
    ASSERT_NE(reasoning, nullptr);
    EXPECT_EQ(std::get<gateway::ReasoningText>(reasoning->detail).text, "why");
    EXPECT_FALSE(std::get<gateway::ReasoningText>(reasoning->detail).signature.has_value());
    EXPECT_EQ(reasoning->provenance, "openai_compat");
    EXPECT_FALSE(reasoning->id.has_value());
    EXPECT_EQ(std::get<gateway::TextBlock>(c.content[1]).text, "answer");
    EXPECT_EQ(extras_text(c.message_extras), R"({"openai_compat":{"reasoning_content":"why"}})");
    EXPECT_EQ(extras_text(c.choice_extras), R"({"openai_compat":{"index":2}})");
    EXPECT_EQ(c.role, gateway::GatewayRole::Assistant);
    EXPECT_EQ(c.finish_reason, FinishReason::Stop);
  }
  {
    // An empty "reasoning_content" makes no block but stays in the pass-through; null content and
    // refusal leave nothing behind. Finish reasons match by exact case, so "STOP" becomes Other
    // and only its text tells what was sent.
    GatewayChoice c = convert_message(R"({"role":"assistant","content":null,"refusal":null,"reasoning_content":""})", "STOP");
    EXPECT_TRUE(c.content.empty());
    EXPECT_EQ(extras_text(c.message_extras), R"({"openai_compat":{"reasoning_content":""}})");
    EXPECT_EQ(c.finish_reason, FinishReason::Other);
    EXPECT_EQ(c.finish_reason_text, "STOP");
  }
  {
    // No finish reason: none in the neutral choice, not a reason of another kind.
    for (const char* choice : {R"({"index":0,"finish_reason":null,"message":{"role":"assistant"}})",
                               R"({"index":0,"message":{"role":"assistant"}})"}) {
      GatewayResponse r = convert(R"({"id":"i","object":"o","created":5,"model":"m","choices":[)" + std::string(choice) + "]}");
      ASSERT_EQ(r.choices.size(), 1u);
      EXPECT_FALSE(r.choices[0].finish_reason.has_value()) << choice;
      EXPECT_EQ(r.choices[0].finish_reason_text, "") << choice;
      EXPECT_EQ(extras_text(r.choices[0].choice_extras), R"({"openai_compat":{"index":0}})");
    }
    // Filtered on output without a message: an assistant message without content.
    GatewayResponse r = convert(
        R"({"id":"i","object":"o","created":5,"model":"m","choices":[{"index":0,"finish_reason":"content_filter","content_filter_results":{}}]})");
    ASSERT_EQ(r.choices.size(), 1u);
    EXPECT_TRUE(r.choices[0].content.empty());
    EXPECT_EQ(r.choices[0].role, gateway::GatewayRole::Assistant);
    EXPECT_EQ(r.choices[0].finish_reason, FinishReason::ContentFilter);
    EXPECT_EQ(extras_text(r.choices[0].message_extras), "{}");
    EXPECT_EQ(extras_text(r.choices[0].choice_extras), R"({"openai_compat":{"index":0,"content_filter_results":{}}})");
  }
  {
    // An empty string is content and makes an empty text block, unlike null. The empty call list
    // has no block to make, so it is carried in the pass-through instead.
    GatewayChoice c = convert_message(R"({"role":"tool","content":"","tool_calls":[]})");
    ASSERT_EQ(c.content.size(), 1u);
    EXPECT_EQ(std::get<gateway::TextBlock>(c.content[0]).text, "");
    EXPECT_EQ(c.role, gateway::GatewayRole::Tool);
    EXPECT_EQ(extras_text(c.message_extras), R"({"openai_compat":{"tool_calls":[]}})");
  }
  {
    // An unrecognised role falls back to User and its original spelling is filed in the
    // pass-through; a recognised one such as "tool" above is not filed.
    GatewayChoice c = convert_message(R"({"role":"Developer"})");
    EXPECT_EQ(c.role, gateway::GatewayRole::User);
    EXPECT_EQ(extras_text(c.message_extras), R"({"openai_compat":{"role":"Developer"}})");
  }
}

// Only a call that id, name and arguments describe in full becomes a ToolCallBlock. A type other
// than exactly "function", or an extra key inside or beside "function", would be lost there, so
// such calls stay whole as opaque JSON. Their keys are still put in typed order, and the blocks
// follow the order of the calls.
TEST(ResponseConvert, ToolCallsBecomeToolCallOrOpaqueBlocks) {
  GatewayChoice c = convert_message(
      R"({"role":"assistant","tool_calls":[)"
      R"({"id":"a","type":"function","function":{"name":"f","arguments":""}},)"
      R"({"id":"b","type":"Function","function":{"name":"f","arguments":"1"}},)"
      R"({"id":"c","type":"function","function":{"name":"f","arguments":"2","strict":true}},)"
      R"({"id":"d","type":"function","function":{"name":"f","arguments":"3"},"index":0},)"
      R"({"id":"e","type":"custom","custom":{"name":"g","input":"4"}}]})");
  ASSERT_EQ(c.content.size(), 5u);
  const auto& plain = std::get<gateway::ToolCallBlock>(c.content[0]);
  EXPECT_EQ(plain.id, "a");
  EXPECT_EQ(plain.name, "f");
  EXPECT_EQ(plain.arguments, "");
  const char* opaque[] = {
      R"({"id":"b","type":"Function","function":{"arguments":"1","name":"f"}})",
      R"({"id":"c","type":"function","function":{"arguments":"2","name":"f","strict":true}})",
      R"({"id":"d","type":"function","function":{"arguments":"3","name":"f"},"index":0})",
      R"({"id":"e","type":"custom","custom":{"input":"4","name":"g"}})",
  };
  for (int i = 0; i < 4; ++i) EXPECT_EQ(json::to_text(std::get<gateway::OpaqueBlock>(c.content[i + 1]).value), opaque[i]);
  EXPECT_TRUE(c.message_extras.empty());
}

TEST(ResponseMapping, UsageToNeutralAndBack) {
  auto usage_of = [](std::string_view text) { return json::from_text<CompletionUsage>(text).value(); };
  {
    GatewayUsage u =
        openai_usage_to_gateway(usage_of(R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"prompt_tokens_details":{"cached_tokens":3}})"));
    EXPECT_EQ(u.input_tokens, 10u);
    EXPECT_EQ(u.output_tokens, 5u);
    EXPECT_EQ(u.total_tokens, 15u);
    EXPECT_EQ(u.cached_tokens, 3u);
    EXPECT_FALSE(u.reasoning_tokens.has_value());
    // The cached count moves into its own field and leaves an empty details object behind;
    // rendering puts the 3 back into it.
    EXPECT_EQ(extras_text(u.extras), R"({"openai_compat":{"prompt_tokens_details":{}}})");
    EXPECT_EQ(json::to_text(render_openai_usage(u, "openai")),
              R"({"completion_tokens":5,"prompt_tokens":10,"total_tokens":15,"prompt_tokens_details":{"cached_tokens":3}})");
  }
  {
    GatewayUsage u = openai_usage_to_gateway(usage_of(
        R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"completion_tokens_details":{"reasoning_tokens":7,"audio_tokens":0}})"));
    EXPECT_EQ(u.reasoning_tokens, 7u);
    // Only the count with a neutral field is taken out; "audio_tokens" stays in the details and is
    // joined by the 7 again when rendered.
    EXPECT_EQ(extras_text(u.extras), R"({"openai_compat":{"completion_tokens_details":{"audio_tokens":0}}})");
    EXPECT_EQ(json::to_text(render_openai_usage(u, "openai")),
              R"({"completion_tokens":2,"prompt_tokens":1,"total_tokens":3,"completion_tokens_details":{"audio_tokens":0,"reasoning_tokens":7}})");
  }
  {
    GatewayUsage u = openai_usage_to_gateway(usage_of(R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3})"));
    EXPECT_TRUE(u.extras.empty());
    EXPECT_EQ(json::to_text(render_openai_usage(u, "openai")), R"({"completion_tokens":2,"prompt_tokens":1,"total_tokens":3})");
  }
}

TEST(ResponseMapping, RenderUsageFromNeutralValues) {
  // GatewayUsage is filled by position: input, output, total, reasoning, cached and cache-write
  // tokens, then the extras. Plain counts keep their low 32 bits, so (1ull << 32) + 5 renders as 5
  // and 1ull << 32 as 0. A cached count of 1ull << 32 is not cut that way: its whole details
  // object is left out.
  const struct {
    const char* name;
    GatewayUsage usage;
    const char* provider;
    const char* text;
  } cases[] = {
      {"anthropic_style_cached", GatewayUsage{1, 2, 3, std::nullopt, 4, std::nullopt, {}}, "anthropic",
       R"({"completion_tokens":2,"prompt_tokens":1,"total_tokens":3,"prompt_tokens_details":{"cached_tokens":4}})"},
      {"no_counts_at_all", GatewayUsage{}, "x", R"({"completion_tokens":0,"prompt_tokens":0,"total_tokens":0})"},
      {"counts_cut_to_32_bits", GatewayUsage{(1ull << 32) + 5, 1ull << 32, 7, std::nullopt, std::nullopt, std::nullopt, {}}, "x",
       R"({"completion_tokens":0,"prompt_tokens":5,"total_tokens":7})"},
      {"cached_too_large_drops_details", GatewayUsage{1, 1, 2, 9, 1ull << 32, std::nullopt, {}}, "x",
       R"({"completion_tokens":1,"prompt_tokens":1,"total_tokens":2,"completion_tokens_details":{"reasoning_tokens":9}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_text(render_openai_usage(c.usage, c.provider)), c.text) << c.name;

  // Pass-through details of the wrong kind are dropped; a bad count drops its details object;
  // the provider's namespace is merged over "openai_compat".
  GatewayUsage u{1, 1, 2, std::nullopt, std::nullopt, std::nullopt, {}};
  // Both details keys are taken out of the merged object, and each time the last key fills the
  // gap. With the two namespaces merged the keys are prompt details, completion details, a, b, c;
  // taking the prompt details puts c first and taking the completion details puts b second, which
  // leaves c, b, a.
  u.extras.file("openai_compat", object_of(R"({"prompt_tokens_details":"x","completion_tokens_details":{"audio_tokens":-1},"a":1,"b":2})"));
  u.extras.file("deepseek", object_of(R"({"b":3,"c":4})"));
  EXPECT_EQ(json::to_text(render_openai_usage(u, "deepseek")), R"({"completion_tokens":1,"prompt_tokens":1,"total_tokens":2,"c":4,"b":3,"a":1})");
  // The same usage rendered for another provider ignores the second namespace, so b keeps 2 and c
  // is missing.
  EXPECT_EQ(json::to_text(render_openai_usage(u, "anthropic")), R"({"completion_tokens":1,"prompt_tokens":1,"total_tokens":2,"b":2,"a":1})");
}

TEST(ResponseMapping, FinishReasons) {
  // Parsing compares the whole text exactly: a capital letter, a trailing space or another
  // protocol's "end_turn" gives Other.
  const struct {
    const char* text;
    FinishReason parsed;
  } parse_cases[] = {{"stop", FinishReason::Stop},         {"length", FinishReason::Length},
                     {"tool_calls", FinishReason::ToolCalls}, {"content_filter", FinishReason::ContentFilter},
                     {"Stop", FinishReason::Other},        {"stop ", FinishReason::Other},
                     {"", FinishReason::Other},            {"end_turn", FinishReason::Other}};
  for (const auto& c : parse_cases) EXPECT_EQ(parse_openai_finish_reason(c.text), c.parsed) << c.text;

  // The code decides what is rendered, so "end_turn" with Stop gives "stop". Only Other falls back
  // to the text, which is then passed on as it is, even when empty.
  const struct {
    const char* text;
    FinishReason code;
    const char* rendered;
  } render_cases[] = {{"length", FinishReason::Length, "length"},   {"end_turn", FinishReason::Stop, "stop"},
                      {"weird", FinishReason::Other, "weird"},      {"", FinishReason::Other, ""},
                      {"stop", FinishReason::Other, "stop"},        {"max_tokens", FinishReason::Length, "length"},
                      {"refusal", FinishReason::ContentFilter, "content_filter"},
                      {"tool_use", FinishReason::ToolCalls, "tool_calls"}};
  for (const auto& c : render_cases) EXPECT_EQ(render_openai_finish_reason(c.text, c.code), c.rendered) << c.text;
}

// The reason's text differs from its code, so a rendered "stop" shows that the code was used.
GatewayChoice neutral_choice(std::vector<ContentBlock> content) {
  GatewayChoice c;
  c.content = std::move(content);
  c.role = gateway::GatewayRole::Assistant;
  c.finish_reason = FinishReason::Stop;
  c.finish_reason_text = "end_turn";
  return c;
}

// Rendering from a const reference leaves r whole; a reply that may be taken apart is passed with
// std::move instead.
std::string render_text(const GatewayResponse& r, std::string_view provider = "deepseek") {
  return create_chat_completion_response_to_text(render_openai_response(r, provider));
}

TEST(ResponseRender, NeutralReplyWithoutPassThrough) {
  GatewayResponse r;
  r.id = "msg_1";
  r.model = "claude";
  r.usage = GatewayUsage{10, 2, 12, std::nullopt, 4, 1, {}};
  // Texts and reasoning are each gathered across the whole list and joined with a newline, giving
  // "one\ntwo" and "a\nb". The encrypted reasoning, the signature, the JSON string and the image
  // do not appear in the rendered reply; the opaque object reads as a custom call and joins the
  // tool calls.
  r.choices.push_back(neutral_choice({
      gateway::ReasoningBlock{gateway::ReasoningText{"a", "sig"}, "anthropic", "r1"},
      gateway::TextBlock{"one", std::nullopt},
      gateway::ReasoningBlock{gateway::ReasoningEncrypted{"zz"}, std::nullopt, std::nullopt},
      gateway::ToolCallBlock{"t1", "get", "{\"q\":1}"},
      gateway::TextBlock{"two", std::nullopt},
      gateway::ReasoningBlock{gateway::ReasoningSummary{"b"}, std::nullopt, std::nullopt},
      gateway::OpaqueBlock{json::Value("not a call")},
      gateway::OpaqueBlock{json::parse_value(R"({"type":"custom","id":"t2","custom":{"name":"c","input":"i"}})").value()},
      gateway::ImageBlock{gateway::UrlSource{"https://i"}, std::nullopt, std::nullopt},
  }));
  // One empty text block renders as an empty string, while the choices below, which have no
  // blocks, render null content.
  r.choices.push_back(neutral_choice({gateway::TextBlock{"", std::nullopt}}));
  r.choices.push_back(neutral_choice({}));
  r.choices.back().finish_reason = FinishReason::Other;
  r.choices.back().finish_reason_text = "";
  r.choices.push_back(neutral_choice({}));
  r.choices.back().finish_reason.reset();  // no finish reason at all: null
  // No pass-through gives an index here, so each choice takes its position in the list, and
  // "object" falls back to "chat.completion".
  EXPECT_EQ(render_text(r, "anthropic"),
            R"({"id":"msg_1","choices":[)"
            R"({"finish_reason":"stop","index":0,"message":{"content":"one\ntwo","refusal":null,"role":"assistant",)"
            R"("tool_calls":[{"id":"t1","type":"function","function":{"arguments":"{\"q\":1}","name":"get"}},)"
            R"({"id":"t2","type":"custom","custom":{"input":"i","name":"c"}}],"reasoning_content":"a\nb"}},)"
            R"({"finish_reason":"stop","index":1,"message":{"content":"","refusal":null,"role":"assistant"}},)"
            R"({"finish_reason":"","index":2,"message":{"content":null,"refusal":null,"role":"assistant"}},)"
            R"({"finish_reason":null,"index":3,"message":{"content":null,"refusal":null,"role":"assistant"}}],)"
            R"("created":0,"model":"claude","object":"chat.completion",)"
            R"("usage":{"completion_tokens":2,"prompt_tokens":10,"total_tokens":12,"prompt_tokens_details":{"cache_write_tokens":1,"cached_tokens":4}}})");
}

// Given to be taken apart, the neutral reply gives its text to the caller's reply as it is (the
// same buffer: a long answer is most of a reply's bytes) and drops its upstream payload first;
// only read, it stays whole. Both render the same reply.
TEST(ResponseRender, ANeutralReplyTakenApartGivesUpItsTextAndPayload) {
  // The answer has to be longer than a std::string's inline buffer: moving a short string copies
  // its characters, and the pointer comparison below would then not hold.
  const std::string answer(100000, 'w');
  GatewayResponse r = convert(R"({"id":"i","object":"chat.completion","created":5,"model":"m","choices":[)"
                              R"({"index":0,"finish_reason":"stop","message":{"role":"assistant","content":")" +
                              answer + R"("}}]})");
  ASSERT_TRUE(r.upstream.has_value());
  const char* bytes = std::get<gateway::TextBlock>(r.choices[0].content[0]).text.data();
  const GatewayResponse before = r;

  // The reading render has to come first, since the moving one below takes the text out of r.
  const std::string read = render_text(r);
  EXPECT_EQ(r, before);
  CreateChatCompletionResponse taken = render_openai_response(std::move(r), "deepseek");
  EXPECT_FALSE(r.upstream.has_value());  // NOLINT(bugprone-use-after-move): taken apart in place
  // An assertion, not an expectation, because the next line dereferences both the message and its
  // content.
  ASSERT_TRUE(taken.choices[0].message && taken.choices[0].message->content);
  EXPECT_EQ(std::get<std::string>(*taken.choices[0].message->content).data(), bytes);
  EXPECT_EQ(create_chat_completion_response_to_text(taken), read);
}

TEST(ResponseRender, PassThroughValuesOfTheWrongKindAreDropped) {
  GatewayResponse r;
  r.id = "i";
  r.model = "m";
  r.created = 3;
  // A number for "object" gives way to the default, and the "service_tier", "system_fingerprint"
  // and "moderation" values given here are left out. "id" and "usage" are not among the keys taken
  // from the pass-through, so they are written with the leftovers whatever they hold.
  r.extras.file("openai_compat",
                object_of(R"({"object":5,"service_tier":1,"system_fingerprint":null,"moderation":{"input":null},"id":"kept","usage":"kept"})"));
  GatewayChoice c = neutral_choice({gateway::TextBlock{"t", std::nullopt}});
  c.choice_extras.file("openai_compat", object_of(R"({"index":-1,"logprobs":{"content":[{"token":"a","bytes":[300],"logprob":0,"top_logprobs":[]}]}})"));
  // A wrong "refusal" becomes null, and these "annotations" and "audio" values vanish, but
  // "function_call" reads and keeps its unknown x. "reasoning_content" is not checked for its
  // kind: the 3 goes out as it is.
  c.message_extras.file(
      "openai_compat",
      object_of(R"({"role":1,"refusal":7,"annotations":[{"type":"url_citation"}],"audio":{},"function_call":{"name":"f","arguments":"a","x":1},"reasoning_content":3})"));
  // A "reasoning_content" in the pass-through wins over reasoning blocks, even when it is no
  // string, so this text must not appear.
  c.content.push_back(gateway::ReasoningBlock{gateway::ReasoningText{"ignored", std::nullopt}, std::nullopt, std::nullopt});
  r.choices.push_back(std::move(c));
  EXPECT_EQ(render_text(r),
            R"({"id":"i","choices":[{"finish_reason":"stop","index":0,"message":{"content":"t","refusal":null,"role":"assistant",)"
            R"("function_call":{"arguments":"a","name":"f","x":1},"reasoning_content":3}}],)"
            R"("created":3,"model":"m","object":"chat.completion","usage":"kept","id":"kept"})");
}

// An index that is negative, written as 1.0 or given as a string is not used, and the choice takes
// its position, 0 here. A large integer keeps its low 32 bits: 4294967297 is 2^32 + 1 and gives 1.
TEST(ResponseRender, ChoiceIndexFromPassThrough) {
  const struct {
    const char* index;
    unsigned expected;
  } cases[] = {{"7", 7}, {"-1", 0}, {"1.0", 0}, {"\"0\"", 0}, {"4294967297", 1}};
  for (const auto& c : cases) {
    GatewayResponse r;
    GatewayChoice choice = neutral_choice({});
    choice.choice_extras.file("openai_compat", object_of(std::string(R"({"index":)") + c.index + "}"));
    r.choices.push_back(std::move(choice));
    EXPECT_EQ(render_openai_response(r, "p").choices[0].index, c.expected) << c.index;
  }
}

// Calls in blocks replace a "tool_calls" value in the pass-through, so {"id":"x"} does not reach
// the output. Without such blocks the passed-through empty list is written, which keeps a reply
// that sent [] apart from one that sent no list.
TEST(ResponseRender, ToolCallSourcesAndTheToolCallsKey) {
  GatewayResponse r;
  GatewayChoice with_block = neutral_choice({gateway::ToolCallBlock{"t", "f", "{}"}});
  with_block.message_extras.file("openai_compat", object_of(R"({"tool_calls":[{"id":"x"}],"k":1})"));
  GatewayChoice without = neutral_choice({});
  without.message_extras.file("openai_compat", object_of(R"({"tool_calls":[],"k":1})"));
  r.choices.push_back(std::move(with_block));
  r.choices.push_back(std::move(without));
  EXPECT_EQ(render_text(r),
            R"({"id":"","choices":[)"
            R"({"finish_reason":"stop","index":0,"message":{"content":null,"refusal":null,"role":"assistant","tool_calls":[{"id":"t","type":"function","function":{"arguments":"{}","name":"f"}}],"k":1}},)"
            R"({"finish_reason":"stop","index":1,"message":{"content":null,"refusal":null,"role":"assistant","tool_calls":[],"k":1}}],)"
            R"("created":0,"model":"","object":"chat.completion"})");
}

// Merging overwrites values in place and appends new keys, which gives object, x, y. Taking
// "object" then moves y to the front, so the leftovers are y, x.
TEST(ResponseRender, ProviderNamespaceMergesOverOpenAiCompat) {
  GatewayResponse r;
  r.extras.file("openai_compat", object_of(R"({"object":"a","x":1})"));
  r.extras.file("deepseek", object_of(R"({"x":2,"object":"b","y":3})"));
  r.extras.file("anthropic", object_of(R"({"object":"never"})"));
  EXPECT_EQ(render_text(r, "deepseek"), R"({"id":"","choices":[],"created":0,"model":"","object":"b","y":3,"x":2})");
  // Rendering for "anthropic" does not merge the namespace filed under that name: "object" is "a"
  // from "openai_compat", not "never".
  EXPECT_EQ(render_text(r, "anthropic"), R"({"id":"","choices":[],"created":0,"model":"","object":"a","x":1})");
}

}  // namespace
}  // namespace sorvane::openai_compat

namespace sorvane::openai_compat {
namespace {

// The key orders worked out step by step in the rendering rules, each byte for byte.
TEST(ResponseRender, WorkedLeftoverOrders) {
  // Reply level: "object", "system_fingerprint", K1, K2. Taking "object" moves K2 to the front,
  // taking "system_fingerprint" moves K1 into its place: K2, K1.
  GatewayResponse reply;
  reply.extras.file("openai_compat", object_of(R"({"object":"chat.completion","system_fingerprint":"fp","K1":1,"K2":2})"));
  EXPECT_EQ(render_text(reply),
            R"({"id":"","choices":[],"created":0,"model":"","object":"chat.completion","system_fingerprint":"fp","K2":2,"K1":1})");

  // Message level: "refusal" (null), "annotations" ([]), K, and one reasoning block. The
  // reasoning text is appended, then "refusal" and "annotations" are taken out.
  GatewayResponse r;
  GatewayChoice c = neutral_choice({gateway::ReasoningBlock{gateway::ReasoningText{"r", std::nullopt}, std::nullopt, std::nullopt}});
  c.finish_reason_text = "stop";
  c.message_extras.file("openai_compat", object_of(R"({"refusal":null,"annotations":[],"K":1})"));
  r.choices.push_back(std::move(c));
  // The pass-through starts as refusal, annotations, K, reasoning_content. Taking "refusal" moves
  // the reasoning to the front and taking "annotations" moves K into second place, so the
  // reasoning is written before K.
  EXPECT_EQ(render_text(r),
            R"({"id":"","choices":[{"finish_reason":"stop","index":0,"message":{"content":null,"refusal":null,"role":"assistant",)"
            R"("annotations":[],"reasoning_content":"r","K":1}}],"created":0,"model":"","object":"chat.completion"})");

  // Usage: "prompt_tokens_details", a, b upstream; taking the details out moves b in front of a.
  auto usage = json::from_text<CompletionUsage>(
      R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"prompt_tokens_details":{},"a":1,"b":2})");
  GatewayUsage u = openai_usage_to_gateway(std::move(usage).value());
  EXPECT_EQ(extras_text(u.extras), R"({"openai_compat":{"prompt_tokens_details":{},"a":1,"b":2}})");
  EXPECT_EQ(json::to_text(render_openai_usage(u, "openai")),
            R"({"completion_tokens":2,"prompt_tokens":1,"total_tokens":3,"prompt_tokens_details":{},"b":2,"a":1})");
}

TEST(ResponseRender, ToolCallsFollowBlockOrder) {
  // Opaque (a custom call), tool_call, opaque (a JSON string): the custom call first, the
  // function call second, the string dropped.
  GatewayResponse r;
  // Both kinds of call go into one list in block order, so an opaque call in front of a
  // ToolCallBlock stays in front. Its unknown x is kept, and the string is skipped without failing
  // the reply.
  r.choices.push_back(neutral_choice({
      gateway::OpaqueBlock{json::parse_value(R"({"id":"c1","type":"custom","custom":{"input":"i","name":"n"},"x":0})").value()},
      gateway::ToolCallBlock{"f1", "f", "{}"},
      gateway::OpaqueBlock{json::Value("call")},
  }));
  EXPECT_EQ(render_text(r),
            R"({"id":"","choices":[{"finish_reason":"stop","index":0,"message":{"content":null,"refusal":null,"role":"assistant","tool_calls":[)"
            R"({"id":"c1","type":"custom","custom":{"input":"i","name":"n"},"x":0},)"
            R"({"id":"f1","type":"function","function":{"arguments":"{}","name":"f"}}]}}],"created":0,"model":"","object":"chat.completion"})");
}

}  // namespace
}  // namespace sorvane::openai_compat
