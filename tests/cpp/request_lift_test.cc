// The lift of a chat request into the neutral request: blocks, message extras, neutral fields,
// the request-level pass-through object and the source value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/openai_compat/api/chat_completions/request.h"
#include "gateway/openai_compat/api/chat_completions/request_lift.h"
#include "gateway/openai_compat/protocol.h"
#include "gateway/types/content.h"
#include "gateway/types/request.h"
#include "request_support.h"

namespace sorvane::openai_compat {
namespace {

using gateway::GatewayRequest;

using sorvane::testing::lift;

// Turns the blocks into one JSON array text, so a test can compare kinds, values and member order
// in a single string check. An empty vector gives "[]".
std::string blocks_json(const std::vector<gateway::ContentBlock>& blocks) {
  json::Array a;
  for (const auto& b : blocks) a.push_back(gateway::gateway_content_block_to_value(b));
  return json::to_text(json::Value(std::move(a)));
}

// Returns the text of the pass-through object stored under "openai_compat", or "none" when there
// is no such entry. "none" is not valid JSON, so it cannot be confused with an entry that holds an
// empty object or a null.
std::string extras_json(const gateway::Extras& e) {
  const json::Value* v = e.find("openai_compat");
  // The size check makes an entry under another key fail the test instead of going unnoticed. It
  // is an EXPECT, so the function still returns its text for the caller's own comparison.
  EXPECT_EQ(e.size(), v ? 1u : 0u);
  return v ? json::to_text(*v) : "none";
}

// The part is pasted into a content array as it stands, and the block is the exact text expected
// back, without the array brackets that the loop adds.
struct PartCase {
  const char* name;
  const char* part;
  const char* block;
};

// The form of a part follows from its members more than from its type: a string text makes a text
// block even when the type says image_url. Parts that fit no form, such as the number 5, a video
// or audio without a format, come through as given. Text blocks drop unknown members while
// refusals keep them, so the expected strings differ on that point on purpose.
TEST(RequestLift, ContentParts) {
  // A data URL is split at the first ";base64," marker. For "data:;base64,CC;base64,DD" the media
  // type is empty and the data is "CC;base64,DD", with the second marker left inside. Without the
  // lowercase "data:" prefix or without the marker, the whole string stays a plain url source.
  // File data is not split at all, so its media type stays empty even when it looks like a data
  // URL.
  const PartCase cases[] = {
      {"text", R"({"type":"text","text":"hi","x":1})", R"({"type":"text","text":"hi"})"},
      {"text part whatever its type says", R"({"type":"image_url","text":"t","image_url":{"url":"u"}})",
       R"({"type":"text","text":"t"})"},
      {"image data url", R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA","detail":"low"}})",
       R"({"type":"image","source":{"kind":"base64","media_type":"image/png","data":"AAAA"},"detail":"low"})"},
      {"image url", R"({"type":"image_url","image_url":{"url":"https://x/y.png"}})",
       R"({"type":"image","source":{"kind":"url","url":"https://x/y.png"}})"},
      {"prefix in capitals is not a data url", R"({"type":"image_url","image_url":{"url":"DATA:image/png;base64,AA"}})",
       R"({"type":"image","source":{"kind":"url","url":"DATA:image/png;base64,AA"}})"},
      {"plain-text data url", R"({"type":"image_url","image_url":{"url":"data:text/plain,hello"}})",
       R"({"type":"image","source":{"kind":"url","url":"data:text/plain,hello"}})"},
      {"empty media type, split at the first marker",
       R"({"type":"image_url","image_url":{"url":"data:;base64,CC;base64,DD"}})",
       R"({"type":"image","source":{"kind":"base64","media_type":"","data":"CC;base64,DD"}})"},
      {"media type keeps its parameters", R"({"type":"image_url","image_url":{"url":"data:image/png;q=1;base64,A"}})",
       R"({"type":"image","source":{"kind":"base64","media_type":"image/png;q=1","data":"A"}})"},
      {"audio", R"({"type":"input_audio","input_audio":{"data":"UklG","format":"wav"}})",
       R"({"type":"audio","source":{"kind":"base64","media_type":"audio/wav","data":"UklG"},"format":"wav"})"},
      {"audio format as given", R"({"type":"input_audio","input_audio":{"data":"x","format":"MP3"}})",
       R"({"type":"audio","source":{"kind":"base64","media_type":"audio/MP3","data":"x"},"format":"MP3"})"},
      {"file by id", R"({"type":"file","file":{"file_id":"f1","filename":"a.pdf"}})",
       R"({"type":"document","source":{"kind":"provider_file","id":"f1"},"title":"a.pdf"})"},
      {"file by id wins over data", R"({"type":"file","file":{"file_data":"JVBE","file_id":"f1"}})",
       R"({"type":"document","source":{"kind":"provider_file","id":"f1"}})"},
      {"file by data, not examined", R"({"type":"file","file":{"file_data":"data:application/pdf;base64,JVBE","filename":"b"}})",
       R"({"type":"document","source":{"kind":"base64","media_type":"","data":"data:application/pdf;base64,JVBE"},"title":"b"})"},
      {"file with neither", R"({"type":"file","file":{"filename":"a","k":1},"z":2})",
       R"({"type":"file","file":{"filename":"a","k":1},"z":2})"},
      {"refusal", R"({"refusal":"no","type":"refusal","z":1})", R"({"type":"refusal","refusal":"no","z":1})"},
      {"unknown kind", R"({"type":"video","video":{"url":"v"}})", R"({"type":"video","video":{"url":"v"}})"},
      {"number", "5", "5"},
      {"audio without format kept raw", R"({"type":"input_audio","input_audio":{"data":"d"}})",
       R"({"type":"input_audio","input_audio":{"data":"d"}})"},
  };
  for (const PartCase& c : cases) {
    // Each part travels through the reader and the lift inside a complete request, as the single
    // part of a single user message.
    GatewayRequest g = lift(std::string(R"({"messages":[{"role":"user","content":[)") + c.part + "]}]}");
    // This must be an ASSERT, because the next line indexes the first message.
    ASSERT_EQ(g.messages.size(), 1u) << c.name;
    EXPECT_EQ(blocks_json(g.messages[0].content), std::string("[") + c.block + "]") << c.name;
  }
}

// The blocks field is the whole array text, brackets included, and extras is either the
// pass-through object's text or "none" for a message that has no such object.
struct MessageCase {
  const char* name;
  const char* message;
  gateway::GatewayRole role;
  const char* blocks;
  const char* extras;
};

// Content is kept in the extras next to the blocks because the blocks lose its form: an empty
// string, an empty list and null stay distinct there, and absent content leaves no entry. A
// tool_call_id wraps the content in a tool_result block whatever the role is, and tool call blocks
// follow it. The extras start with unknown keys, then role, content, tool_calls and tool_call_id.
TEST(RequestLift, Messages) {
  using R = gateway::GatewayRole;
  // Roles match by exact case. "developer" maps to System, so the extras keep the original word,
  // while "system" needs no such note. "Developer" is not recognised, becomes User and is also
  // kept. A function call's arguments stay the caller's string and are not parsed, and its index
  // survives in the extras alone.
  const MessageCase cases[] = {
      {"empty text", R"({"role":"user","content":""})", R::User, R"([{"type":"text","text":""}])", R"({"content":""})"},
      {"empty list", R"({"role":"user","content":[]})", R::User, "[]", R"({"content":[]})"},
      {"null content", R"({"role":"user","content":null})", R::User, "[]", R"({"content":null})"},
      {"absent content", R"({"role":"assistant"})", R::Assistant, "[]", "none"},
      {"tool result", R"({"role":"tool","tool_call_id":"c","content":"r"})", R::Tool,
       R"([{"type":"tool_result","call_id":"c","content":[{"type":"text","text":"r"}]}])",
       R"({"content":"r","tool_call_id":"c"})"},
      {"tool result without content", R"({"role":"user","tool_call_id":"c"})", R::User,
       R"([{"type":"tool_result","call_id":"c","content":[]}])", R"({"tool_call_id":"c"})"},
      {"tool result first, then the calls",
       R"({"role":"assistant","tool_call_id":"t","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{\"x\":1}"},"index":0},{"id":"b","type":"custom","custom":{"name":"g","input":"in"}}],"content":"c"})",
       R::Assistant,
       R"([{"type":"tool_result","call_id":"t","content":[{"type":"text","text":"c"}]},{"type":"tool_call","id":"a","name":"f","arguments":"{\"x\":1}"},{"id":"b","type":"custom","custom":{"input":"in","name":"g"}}])",
       R"({"content":"c","tool_calls":[{"id":"a","type":"function","function":{"arguments":"{\"x\":1}","name":"f"},"index":0},{"id":"b","type":"custom","custom":{"input":"in","name":"g"}}],"tool_call_id":"t"})"},
      {"developer", R"({"role":"developer","content":"x"})", R::System, R"([{"type":"text","text":"x"}])",
       R"({"role":"developer","content":"x"})"},
      {"system keeps no role", R"({"role":"system","content":"x"})", R::System, R"([{"type":"text","text":"x"}])",
       R"({"content":"x"})"},
      {"unknown keys first", R"({"content":"x","name":"n","role":"Developer","z":1})", R::User,
       R"([{"type":"text","text":"x"}])", R"({"name":"n","z":1,"role":"Developer","content":"x"})"},
  };
  for (const MessageCase& c : cases) {
    GatewayRequest g = lift(std::string(R"({"messages":[)") + c.message + "]}");
    ASSERT_EQ(g.messages.size(), 1u) << c.name;
    EXPECT_EQ(g.messages[0].role, c.role) << c.name;
    EXPECT_EQ(blocks_json(g.messages[0].content), c.blocks) << c.name;
    EXPECT_EQ(extras_json(g.messages[0].extras), c.extras) << c.name;
  }
}

