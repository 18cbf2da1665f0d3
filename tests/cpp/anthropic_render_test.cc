// The anthropic renderer, end to end: a neutral request (lifted from a caller's chat request, or
// built for features the lift never makes) rendered and written as the upstream body, or refused
// with the text the caller sees.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "gateway/anthropic/api/messages/renderer.h"
#include "gateway/anthropic/protocol.h"
#include "request_support.h"

namespace sorvane::anthropic {
namespace {

using gateway::GatewayMessage;
using gateway::GatewayRequest;
using gateway::GatewayRole;

// The second argument is the model name that ends up in the body, whatever the chat request itself
// says: the cases below send "m" or "anthropic/claude-x", and every rendered body has "claude-x".
GatewayRequest lift(std::string_view text) { return sorvane::testing::lift(text, "claude-x"); }

// The body text, or the error as the caller reads it.
std::string render(const GatewayRequest& g, std::string_view provider = "anthropic",
                   std::optional<std::uint32_t> roster_max = std::nullopt) {
  // A refusal and a body come back as the same string type, so one expected text can stand for
  // either. They can't be confused: a body opens with a brace, a refusal with "invalid input:" or
  // "not implemented:". Leaving `roster_max` out means the model has no known output ceiling,
  // which the max_tokens refusal depends on.
  auto r = render_anthropic_request(g, provider, roster_max);
  if (!r.ok()) return r.error().message();
  return serialize_messages_request(*r);
}

// ---- neutral builders ----------------------------------------------------------------------

gateway::ContentBlock text(std::string t, std::optional<gateway::CacheHint> cache = std::nullopt) {
  // The cache hint decides the shape of what is rendered around the block. A lone text without a
  // hint becomes a bare string, while one with a hint stays a list of blocks, because only a block
  // object has room for cache_control.
  return gateway::TextBlock{std::move(t), std::move(cache)};
}
// The arguments are passed on as raw text, not as parsed JSON, so a test can hand over blank,
// truncated or non-object text and see how the renderer reads it. The tool name is fixed to "f",
// which is the name quoted in the argument refusals.
gateway::ContentBlock call(std::string id, std::string args) {
  return gateway::ToolCallBlock{std::move(id), "f", std::move(args)};
}
// The content is again a list of any blocks, tool results included, so calls can be nested to
// reach a given depth. The pre-check and deep file reference tests rely on that.
gateway::ContentBlock result(std::string id, std::vector<gateway::ContentBlock> content, bool is_error = false) {
  return gateway::ToolResultBlock{std::move(id), std::move(content), is_error};
}
// The detail "high" has no counterpart in any expected image block below, so it also shows that
// the renderer leaves the detail out. Media sources that can't be sent, such as a provider file,
// are refused by the renderer and not here.
gateway::ContentBlock image(gateway::MediaSource source) {
  return gateway::ImageBlock{std::move(source), "high", std::nullopt};
}
// Provenance decides whether the block is sent at all. With the default "anthropic" it renders as
// thinking or redacted_thinking, and with another name, or none, it is dropped without an error.
// The id "rs_1" appears in no expected body.
gateway::ContentBlock reasoning(gateway::ReasoningDetail detail, std::optional<std::string> provenance = "anthropic") {
  return gateway::ReasoningBlock{std::move(detail), std::move(provenance), "rs_1"};
}
// The parse result is dereferenced without a check, so the argument must be a valid JSON literal.
// It need not be an object: one case passes a bare string.
gateway::ContentBlock opaque(std::string_view json) { return gateway::OpaqueBlock{*json::parse_value(json)}; }

// Empty `extras` means the "anthropic" namespace isn't set at all, which is not the same as
// setting it to an empty object. Anything else has to be valid JSON, because the parse result is
// dereferenced directly.
GatewayMessage message(GatewayRole role, std::vector<gateway::ContentBlock> content, std::string_view extras = "") {
  GatewayMessage m{role, std::move(content), {}};
  if (!extras.empty()) m.extras.set("anthropic", *json::parse_value(extras));
  return m;
}
// The message holds exactly one text block with no cache hint, so it renders in the short form,
// with its content as a plain string. Cases that need a content list have to go through `message`
// instead.
GatewayMessage user(std::string t, std::string_view extras = "") {
  std::vector<gateway::ContentBlock> blocks;
  blocks.push_back(text(std::move(t)));
  return message(GatewayRole::User, std::move(blocks), extras);
}

// A max_tokens of 64 is set so that a test about something else isn't stopped by the refusal for
// an absent limit. It is also why nearly all bodies built from here carry "max_tokens":64. A test
// of the limit itself has to reset it first.
GatewayRequest request(std::vector<GatewayMessage> messages, std::string_view extras = "") {
  GatewayRequest g;
  g.model = "claude-x";
  g.max_tokens = 64;
  g.messages = std::move(messages);
  if (!extras.empty()) g.extras.set("anthropic", *json::parse_value(extras));
  return g;
}

// Only a null schema counts as having none: "null" leads to the refusal for a tool with no
// arguments schema, while an empty object or even "[]" is rendered as it stands.
gateway::GatewayTool tool(std::string name, std::string_view schema = R"({"type":"object"})") {
  gateway::GatewayTool t;
  t.name = std::move(name);
  t.parameters = *json::parse_value(schema);
  return t;
}

// ---- lifted requests -----------------------------------------------------------------------

TEST(AnthropicRender, LiftedChatRequests) {
  // Bodies are compared as text, so member order and number spelling are part of what is checked:
  // a top_p of 1 comes back as 1.0. In the agent turn, the system message moves to a top-level
  // member, the two tool messages become one user turn, and the empty arguments of "c2" become an
  // empty input object. A "required" choice with parallel calls off turns into "any" with
  // disable_parallel_tool_use.
  const struct {
    const char* name;
    const char* request;
    // Holds the refusal text instead of a body for requests that can't be rendered, since `render`
    // returns both as a string.
    const char* body;
  } cases[] = {
      {"minimal",
       R"({"model":"anthropic/claude-x","messages":[{"role":"user","content":"hi"}],"max_tokens":16})",
       R"({"model":"claude-x","messages":[{"role":"user","content":"hi"}],"max_tokens":16})"},

      // OpenAI-only fields and unknown keys stay in the "openai_compat" namespace and never reach
      // this body; a false stream is left out; top_k (a request-level number) follows last.
      {"agent turn with tools",
       R"({"model":"anthropic/claude-x","max_tokens":512,"temperature":0.7,"top_p":1,"stop":["END"],"stream":true,"top_k":40,)"
       R"("messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"Weather in Lisbon and Porto?"},)"
       R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Lisbon\",\"u\":\"C\"}"}},)"
       R"({"id":"c2","type":"function","function":{"name":"get_weather","arguments":""}}]},)"
       R"({"role":"tool","tool_call_id":"c1","content":"18C"},)"
       R"({"role":"tool","tool_call_id":"c2","content":[{"type":"text","text":"15C"},{"type":"text","text":"rain"}]},)"
       R"({"role":"assistant","content":"Lisbon 18C, Porto 15C with rain."}],)"
       R"("tools":[{"type":"function","function":{"name":"get_weather","description":"Weather","parameters":{"type":"object","properties":{"city":{"type":"string"}}},"strict":true}}],)"
       R"("tool_choice":"required","parallel_tool_calls":false,"seed":7,"user":"u","logit_bias":{"1":2}})",
       R"({"model":"claude-x","messages":[{"role":"user","content":"Weather in Lisbon and Porto?"},)"
       R"({"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"get_weather","input":{"city":"Lisbon","u":"C"}},{"type":"tool_use","id":"c2","name":"get_weather","input":{}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"18C"},)"
       R"({"type":"tool_result","tool_use_id":"c2","content":[{"type":"text","text":"15C"},{"type":"text","text":"rain"}]}]},)"
       R"({"role":"assistant","content":"Lisbon 18C, Porto 15C with rain."}],"max_tokens":512,"system":"Be brief.",)"
       R"("temperature":0.7,"top_p":1.0,"stop_sequences":["END"],"stream":true,)"
       R"("tools":[{"name":"get_weather","description":"Weather","input_schema":{"type":"object","properties":{"city":{"type":"string"}}},"strict":true}],)"
       R"("tool_choice":{"type":"any","disable_parallel_tool_use":true},"top_k":40})"},

      {"two leading system messages, a developer one among them, and images",
       R"({"model":"m","max_tokens":8,"stream":false,"messages":[{"role":"system","content":"A"},{"role":"developer","content":[{"type":"text","text":"B"}]},)"
       R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBO","detail":"low"}},{"type":"image_url","image_url":{"url":"https://x/y.jpg"}},{"type":"text","text":"what?"}]}]})",
       R"({"model":"claude-x","messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBO"}},)"
       R"({"type":"image","source":{"type":"url","url":"https://x/y.jpg"}},{"type":"text","text":"what?"}]}],"max_tokens":8,)"
       R"("system":[{"type":"text","text":"A"},{"type":"text","text":"B"}]})"},

      {"a conversation opening with the assistant, then two user turns",
       R"({"model":"m","max_tokens":8,"messages":[{"role":"assistant","content":"Hello"},{"role":"user","content":"a"},{"role":"user","content":"b"}]})",
       R"({"model":"claude-x","messages":[{"role":"assistant","content":"Hello"},{"role":"user","content":"a"},{"role":"user","content":"b"}],"max_tokens":8})"},

      {"json schema and an effort",
       R"({"model":"m","max_tokens":8,"messages":[],"reasoning_effort":"high",)"
       R"("response_format":{"type":"json_schema","json_schema":{"name":"n","description":"d","schema":{"type":"object"},"strict":true}}})",
       R"({"model":"claude-x","messages":[],"max_tokens":8,"output_config":{"format":{"type":"json_schema","schema":{"type":"object"}},"effort":"high"}})"},

      {"only system messages, text response format",
       R"({"model":"m","max_tokens":8,"messages":[{"role":"system","content":"S"}],"response_format":{"type":"text"}})",
       R"({"model":"claude-x","messages":[],"max_tokens":8,"system":"S"})"},

      {"a late system message",
       R"({"model":"m","max_tokens":8,"messages":[{"role":"user","content":"a"},{"role":"developer","content":"b"}]})",
       "not implemented: a system message after the conversation has started on the anthropic renderer"},

      {"an effort turns thinking on, which an earlier bare tool call cannot follow",
       R"({"model":"m","max_tokens":8,"reasoning_effort":"low","messages":[{"role":"user","content":"a"},)"
       R"({"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]},{"role":"tool","tool_call_id":"c","content":"x"}]})",
       "not implemented: extended thinking with a tool result on the anthropic renderer: Anthropic wants the assistant "
       "turn holding a tool call to open with its own signed thinking block, and chat completions has no field to "
       "carry one back"},

      {"the same without an effort",
       R"({"model":"m","max_tokens":8,"messages":[{"role":"user","content":"a"},)"
       R"({"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]},{"role":"tool","tool_call_id":"c","content":"x"}]})",
       R"({"model":"claude-x","messages":[{"role":"user","content":"a"},{"role":"assistant","content":[{"type":"tool_use","id":"c","name":"f","input":{}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c","content":"x"}]}],"max_tokens":8})"},

      {"a refusal part kept from the caller",
       R"({"model":"m","max_tokens":8,"messages":[{"role":"assistant","content":[{"type":"refusal","refusal":"no"}]}]})",
       "invalid input: a 'refusal' content block has no Anthropic form: it came from another protocol and Anthropic would reject it"},

      {"a json object response format",
       R"({"model":"m","max_tokens":8,"messages":[],"response_format":{"type":"json_object"}})",
       "not implemented: a schema-less json_object response format on the anthropic renderer"},

      {"a tool without parameters",
       R"({"model":"m","max_tokens":8,"messages":[],"tools":[{"type":"function","function":{"name":"a","parameters":{}}},{"type":"function","function":{"name":"b"}}]})",
       "not implemented: a tool with no arguments schema on the anthropic renderer"},

      {"no max_tokens anywhere",
       R"({"model":"m","messages":[{"role":"user","content":"a"}]})",
       "invalid input: 'claude-x' needs a max_tokens: Anthropic requires one and the roster documents no output ceiling for this model"},
  };
  // EXPECT_EQ doesn't stop at a mismatch, so one run reports all the failing cases, each with its
  // name.
  for (const auto& c : cases) EXPECT_EQ(render(lift(c.request)), c.body) << c.name;

  // The roster's ceiling stands in for a missing max_tokens, never for a given one (0 included).
  EXPECT_EQ(render(lift(R"({"model":"m","messages":[]})"), "anthropic", 4096),
            R"({"model":"claude-x","messages":[],"max_tokens":4096})");
  // Presence is what counts, not the value. With a ceiling of 4096, a written 0 is still sent as
  // 0; a check for a non-zero number would have replaced it with 4096.
  EXPECT_EQ(render(lift(R"({"model":"m","max_tokens":0,"messages":[]})"), "anthropic", 4096),
            R"({"model":"claude-x","messages":[],"max_tokens":0})");
}