// max_completion_tokens wins over max_tokens when it is a whole number from 0 to 4294967295.
// Otherwise it is passed over without an error and max_tokens is used: 4294967296 is one too
// large, so the result is 50. Zero counts as a value, not as absence. A float such as 40.0 or 1e1
// is not accepted for top_k, though its value is whole.
TEST(RequestLift, MaxTokensTopKAndParallelToolCalls) {
  struct Case {
    const char* members;
    std::optional<std::uint32_t> max_tokens;
    std::optional<std::uint32_t> top_k;
    std::optional<bool> parallel;
  };
  // An empty pair of braces stands for an unset optional, which differs from 0 and from false in
  // the comparisons below.
  const Case cases[] = {
      {R"("max_completion_tokens":100,"max_tokens":50)", 100, {}, {}},
      {R"("max_completion_tokens":4294967296,"max_tokens":50)", 50, {}, {}},
      {R"("max_completion_tokens":100.0,"max_tokens":50)", 50, {}, {}},
      {R"("max_completion_tokens":-1,"max_tokens":50)", 50, {}, {}},
      {R"("max_completion_tokens":"100","max_tokens":50)", 50, {}, {}},
      {R"("max_completion_tokens":"100","max_tokens":null)", {}, {}, {}},
      {R"("max_completion_tokens":0)", 0, {}, {}},
      {R"("max_completion_tokens":4294967295)", 4294967295u, {}, {}},
      {R"("top_k":40,"parallel_tool_calls":true)", {}, 40, true},
      {R"("top_k":40.0,"parallel_tool_calls":false)", {}, {}, false},
      {R"("top_k":-1,"parallel_tool_calls":null)", {}, {}, {}},
      {R"("top_k":1e1,"parallel_tool_calls":"false")", {}, {}, {}},
  };
  for (const Case& c : cases) {
    // The comma after messages is part of the fixed text, so the members of a case must not be
    // empty or the body would not parse.
    GatewayRequest g = lift(std::string(R"({"messages":[],)") + c.members + "}");
    EXPECT_EQ(g.max_tokens, c.max_tokens) << c.members;
    EXPECT_EQ(g.top_k, c.top_k) << c.members;
    EXPECT_EQ(g.parallel_tool_calls, c.parallel) << c.members;
  }
}

// A value with no neutral equivalent leaves the field unset and does not fail the lift. An object
// is judged by shape: it needs a type and a named function, but the type may hold any word.
TEST(RequestLift, ToolChoiceAndResponseFormat) {
  using C = gateway::GatewayToolChoice;
  using F = gateway::GatewayResponseFormat;
  struct ChoiceCase {
    const char* value;
    std::optional<C> choice;
  };
  const ChoiceCase choices[] = {
      {R"("auto")", C{C::Kind::Auto, {}}},
      {R"("none")", C{C::Kind::None, {}}},
      {R"("required")", C{C::Kind::Required, {}}},
      {R"("any")", std::nullopt},
      {R"("Auto")", std::nullopt},
      {R"({"type":"whatever","function":{"name":"f"}})", C::named("f")},
      {R"({"function":{"name":"f"}})", std::nullopt},
      {"5", std::nullopt},
      {"null", std::nullopt},
  };
  for (const ChoiceCase& c : choices)
    EXPECT_EQ(lift(std::string(R"({"messages":[],"tool_choice":)") + c.value + "}").tool_choice, c.choice) << c.value;

  struct FormatCase {
    const char* value;
    std::optional<F> format;
  };
  // A readable json_schema member decides the format even when the type says "text". A type of
  // "json_schema" with no such member gives no format, since there is no schema to carry. A null
  // strict leaves that field unset.
  const FormatCase formats[] = {
      {R"({"type":"text"})", F{F::Kind::Text, {}, {}, {}}},
      {R"({"type":"json_object","x":1})", F{F::Kind::JsonObject, {}, {}, {}}},
      {R"({"type":"json_schema"})", std::nullopt},
      {R"({"type":"text","json_schema":{"name":"n","description":"d","schema":{"a":1},"strict":true}})",
       F{F::Kind::JsonSchema, "n", *json::parse_value(R"({"a":1})"), true}},
      {R"({"type":"json_schema","json_schema":{"name":"n","strict":null}})", F{F::Kind::JsonSchema, "n", {}, {}}},
  };
  for (const FormatCase& c : formats)
    EXPECT_EQ(lift(std::string(R"({"messages":[],"response_format":)") + c.value + "}").response_format, c.format)
        << c.value;
}