// ---- refusals in their order ---------------------------------------------------------------

TEST(AnthropicRender, RefusalsComeInTheirOrder) {
  // A request with every fault; each step mends the fault that was reported.
  GatewayRequest g = request({});
  // `request` fills in 64, so the limit has to be removed before the max_tokens refusal can come
  // up. `render` is called without a roster ceiling throughout this test, so nothing else can
  // supply one.
  g.max_tokens.reset();
  // This message stays at index 0, ahead of any turn, so it counts as the system prompt. Its file
  // reference is reported only after the refusal block in message 1 has been mended, although it
  // comes first in the list.
  g.messages.push_back(message(GatewayRole::System, {image(gateway::ProviderFileSource{"file-9"})}));
  // The mends address these blocks by position: the tool result at index 2 is emptied first, and
  // the opaque block at index 1 is erased later. Erasing first would shift the tool result to
  // index 1 and leave the other mend pointing at the wrong place.
  g.messages.push_back(message(GatewayRole::User, {text("a"), opaque(R"({"type":"refusal","refusal":"no"})"),
                                                   result("c0", {gateway::AudioBlock{gateway::UrlSource{"u"}, "wav"}})}));
  // A tool call in an assistant turn without signed thinking is what the extended thinking check
  // refuses once an effort is set. The mend adds a signed block behind the call, and the final
  // body keeps the two in that order.
  g.messages.push_back(message(GatewayRole::Assistant, {call("c1", "{}")}));
  // The empty media type is the fault here. Its mend clears the message's content but keeps the
  // message, so the final body still has a user turn with an empty list.
  g.messages.push_back(message(GatewayRole::User, {image(gateway::Base64Source{"", "AA"})}));
  // This has to remain the last message, because its mend is a pop_back. It is a fault only
  // because turns come before it; a leading system message is accepted.
  g.messages.push_back(message(GatewayRole::System, {text("late")}));
  // A hint on the whole request is refused even when empty. On a single block the same empty hint
  // is accepted and becomes an ephemeral cache_control.
  g.cache = gateway::CacheHint{};
  // One value sets up two refusals. The effort is enough to start the check on tool calls, but it
  // doesn't count as a thinking mode, so the exclusion is refused as well. Mending clears only the
  // exclusion, and the effort survives into the final output_config.
  g.reasoning = gateway::GatewayReasoning{"high", std::nullopt, std::nullopt, true};
  g.tools.push_back(tool("t", "null"));
  g.response_format = gateway::GatewayResponseFormat{gateway::GatewayResponseFormat::Kind::JsonObject, "", {}, {}};

  // `refusal` is the text expected before `mend` runs. The mends capture nothing, so plain
  // function pointers can hold them, and each one changes just the part its own refusal is about.
  struct Step {
    const char* refusal;
    void (*mend)(GatewayRequest&);
  };
  // The order of the rows is itself what is tested, so moving a check in the renderer breaks this
  // table. Faults found by looking over the request come first, even those deep in later messages;
  // then come the ones met while building turns, system prompt, tools, limit and response format.
  // The audio and the unnamed bytes are both media faults, yet the cache hint and thinking
  // refusals fall between them.
  const Step steps[] = {
      {"not implemented: an audio block on the anthropic renderer",
       [](GatewayRequest& r) { std::get<gateway::ToolResultBlock>(r.messages[1].content[2]).content.clear(); }},
      {"not implemented: a request-level cache hint on the anthropic renderer", [](GatewayRequest& r) { r.cache.reset(); }},
      {"not implemented: extended thinking with a tool result on the anthropic renderer: Anthropic wants the assistant "
       "turn holding a tool call to open with its own signed thinking block, and chat completions has no field to "
       "carry one back",
       [](GatewayRequest& r) { r.messages[2].content.push_back(reasoning(gateway::ReasoningText{"t", "sig"})); }},
      {"not implemented: inline bytes with no media type on the anthropic renderer",
       [](GatewayRequest& r) { r.messages[3].content.clear(); }},
      {"not implemented: a reasoning exclusion with no thinking mode on the anthropic renderer",
       [](GatewayRequest& r) { r.reasoning->exclude.reset(); }},
      {"not implemented: a system message after the conversation has started on the anthropic renderer",
       [](GatewayRequest& r) { r.messages.pop_back(); }},
      {"invalid input: a 'refusal' content block has no Anthropic form: it came from another protocol and Anthropic "
       "would reject it",
       [](GatewayRequest& r) { r.messages[1].content.erase(r.messages[1].content.begin() + 1); }},
      {"invalid input: file reference 'file-9' was issued by another provider's files API, which Anthropic cannot "
       "resolve",
       [](GatewayRequest& r) { r.messages[0].content[0] = text("sys"); }},
      {"not implemented: a tool with no arguments schema on the anthropic renderer",
       [](GatewayRequest& r) { r.tools[0].parameters = json::Value(json::Object()); }},
      {"invalid input: 'claude-x' needs a max_tokens: Anthropic requires one and the roster documents no output "
       "ceiling for this model",
       [](GatewayRequest& r) { r.max_tokens = 100; }},
      {"not implemented: a schema-less json_object response format on the anthropic renderer",
       [](GatewayRequest& r) { r.response_format.reset(); }},
  };
  // All steps work on the same `g`, so the mends add up. A mismatch is recorded but the mend still
  // runs, which lets the later steps be checked from the state they expect.
  for (const Step& s : steps) {
    EXPECT_EQ(render(g), s.refusal);
    s.mend(g);
  }
  // What the mends left behind is visible here: an emptied tool result and an emptied user turn
  // each keep an empty list, the replaced system block is a plain string, and the cleared tool
  // schema is an empty object. There is no thinking member, since an effort alone goes only into
  // output_config.
  EXPECT_EQ(render(g),
            R"({"model":"claude-x","messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"tool_result","tool_use_id":"c0","content":[]}]},)"
            R"({"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"f","input":{}},{"type":"thinking","thinking":"t","signature":"sig"}]},)"
            R"({"role":"user","content":[]}],"max_tokens":100,"system":"sys","tools":[{"name":"t","input_schema":{}}],"output_config":{"effort":"high"}})");
}