TEST(RequestLift, ScalarsStopStreamAndReasoning) {
  // The empty stop string is still one stop entry, unlike the null stop further down, which gives
  // an empty list.
  GatewayRequest g = lift(
      R"({"messages":[],"temperature":1,"top_p":null,"stop":"","stream":true,"stream_options":{"include_usage":false},"reasoning_effort":"low"})");
  EXPECT_EQ(g.temperature, 1.0);
  EXPECT_EQ(g.top_p, std::nullopt);
  EXPECT_EQ(g.stop, std::vector<std::string>{""});
  EXPECT_TRUE(g.stream);
  // An unset optional does not equal false, so this also proves that the explicit false was
  // carried over.
  EXPECT_EQ(g.include_usage, false);
  ASSERT_TRUE(g.reasoning);
  EXPECT_EQ(*g.reasoning, (gateway::GatewayReasoning{"low", {}, {}, {}}));
  // The body names no model, so this value comes from outside it.
  EXPECT_EQ(g.model, "up");
  EXPECT_FALSE(g.cache);

  GatewayRequest n = lift(R"({"messages":[],"stop":null,"stream_options":null,"reasoning_effort":null})");
  EXPECT_TRUE(n.stop.empty());
  EXPECT_FALSE(n.include_usage || n.reasoning || n.stream);
  // The neutral fields cannot tell null from absent, so the nulls are kept in the pass-through
  // object.
  EXPECT_EQ(extras_json(n.extras), R"({"stop":null,"stream_options":null,"reasoning_effort":null})");

  EXPECT_EQ(lift(R"({"messages":[],"stop":["a","b"]})").stop, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(lift(R"({"messages":[],"stream_options":{}})").include_usage);
}

// A tool whose type is not "function" uses that type as its name, has null parameters and keeps
// its other members in the extras. For a function tool the extras hold just the type.
TEST(RequestLift, Tools) {
  GatewayRequest g = lift(
      R"({"messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object"},"strict":null,"x":1},"y":2},{"type":"function","function":{"name":"g","strict":true}},{"type":"retrieval","k":1}]})");
  ASSERT_EQ(g.tools.size(), 3u);
  EXPECT_EQ(g.tools[0].name, "f");
  EXPECT_EQ(g.tools[0].description, "d");
  EXPECT_EQ(json::to_text(g.tools[0].parameters), R"({"type":"object"})");
  EXPECT_EQ(g.tools[0].strict, std::nullopt);
  EXPECT_EQ(extras_json(g.tools[0].extras), R"({"type":"function"})");
  EXPECT_TRUE(g.tools[1].parameters.is_null());
  EXPECT_EQ(g.tools[1].strict, true);
  EXPECT_EQ(g.tools[2].name, "retrieval");
  EXPECT_TRUE(g.tools[2].parameters.is_null());
  EXPECT_EQ(extras_json(g.tools[2].extras), R"({"type":"retrieval","k":1})");
}

// The pass-through object lists unknown keys first and then the known fields in writing order,
// without model, models, messages and stream. The source is the complete request with known fields
// first. Both show temperature 1 as 1.0, since the field is read as a double.
TEST(RequestLift, PassThroughObjectAndSource) {
  GatewayRequest g = lift(
      R"({"x":1,"model":"m","models":["a"],"temperature":1,"messages":[{"role":"user","content":"hi","name":"n"}],"stream":false,"max_tokens":7,"tools":[{"type":"function","function":{"name":"f"}}],"tool_choice":"any","response_format":{"type":"text"},"top_p":0.5,"y":[2],"max_completion_tokens":9})");
  EXPECT_EQ(extras_json(g.extras),
            R"({"x":1,"y":[2],"max_completion_tokens":9,"temperature":1.0,"max_tokens":7,"top_p":0.5,"tools":[{"type":"function","function":{"name":"f"}}],"tool_choice":"any","response_format":{"type":"text"}})");
  ASSERT_TRUE(g.source);
  EXPECT_EQ(g.source->protocol, kProtocol);
  EXPECT_EQ(json::to_text(g.source->json),
            R"({"model":"m","models":["a"],"messages":[{"role":"user","content":"hi","name":"n"}],"temperature":1.0,"max_tokens":7,"top_p":0.5,"stream":false,"tools":[{"type":"function","function":{"name":"f"}}],"tool_choice":"any","response_format":{"type":"text"},"x":1,"y":[2],"max_completion_tokens":9})");
  // The neutral model differs from the caller's "m", which stays readable in the source.
  EXPECT_EQ(g.model, "up");

  // These three members are left out of the pass-through object, so nothing remains to store and
  // no empty entry is made. The source still writes model as an empty string.
  GatewayRequest plain = lift(R"({"models":["a","b"],"messages":[],"stream":true})");
  EXPECT_TRUE(plain.extras.empty());
  EXPECT_EQ(json::to_text(plain.source->json), R"({"model":"","models":["a","b"],"messages":[],"stream":true})");
}

}  // namespace
}  // namespace sorvane::openai_compat