// Covers the limits of the checks made before rendering: how deep they look, which reasoning
// settings permit an exclusion, and when the thinking check is skipped.
TEST(AnthropicRender, PreChecksLookOneLevelIntoToolResults) {
  // Audio and unnamed bytes nested two tool results deep pass the checks; the audio is left out
  // and the bytes are copied as they are.
  GatewayRequest g = request({message(
      GatewayRole::User, {result("a", {result("b", {gateway::AudioBlock{gateway::UrlSource{"u"}, std::nullopt},
                                                    image(gateway::Base64Source{"", "AA"})})})})});
  // The outer result "a" holds "b", and "b" holds the audio and the image, so both lie at the
  // second level. The audio has no rendered form and disappears, while the image goes out with its
  // empty media type.
  EXPECT_EQ(render(g),
            R"({"model":"claude-x","messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":[)"
            R"({"type":"tool_result","tool_use_id":"b","content":[{"type":"image","source":{"type":"base64","media_type":"","data":"AA"}}]}]}]}],"max_tokens":64})");
  // The same bytes with one tool result fewer around them are within reach of the check, and the
  // request is refused.
  g = request({message(GatewayRole::User, {result("a", {image(gateway::Base64Source{"", "AA"})})})});
  EXPECT_EQ(render(g), "not implemented: inline bytes with no media type on the anthropic renderer");

  // Exclusion needs a thinking mode: a budget or enabled true, not an effort alone.
  const struct {
    // The values stand for effort, token budget, enabled and exclude, in that order. The first row
    // shows that an exclude of false is refused as well, so it is the presence of the setting that
    // asks for a thinking mode. The last row has the same false and passes because a budget of 100
    // supplies the mode.
    gateway::GatewayReasoning reasoning;
    bool refused;
  } exclusions[] = {
      {{std::nullopt, std::nullopt, std::nullopt, false}, true},
      {{"high", std::nullopt, std::nullopt, true}, true},
      {{std::nullopt, std::nullopt, false, true}, true},
      {{std::nullopt, std::nullopt, true, true}, false},
      {{std::nullopt, 100, std::nullopt, false}, false},
  };
  // Each row starts from a new request without messages, so the check on tool calls can't get in
  // the way. Only this one refusal is looked for, and a row that isn't refused says nothing about
  // the rest of the body.
  for (const auto& e : exclusions) {
    g = request({});
    g.reasoning = e.reasoning;
    EXPECT_EQ(render(g) == "not implemented: a reasoning exclusion with no thinking mode on the anthropic renderer",
              e.refused);
  }

  // A request kept in Anthropic's own shape is not held to the thinking check.
  g = request({message(GatewayRole::Assistant, {call("c", "{}")})});
  // This first shows that the request is refused as it stands, so that the two exemptions after it
  // prove something. The tool call alone is enough; no tool result is needed in the conversation.
  g.reasoning = gateway::GatewayReasoning{"high", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(render(g).substr(0, 44), "not implemented: extended thinking with a to");
  // Only the source changes; the effort and the bare tool call are still there. Comparing the
  // first nine characters is enough, since a refusal never begins with an opening brace and the
  // model member.
  g.source = gateway::RequestSource{json::Value(json::Object()), kProtocol};
  EXPECT_EQ(render(g).substr(0, 9), R"({"model":)");
  // Thinking switched off explicitly: no check.
  g.source.reset();
  // The source has to be reset first, or its exemption would hide the effect of this setting. The
  // effort is still "high", so an explicit false outweighs it.
  g.reasoning->enabled = false;
  EXPECT_EQ(render(g).substr(0, 9), R"({"model":)");
}

// ---- blocks --------------------------------------------------------------------------------

TEST(AnthropicRender, ContentBlocks) {
  // Three outcomes are kept apart: a refusal gives its text, an empty optional gives "none", and a
  // rendered block gives its JSON. "none" means the block is silently left out, which differs from
  // being refused. The error has to be tested first, because the optional exists only in a
  // successful result.
  auto one = [](const gateway::ContentBlock& b) -> std::string {
    auto r = render_anthropic_content_block(b);
    if (!r.ok()) return r.error().message();
    if (!*r) return "none";
    return json::to_text(**r);
  };
  // The UTF-8 bytes of a no-break space. It is not JSON whitespace, and the cases show both sides
  // of that: arguments made of it alone count as blank and become an empty input object, but after
  // "{}" it makes the text invalid JSON.
  const std::string nbsp = "\xC2\xA0";
  // The bracket cases pin down the nesting limit. 128 nested arrays are reported as "not JSON",
  // whereas a shallower array would be "valid JSON but not an object". An object around 126
  // arrays, 127 levels in all, is still accepted. Refusals quote the arguments untrimmed, as the
  // spaces around [1] show.
  const struct {
    // For tool results, the short string form depends on the blocks given, not on those left after
    // rendering. One plain text gives "42", but a dropped reasoning block followed by a text gives
    // a list with one entry. A refusal inside nested content becomes the refusal of the whole
    // result.
    gateway::ContentBlock block;
    // For opaque blocks the refusal quotes the type when it is a string, even an empty one.
    // Without a string type it quotes the whole value as compact JSON, so the spaces written in
    // {"kind": "x", "n": 1} are gone.
    std::string want;
  } cases[] = {
      {text(""), R"({"type":"text","text":""})"},
      {text("t", gateway::CacheHint{}), R"({"type":"text","text":"t","cache_control":{"type":"ephemeral"}})"},
      {text("t", gateway::CacheHint{"1h"}), R"({"type":"text","text":"t","cache_control":{"type":"ephemeral","ttl":"1h"}})"},
      {gateway::ImageBlock{gateway::UrlSource{"https://x"}, "low", gateway::CacheHint{""}},
       R"({"type":"image","source":{"type":"url","url":"https://x"},"cache_control":{"type":"ephemeral","ttl":""}})"},
      {image(gateway::ProviderFileSource{"file-1"}),
       "invalid input: file reference 'file-1' was issued by another provider's files API, which Anthropic cannot resolve"},
      {gateway::AudioBlock{gateway::Base64Source{"audio/wav", "UklG"}, "wav"}, "none"},
      {gateway::DocumentBlock{gateway::Base64Source{"application/pdf", "JVBE"}, std::nullopt, std::nullopt},
       R"({"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"JVBE"}})"},
      {gateway::DocumentBlock{gateway::UrlSource{"u"}, "", gateway::CacheHint{}},
       R"({"type":"document","source":{"type":"url","url":"u"},"title":"","cache_control":{"type":"ephemeral"}})"},
      {gateway::DocumentBlock{gateway::ProviderFileSource{"f"}, "T", std::nullopt},
       "invalid input: file reference 'f' was issued by another provider's files API, which Anthropic cannot resolve"},
      {call("c", ""), R"({"type":"tool_use","id":"c","name":"f","input":{}})"},
      {call("c", " \n\t\r"), R"({"type":"tool_use","id":"c","name":"f","input":{}})"},
      {call("c", nbsp), R"({"type":"tool_use","id":"c","name":"f","input":{}})"},
      {call("c", " {\"b\":1,\"a\":2} "), R"({"type":"tool_use","id":"c","name":"f","input":{"b":1,"a":2}})"},
      {call("c", "{}" + nbsp),
       "invalid input: tool call 'c' to 'f' has arguments that are not JSON, which Anthropic requires: {}" + nbsp},
      {call("c", "{\"a\":"), "invalid input: tool call 'c' to 'f' has arguments that are not JSON, which Anthropic requires: {\"a\":"},
      {call("c", " [1] "),
       "invalid input: tool call 'c' to 'f' has arguments that are valid JSON but not an object, which Anthropic requires:  [1] "},
      {call("c", "5"), "invalid input: tool call 'c' to 'f' has arguments that are valid JSON but not an object, which Anthropic requires: 5"},
      {call("c", "\"s\""),
       "invalid input: tool call 'c' to 'f' has arguments that are valid JSON but not an object, which Anthropic requires: \"s\""},
      {call("c", "null"),
       "invalid input: tool call 'c' to 'f' has arguments that are valid JSON but not an object, which Anthropic requires: null"},
      {call("c", std::string(128, '[') + std::string(128, ']')),
       "invalid input: tool call 'c' to 'f' has arguments that are not JSON, which Anthropic requires: " +
           std::string(128, '[') + std::string(128, ']')},
      {call("c", "{\"a\":" + std::string(126, '[') + std::string(126, ']') + "}"),
       R"({"type":"tool_use","id":"c","name":"f","input":{"a":)" + std::string(126, '[') + std::string(126, ']') + "}}"},
      {result("r", {text("42")}), R"({"type":"tool_result","tool_use_id":"r","content":"42"})"},
      {result("r", {text("42", gateway::CacheHint{})}, true),
       R"({"type":"tool_result","tool_use_id":"r","content":[{"type":"text","text":"42","cache_control":{"type":"ephemeral"}}],"is_error":true})"},
      {result("r", {text("a"), text("b")}),
       R"({"type":"tool_result","tool_use_id":"r","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})"},
      {result("r", {}), R"({"type":"tool_result","tool_use_id":"r","content":[]})"},
      {result("r", {reasoning(gateway::ReasoningText{"t", std::nullopt}, "openai_compat")}),
       R"({"type":"tool_result","tool_use_id":"r","content":[]})"},
      {result("r", {reasoning(gateway::ReasoningText{"t", std::nullopt}, "openai_compat"), text("x")}),
       R"({"type":"tool_result","tool_use_id":"r","content":[{"type":"text","text":"x"}]})"},
      {result("r", {call("c", "[]")}),
       "invalid input: tool call 'c' to 'f' has arguments that are valid JSON but not an object, which Anthropic requires: []"},
      {result("r", {result("s", {image(gateway::ProviderFileSource{"deep"})})}),
       "invalid input: file reference 'deep' was issued by another provider's files API, which Anthropic cannot resolve"},
      {reasoning(gateway::ReasoningText{"t", std::nullopt}), R"({"type":"thinking","thinking":"t"})"},
      {reasoning(gateway::ReasoningText{"t", "s"}), R"({"type":"thinking","thinking":"t","signature":"s"})"},
      {reasoning(gateway::ReasoningEncrypted{"enc"}), R"({"type":"redacted_thinking","data":"enc"})"},
      {reasoning(gateway::ReasoningSummary{"sum"}), "none"},
      {reasoning(gateway::ReasoningText{"t", "s"}, "Anthropic"), "none"},
      {reasoning(gateway::ReasoningText{"t", "s"}, "openai_compat"), "none"},
      {reasoning(gateway::ReasoningText{"t", "s"}, std::nullopt), "none"},
      {opaque(R"({"type":"refusal","refusal":"no"})"),
       "invalid input: a 'refusal' content block has no Anthropic form: it came from another protocol and Anthropic would reject it"},
      {opaque(R"({"type":""})"),
       "invalid input: a '' content block has no Anthropic form: it came from another protocol and Anthropic would reject it"},
      {opaque(R"({"kind": "x", "n": 1})"),
       R"(invalid input: a '{"kind":"x","n":1}' content block has no Anthropic form: it came from another protocol and Anthropic would reject it)"},
      {opaque(R"({"type":5})"),
       R"(invalid input: a '{"type":5}' content block has no Anthropic form: it came from another protocol and Anthropic would reject it)"},
      {opaque(R"("x")"),
       R"(invalid input: a '"x"' content block has no Anthropic form: it came from another protocol and Anthropic would reject it)"},
  };
  // The rows have no names, so a failure prints the neutral form of the block to show which one it
  // was.
  for (const auto& c : cases) EXPECT_EQ(one(c.block), c.want) << json::to_text(gateway::gateway_content_block_to_value(c.block));
}

TEST(AnthropicRender, TurnsSystemPromptAndTheirExtras) {
  // Tool messages in a row are gathered into one user turn, but a user message before them stays a
  // turn of its own. A content override ends the gathering: of three tool messages with the middle
  // one overridden, three turns come out. In a gathered turn only the first message's extras are
  // used, so "j" from the second is lost.
  const struct {
    const char* name;
    // An override that can't be read is removed from the extras as well as ignored, so it doesn't
    // reappear as a leftover key. One bad entry is enough to reject a content list: the bare
    // string beside a good text block sends the renderer back to the message's own blocks.
    GatewayRequest request;
    // The leftover order comes from filling a removed key's place with the last one. Starting with
    // role, x, content, y, taking role moves y to the front, and taking content then leaves y, x.
    // That is why "y" is written before "x".
    const char* body;
  } cases[] = {
      {"empty", request({}), R"({"model":"claude-x","messages":[],"max_tokens":64})"},
      {"system blocks: one with a cache hint stays a list",
       request({message(GatewayRole::System, {text("S", gateway::CacheHint{})})}),
       R"({"model":"claude-x","messages":[],"max_tokens":64,"system":[{"type":"text","text":"S","cache_control":{"type":"ephemeral"}}]})"},
      {"system blocks that all render to nothing give an empty list",
       request({message(GatewayRole::System, {reasoning(gateway::ReasoningSummary{"s"})})}),
       R"({"model":"claude-x","messages":[],"max_tokens":64,"system":[]})"},
      {"a system message without blocks gives no system prompt",
       request({message(GatewayRole::System, {}), user("a")}),
       R"({"model":"claude-x","messages":[{"role":"user","content":"a"}],"max_tokens":64})"},
      {"a turn whose blocks render to nothing stays, empty",
       request({message(GatewayRole::User, {reasoning(gateway::ReasoningSummary{"s"})})}),
       R"({"model":"claude-x","messages":[{"role":"user","content":[]}],"max_tokens":64})"},
      {"a cache hint keeps a single text as a list",
       request({message(GatewayRole::User, {text("a", gateway::CacheHint{"5m"})})}),
       R"({"model":"claude-x","messages":[{"role":"user","content":[{"type":"text","text":"a","cache_control":{"type":"ephemeral","ttl":"5m"}}]}],"max_tokens":64})"},
      {"user, tool: two user turns",
       request({user("a"), message(GatewayRole::Tool, {result("c", {text("r")})})}),
       R"({"model":"claude-x","messages":[{"role":"user","content":"a"},{"role":"user","content":[{"type":"tool_result","tool_use_id":"c","content":"r"}]}],"max_tokens":64})"},
      {"a tool message overriding its content stands alone",
       request({message(GatewayRole::Tool, {result("1", {text("a")})}),
                message(GatewayRole::Tool, {result("2", {text("b")})}, R"({"content":"two"})"),
                message(GatewayRole::Tool, {result("3", {text("c")})})}),
       R"({"model":"claude-x","messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"1","content":"a"}]},)"
       R"({"role":"user","content":"two"},{"role":"user","content":[{"type":"tool_result","tool_use_id":"3","content":"c"}]}],"max_tokens":64})"},
      {"a grouped run takes the first message's extras only",
       request({message(GatewayRole::Tool, {result("1", {text("a")})}, R"({"k":1,"role":"function"})"),
                message(GatewayRole::Tool, {result("2", {text("b")})}, R"({"j":2})")}),
       R"({"model":"claude-x","messages":[{"role":"function","content":[{"type":"tool_result","tool_use_id":"1","content":"a"},)"
       R"({"type":"tool_result","tool_use_id":"2","content":"b"}],"k":1}],"max_tokens":64})"},
      {"role and content overrides; leftovers in removal order",
       request({user("ignored", R"({"role":"user","x":1,"content":"str","y":2})")}),
       R"({"model":"claude-x","messages":[{"role":"user","content":"str","y":2,"x":1}],"max_tokens":64})"},
      {"unreadable overrides are dropped and the blocks rendered",
       request({user("a", R"({"role":5,"content":null})"), user("b", R"({"content":7})"),
                user("c", R"({"content":[{"type":"text","text":"x"},"bare"]})")}),
       R"({"model":"claude-x","messages":[{"role":"user","content":"a"},{"role":"user","content":"b"},{"role":"user","content":"c"}],"max_tokens":64})"},
      {"a role override is written as given; a content list keeps unknown block kinds",
       request({user("a", R"({"role":"system","content":[{"type":"text","text":"x"},{"type":"mcp_tool_use","id":1}]})")}),
       R"({"model":"claude-x","messages":[{"role":"system","content":[{"type":"text","text":"x"},{"type":"mcp_tool_use","id":1}]}],"max_tokens":64})"},
      {"an overridden message's own blocks are not rendered",
       request({message(GatewayRole::User, {opaque(R"({"type":"audio_url"})")}, R"({"content":"fine"})")}),
       R"({"model":"claude-x","messages":[{"role":"user","content":"fine"}],"max_tokens":64})"},
  };
  // These run as provider "anthropic" with no roster ceiling, so the limit of 64 in each body
  // comes from `request`.
  for (const auto& c : cases) EXPECT_EQ(render(c.request), c.body) << c.name;
}

// ---- request-level extras and overrides ----------------------------------------------------

GatewayRequest with_top_k(GatewayRequest g) {
  // Takes and returns the request by value so that it can wrap a `request` call inside a table
  // row. The value is written among the extras, not beside max_tokens, which is why its position
  // depends on them.
  g.top_k = 40;
  return g;
}

TEST(AnthropicRender, RequestExtrasAndOverrides) {
  // A base request in which the neutral members that have an override are filled in. The rows can
  // then show, member by member, whether the override or the neutral value was used.
  GatewayRequest tools_and_rules = request({user("a")});
  tools_and_rules.tools.push_back(tool("t"));
  // With no tool choice set, this alone produces an "auto" choice with disable_parallel_tool_use,
  // as the fallback row shows. It needs the tool added above; without tools no choice would be
  // written.
  tools_and_rules.parallel_tool_calls = false;
  // The budget of 2048 supplies the thinking mode that the exclusion needs, and the exclusion
  // becomes a display of "omitted". The effort "low" never shows up, because a readable
  // output_config override replaces that member as a whole.
  tools_and_rules.reasoning = gateway::GatewayReasoning{"low", 2048, std::nullopt, true};
  // This format makes the base request fail by itself, which the row called "the neutral members"
  // checks. Both rows with overrides therefore need an output_config that can be read, since it
  // spares the neutral format from being rendered.
  tools_and_rules.response_format =
      gateway::GatewayResponseFormat{gateway::GatewayResponseFormat::Kind::JsonObject, "", {}, {}};
  // An empty override list still wins over this value, while a list holding a number can't be read
  // and brings "STOP" back.
  tools_and_rules.stop = {"STOP"};

  // Works on a copy, so no row sees another row's extras and the base request stays as it was for
  // the row that uses it directly.
  auto overriding = [&](std::string_view extras) {
    GatewayRequest g = tools_and_rules;
    g.extras.set("anthropic", *json::parse_value(extras));
    return g;
  };

  // The system row with top_k shows the order of the steps. top_k joins the extras first, giving
  // a, system, b, top_k; taking system out then moves the last key into its place, giving a,
  // top_k, b. Adding top_k after the system key was taken would have put it last.
  const struct {
    const char* name;
    GatewayRequest request;
    const char* body;
  } cases[] = {
      {"top_k follows the extras", with_top_k(request({}, R"({"a":1,"b":2})")),
       R"({"model":"claude-x","messages":[],"max_tokens":64,"a":1,"b":2,"top_k":40})"},
      {"top_k moves into the place of the taken system key", with_top_k(request({}, R"({"a":1,"system":"S","b":2})")),
       R"({"model":"claude-x","messages":[],"max_tokens":64,"system":"S","a":1,"top_k":40,"b":2})"},
      {"a top_k in the extras wins", with_top_k(request({}, R"({"top_k":3,"b":2})")),
       R"({"model":"claude-x","messages":[],"max_tokens":64,"top_k":3,"b":2})"},
      {"keys naming rendered members are still sent, after them",
       request({}, R"({"model":"other","max_tokens":1,"temperature":"hot"})"),
       R"({"model":"claude-x","messages":[],"max_tokens":64,"model":"other","max_tokens":1,"temperature":"hot"})"},
      {"a system override replaces the system messages",
       request({message(GatewayRole::System, {text("mine")})}, R"({"system":[{"type":"text","text":"theirs"}]})"),
       R"({"model":"claude-x","messages":[],"max_tokens":64,"system":[{"type":"text","text":"theirs"}]})"},
      {"an unreadable system override is dropped", request({message(GatewayRole::System, {text("mine")})}, R"({"system":5})"),
       R"({"model":"claude-x","messages":[],"max_tokens":64,"system":"mine"})"},
      {"the neutral members", tools_and_rules,
       "not implemented: a schema-less json_object response format on the anthropic renderer"},
      {"every override that reads",
       overriding(R"({"tools":[],"tool_choice":{"type":"auto"},"thinking":{"type":"adaptive"},"output_config":{"effort":"max"},"stop_sequences":[],"x":0})"),
       R"({"model":"claude-x","messages":[{"role":"user","content":"a"}],"max_tokens":64,"stop_sequences":[],"tools":[],)"
       R"("tool_choice":{"type":"auto"},"thinking":{"type":"adaptive"},"output_config":{"effort":"max"},"x":0})"},
      {"overrides that do not read fall back to the neutral members",
       overriding(R"({"tools":{},"tool_choice":"auto","thinking":{"type":"enabled"},"stop_sequences":[1],"output_config":{"effort":"max"}})"),
       R"({"model":"claude-x","messages":[{"role":"user","content":"a"}],"max_tokens":64,"stop_sequences":["STOP"],)"
       R"("tools":[{"name":"t","input_schema":{"type":"object"}}],"tool_choice":{"type":"auto","disable_parallel_tool_use":true},)"
       R"("thinking":{"type":"enabled","budget_tokens":2048,"display":"omitted"},"output_config":{"effort":"max"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.request), c.body) << c.name;

  // A usable tools override spares the neutral tools, and their refusal with them.
  GatewayRequest g = request({});
  // A null schema is refused on its own, so a successful render proves that this tool was never
  // looked at.
  g.tools.push_back(tool("bad", "null"));
  g.extras.set("anthropic", *json::parse_value(R"({"tools":[{"name":"x","input_schema":{}}]})"));
  EXPECT_EQ(render(g), R"({"model":"claude-x","messages":[],"max_tokens":64,"tools":[{"name":"x","input_schema":{}}]})");

  // The system prompt is built before the system override is looked at.
  g = request({message(GatewayRole::System, {opaque(R"({"type":"x"})")})}, R"({"system":"S"})");
  // The override "S" could be read, yet the refusal from the message's own block still comes out.
  // This is unlike a content override on a message, which keeps that message's blocks from being
  // rendered. The first 20 characters identify the refusal.
  EXPECT_EQ(render(g).substr(0, 20), "invalid input: a 'x'");
}

// The protocol's namespace is the base and the provider's own is laid over it. Other namespaces
// are left out, so "seed" must not reach a body.
TEST(AnthropicRender, ExtrasNamespaces) {
  GatewayRequest g = request({});
  g.extras.set("anthropic", *json::parse_value(R"({"a":1,"shared":"base","b":2})"));
  g.extras.set("bedrock", *json::parse_value(R"({"shared":"own","c":3})"));
  g.extras.set("openai_compat", *json::parse_value(R"({"seed":7})"));
  // A key in both namespaces keeps its place from the base but takes the provider's value, so
  // "shared" stays between "a" and "b" and becomes "own". The key found only in the provider's
  // namespace follows at the end.
  EXPECT_EQ(render(g, "bedrock"), R"({"model":"claude-x","messages":[],"max_tokens":64,"a":1,"shared":"own","b":2,"c":3})");
  // Here the provider's name is also the protocol's, and each key is still written only once.
  EXPECT_EQ(render(g, "anthropic"), R"({"model":"claude-x","messages":[],"max_tokens":64,"a":1,"shared":"base","b":2})");
  // Even a provider with this very name doesn't get "seed", so the namespace is shut out by name
  // and not merely because no provider asks for it.
  EXPECT_EQ(render(g, "openai_compat"), R"({"model":"claude-x","messages":[],"max_tokens":64,"a":1,"shared":"base","b":2})");
  // A base that isn't an object counts as empty and doesn't cause an error, so the provider's keys
  // are still sent.
  g.extras.set("anthropic", json::Value("not an object"));
  EXPECT_EQ(render(g, "bedrock"), R"({"model":"claude-x","messages":[],"max_tokens":64,"shared":"own","c":3})");
  // With an unusable base and a provider that has no namespace, the result is an empty object.
  EXPECT_EQ(json::to_text(json::Value(gateway::collect_extras(g.extras, kProtocol, "nobody"))), "{}");
}

// Looks at members of the rendered request before it is written out, which lets "absent" be told
// apart from any JSON value.
TEST(AnthropicRender, NeutralToolChoiceThinkingAndOutput) {
  using Kind = gateway::GatewayToolChoice::Kind;
  // Only a parallel setting of false leaves a trace; true adds nothing. It has no effect on a
  // choice of "none", where no call can be made. Without a choice, false creates an "auto" one,
  // but only if the request has tools.
  const struct {
    std::optional<gateway::GatewayToolChoice> choice;
    std::optional<bool> parallel;
    bool tools;
    const char* want;
  } choices[] = {
      {gateway::GatewayToolChoice{Kind::Auto, ""}, std::nullopt, true, R"({"type":"auto"})"},
      {gateway::GatewayToolChoice{Kind::Auto, ""}, false, true, R"({"type":"auto","disable_parallel_tool_use":true})"},
      {gateway::GatewayToolChoice{Kind::None, ""}, false, true, R"({"type":"none"})"},
      {gateway::GatewayToolChoice{Kind::Required, ""}, true, true, R"({"type":"any"})"},
      {gateway::GatewayToolChoice{Kind::Required, ""}, false, true, R"({"type":"any","disable_parallel_tool_use":true})"},
      {gateway::GatewayToolChoice::named("t"), false, true, R"({"type":"tool","name":"t","disable_parallel_tool_use":true})"},
      {std::nullopt, false, true, R"({"type":"auto","disable_parallel_tool_use":true})"},
      {std::nullopt, false, false, "absent"},
      {std::nullopt, std::nullopt, true, "absent"},
  };
  for (const auto& c : choices) {
    GatewayRequest g = request({});
    g.tool_choice = c.choice;
    g.parallel_tool_calls = c.parallel;
    if (c.tools) g.tools.push_back(tool("t"));
    auto r = render_anthropic_request(g, "anthropic", std::nullopt);
    // ASSERT is needed because the result is dereferenced right after it. It ends the whole test
    // on a refusal, so the remaining rows are not run.
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->tool_choice ? json::to_text(*r->tool_choice) : "absent", c.want);
  }

  // An enabled of false comes first and gives "disabled" even beside a budget of 9. Otherwise a
  // budget gives "enabled", and 0 counts as a budget because only its presence matters. Enabled
  // without a budget gives "adaptive". Exclude true becomes "omitted", false becomes "summarized",
  // and when unset no display is written.
  const struct {
    gateway::GatewayReasoning reasoning;
    const char* thinking;
  } thinking[] = {
      {{"high", std::nullopt, std::nullopt, std::nullopt}, "absent"},
      {{std::nullopt, 1024, std::nullopt, true}, R"({"type":"enabled","budget_tokens":1024,"display":"omitted"})"},
      {{std::nullopt, 0, true, false}, R"({"type":"enabled","budget_tokens":0,"display":"summarized"})"},
      {{std::nullopt, 1024, std::nullopt, std::nullopt}, R"({"type":"enabled","budget_tokens":1024})"},
      {{std::nullopt, std::nullopt, true, std::nullopt}, R"({"type":"adaptive"})"},
      {{std::nullopt, std::nullopt, true, true}, R"({"type":"adaptive","display":"omitted"})"},
      {{"low", 9, false, std::nullopt}, R"({"type":"disabled"})"},
  };
  for (const auto& c : thinking) {
    // Without messages or tools there is no tool call for the thinking check to refuse, so an
    // effort or a budget can be tried alone.
    GatewayRequest g = request({});
    g.reasoning = c.reasoning;
    auto r = render_anthropic_request(g, "anthropic", std::nullopt);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->thinking ? json::to_text(*r->thinking) : "absent", c.thinking);
  }

  using Format = gateway::GatewayResponseFormat;
  // A text format needs no member, so with an effort only the effort is written. A JSON schema is
  // sent without its name "n" or its strict flag. A null schema is written as null here, whereas a
  // tool with a null schema is refused.
  const struct {
    std::optional<Format> format;
    std::optional<std::string> effort;
    const char* output;
  } outputs[] = {
      {std::nullopt, std::nullopt, "absent"},
      {Format{Format::Kind::Text, "", {}, {}}, std::nullopt, "absent"},
      {Format{Format::Kind::Text, "", {}, {}}, "medium", R"({"effort":"medium"})"},
      {Format{Format::Kind::JsonSchema, "n", json::Value(), true}, std::nullopt, R"({"format":{"type":"json_schema","schema":null}})"},
      {Format{Format::Kind::JsonSchema, "n", *json::parse_value(R"({"b":1,"a":2})"), false}, "high",
       R"({"format":{"type":"json_schema","schema":{"b":1,"a":2}},"effort":"high"})"},
  };
  for (const auto& c : outputs) {
    GatewayRequest g = request({});
    g.response_format = c.format;
    // Only the effort is set, so it lands in output_config beside the format and asks for no
    // thinking member. Rows without an effort leave the reasoning unset altogether.
    if (c.effort) g.reasoning = gateway::GatewayReasoning{c.effort, std::nullopt, std::nullopt, std::nullopt};
    auto r = render_anthropic_request(g, "anthropic", std::nullopt);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->output_config ? json::to_text(*r->output_config) : "absent", c.output);
  }

  // Tools: keys in order, only those present.
  gateway::GatewayTool full = tool("f");
  full.description = "d";
  // A strict of false is still written, because the member is left out only when it was never set.
  full.strict = false;
  full.cache = gateway::CacheHint{"1h"};
  EXPECT_EQ(json::to_text(*render_anthropic_tool(full)),
            R"({"name":"f","description":"d","input_schema":{"type":"object"},"strict":false,"cache_control":{"type":"ephemeral","ttl":"1h"}})");
  // The description, strict flag and cache hint were not set on this tool, so none of them gets a
  // key. The array is copied as the schema without a check that it is an object.
  EXPECT_EQ(json::to_text(*render_anthropic_tool(tool("g", "[]"))), R"({"name":"g","input_schema":[]})");
}

}  // namespace
}  // namespace sorvane::anthropic
