// The openai_compat renderer, end to end: request text in, upstream body out. Each case runs two
// roads: the caller's own values carried in the pass-through extras (an OpenAI-shaped caller),
// and the neutral fields alone (extras cleared, as for a request that came from elsewhere).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error.h"
#include "gateway/openai_compat/protocol.h"
#include "gateway/openai_compat/renderer.h"
#include "gateway/types/request.h"
#include "request_support.h"

namespace sorvane::openai_compat {
namespace {

using gateway::GatewayRequest;

using sorvane::testing::lift;

// Turns either outcome into one string: the serialized body on success, or "refused: " plus the
// error message. A table column can then hold a body or a refusal and be checked with one
// comparison, as in the Golden case whose neutral column starts with "refused: not implemented".
std::string render(const GatewayRequest& g, std::string_view provider = "openai") {
  auto r = render_openai_request(g, provider);
  // The error is read and returned here, so the dereference below is reached with a successful
  // result.
  if (!r.ok()) return "refused: " + r.error().message();
  return serialize_create_chat_completion_request(*r);
}

// Takes its argument by value, so a caller that passes an lvalue keeps its extras. What remains is
// the neutral fields, which makes the renderer build the body from them alone.
GatewayRequest without_extras(GatewayRequest g) {
  g.extras = {};
  // Messages and tools carry extras of their own, apart from those of the request. If a level were
  // left out here, caller keys such as a message `name` or a tool's `y` would still reach the
  // neutral column.
  for (auto& m : g.messages) m.extras = {};
  for (auto& t : g.tools) t.extras = {};
  return g;
}

// One request text with its two expected bodies. The members are plain pointers, which is enough
// because the table fills them with string literals that live as long as the program.
struct Case {
  const char* name;
  const char* request;
  const char* passthrough;  // upstream body with the caller's values
  const char* neutral;      // upstream body from the neutral fields alone
};

// Bodies are compared as whole strings, so key order, number format and absent keys are all part
// of the expectation. For instance `temperature` 1 is sent as 1.0, and a function call is written
// with `arguments` before `name` although the caller wrote them the other way round. A change in
// the serializer's field order breaks these rows even if the JSON means the same.
TEST(RequestRender, Golden) {
  // The two columns differ wherever the neutral form holds less than the caller wrote. With
  // `max_completion_tokens` 100 beside `max_tokens` 50, the caller's road sends both, while the
  // neutral road sends one `max_tokens` of 100. The role `developer` becomes `system` and the
  // unknown role `critic` becomes `user`. A `null` is kept on the caller's road and gives no key
  // on the neutral one, and `"stream":false` gives no key on either. Of two `seed` keys, 1 then 2,
  // the last value is sent.
  const Case cases[] = {
      {"developer and unknown roles",
       R"({"model":"m","messages":[{"role":"developer","content":"be brief"},{"role":"critic","name":"n","content":"x"}]})",
       R"({"model":"up","messages":[{"role":"developer","content":"be brief"},{"role":"critic","content":"x","name":"n"}]})",
       R"({"model":"up","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"x"}]})"},
      {"image data urls",
       R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA","detail":"low"},"k":1},{"type":"image_url","image_url":{"url":"https://x/y.png"}},{"type":"image_url","image_url":{"url":"data:;base64,CC;base64,DD"}}]}]})",
       R"({"model":"up","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA","detail":"low"},"k":1},{"type":"image_url","image_url":{"url":"https://x/y.png"}},{"type":"image_url","image_url":{"url":"data:;base64,CC;base64,DD"}}]}]})",
       R"({"model":"up","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA","detail":"low"}},{"type":"image_url","image_url":{"url":"https://x/y.png"}},{"type":"image_url","image_url":{"url":"data:;base64,CC;base64,DD"}}]}]})"},
      {"audio",
       R"({"messages":[{"role":"user","content":[{"type":"input_audio","input_audio":{"data":"UklG","format":"wav"}}]}]})",
       R"({"model":"up","messages":[{"role":"user","content":[{"type":"input_audio","input_audio":{"data":"UklG","format":"wav"}}]}]})",
       R"({"model":"up","messages":[{"role":"user","content":[{"type":"input_audio","input_audio":{"data":"UklG","format":"wav"}}]}]})"},
      {"files",
       R"({"messages":[{"role":"user","content":[{"type":"file","file":{"file_id":"f1","filename":"a.pdf"}},{"type":"file","file":{"file_data":"JVBE","filename":"b.pdf"}},{"type":"file","file":{"file_id":"f2","file_data":"X"}},{"type":"file","file":{}}]}]})",
       R"({"model":"up","messages":[{"role":"user","content":[{"type":"file","file":{"file_id":"f1","filename":"a.pdf"}},{"type":"file","file":{"file_data":"JVBE","filename":"b.pdf"}},{"type":"file","file":{"file_data":"X","file_id":"f2"}},{"type":"file","file":{}}]}]})",
       R"({"model":"up","messages":[{"role":"user","content":[{"type":"file","file":{"file_id":"f1","filename":"a.pdf"}},{"type":"file","file":{"file_data":"JVBE","filename":"b.pdf"}},{"type":"file","file":{"file_id":"f2"}},{"type":"file","file":{}}]}]})"},
      {"refusal and unknown parts",
       R"({"messages":[{"role":"assistant","content":[{"type":"refusal","refusal":"no"},{"type":"video","v":1},7]}]})",
       R"({"model":"up","messages":[{"role":"assistant","content":[{"type":"refusal","refusal":"no"},{"type":"video","v":1},7]}]})",
       R"({"model":"up","messages":[{"role":"assistant","content":[{"type":"refusal","refusal":"no"},{"type":"video","v":1},7]}]})"},
      {"one text part with unknown keys stays a list on the caller's road",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"a","cache_control":{}}]},{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}]})",
       R"({"model":"up","messages":[{"role":"user","content":[{"type":"text","text":"a","cache_control":{}}]},{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}]})",
       R"({"model":"up","messages":[{"role":"user","content":"a"},{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}]})"},
      {"assistant tool calls, function and custom",
       R"({"messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"},"index":0},{"id":"c2","type":"custom","custom":{"name":"g","input":"raw"}}]}]})",
       R"({"model":"up","messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"arguments":"{\"a\":1}","name":"f"},"index":0},{"id":"c2","type":"custom","custom":{"input":"raw","name":"g"}}]}]})",
       R"({"model":"up","messages":[{"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"arguments":"{\"a\":1}","name":"f"}},{"id":"c2","type":"custom","custom":{"input":"raw","name":"g"}}]}]})"},
      // A custom tool call is no content part, also when the caller wrote no content.
      {"assistant custom tool call without content",
       R"({"messages":[{"role":"assistant","tool_calls":[{"id":"c2","type":"custom","custom":{"name":"g","input":"raw"}}]},{"role":"assistant","content":"see","tool_calls":[{"id":"c3","type":"custom","custom":{"name":"g","input":""}}]}]})",
       R"({"model":"up","messages":[{"role":"assistant","tool_calls":[{"id":"c2","type":"custom","custom":{"input":"raw","name":"g"}}]},{"role":"assistant","content":"see","tool_calls":[{"id":"c3","type":"custom","custom":{"input":"","name":"g"}}]}]})",
       R"({"model":"up","messages":[{"role":"assistant","tool_calls":[{"id":"c2","type":"custom","custom":{"input":"raw","name":"g"}}]},{"role":"assistant","content":"see","tool_calls":[{"id":"c3","type":"custom","custom":{"input":"","name":"g"}}]}]})"},
      {"tool message",
       R"({"messages":[{"role":"tool","tool_call_id":"c1","content":"42","name":"f"}]})",
       R"({"model":"up","messages":[{"role":"tool","content":"42","tool_call_id":"c1","name":"f"}]})",
       R"({"model":"up","messages":[{"role":"tool","content":"42","tool_call_id":"c1"}]})"},
      {"tool message without content",
       R"({"messages":[{"role":"tool","tool_call_id":"c1"}]})",
       R"({"model":"up","messages":[{"role":"tool","tool_call_id":"c1"}]})",
       R"({"model":"up","messages":[{"role":"tool","tool_call_id":"c1"}]})"},
      {"max_completion_tokens beside max_tokens",
       R"({"messages":[],"max_completion_tokens":100,"max_tokens":50})",
       R"({"model":"up","messages":[],"max_tokens":50,"max_completion_tokens":100})",
       R"({"model":"up","messages":[],"max_tokens":100})"},
      {"max_completion_tokens alone",
       R"({"messages":[],"max_completion_tokens":100})",
       R"({"model":"up","messages":[],"max_completion_tokens":100})",
       R"({"model":"up","messages":[],"max_tokens":100})"},
      {"stop string to list", R"({"messages":[],"stop":"END"})", R"({"model":"up","messages":[],"stop":"END"})",
       R"({"model":"up","messages":[],"stop":["END"]})"},
      {"stop null and empty list", R"({"messages":[{"role":"user","content":"a"}],"stop":[]})",
       R"({"model":"up","messages":[{"role":"user","content":"a"}],"stop":[]})",
       R"({"model":"up","messages":[{"role":"user","content":"a"}]})"},
      {"tools with parameters",
       R"({"messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object"},"strict":null,"x":1},"y":2},{"type":"function","function":{"name":"g","parameters":"any","strict":false}}]})",
       R"({"model":"up","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object"},"strict":null,"x":1},"y":2},{"type":"function","function":{"name":"g","parameters":"any","strict":false}}]})",
       R"({"model":"up","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object"}}},{"type":"function","function":{"name":"g","parameters":"any","strict":false}}]})"},
      {"a tool without parameters is refused only on the neutral road",
       R"({"messages":[],"tools":[{"type":"function","function":{"name":"f","parameters":{}}},{"type":"function","function":{"name":"g"}}]})",
       R"({"model":"up","messages":[],"tools":[{"type":"function","function":{"name":"f","parameters":{}}},{"type":"function","function":{"name":"g"}}]})",
       "refused: not implemented: a tool with no arguments schema on the openai_compat renderer"},
      {"an empty tool list", R"({"messages":[],"tools":[]})", R"({"model":"up","messages":[],"tools":[]})",
       R"({"model":"up","messages":[]})"},
      {"a tool without function",
       R"({"messages":[],"tools":[{"type":"retrieval","k":1}]})",
       R"({"model":"up","messages":[],"tools":[{"type":"retrieval","k":1}]})",
       "refused: not implemented: a tool with no arguments schema on the openai_compat renderer"},
      {"tool choice mode", R"({"messages":[],"tool_choice":"auto"})",
       R"({"model":"up","messages":[],"tool_choice":"auto"})", R"({"model":"up","messages":[],"tool_choice":"auto"})"},
      {"tool choice other text", R"({"messages":[],"tool_choice":"any"})",
       R"({"model":"up","messages":[],"tool_choice":"any"})", R"({"model":"up","messages":[]})"},
      {"tool choice named", R"({"messages":[],"tool_choice":{"type":"function","function":{"name":"f","x":1},"y":2}})",
       R"({"model":"up","messages":[],"tool_choice":{"type":"function","function":{"name":"f","x":1},"y":2}})",
       R"({"model":"up","messages":[],"tool_choice":{"type":"function","function":{"name":"f"}}})"},
      {"tool choice raw", R"({"messages":[],"tool_choice":[1]})", R"({"model":"up","messages":[],"tool_choice":[1]})",
       R"({"model":"up","messages":[]})"},
      {"response format simple", R"({"messages":[],"response_format":{"type":"json_object","z":1}})",
       R"({"model":"up","messages":[],"response_format":{"type":"json_object","z":1}})",
       R"({"model":"up","messages":[],"response_format":{"type":"json_object"}})"},
      {"response format of another type", R"({"messages":[],"response_format":{"type":"other"}})",
       R"({"model":"up","messages":[],"response_format":{"type":"other"}})", R"({"model":"up","messages":[]})"},
      {"response format json schema with strict null",
       R"({"messages":[],"response_format":{"type":"json_schema","json_schema":{"name":"n","description":"d","schema":{"type":"object"},"strict":null}}})",
       R"({"model":"up","messages":[],"response_format":{"type":"json_schema","json_schema":{"name":"n","description":"d","schema":{"type":"object"},"strict":null}}})",
       R"({"model":"up","messages":[],"response_format":{"type":"json_schema","json_schema":{"name":"n","schema":{"type":"object"}}}})"},
      {"response format json schema without schema",
       R"({"messages":[],"response_format":{"type":"json_schema","json_schema":{"name":"n","strict":true}}})",
       R"({"model":"up","messages":[],"response_format":{"type":"json_schema","json_schema":{"name":"n","strict":true}}})",
       R"({"model":"up","messages":[],"response_format":{"type":"json_schema","json_schema":{"name":"n","strict":true}}})"},
      {"stream options", R"({"messages":[],"stream":true,"stream_options":{"include_usage":true,"x":1}})",
       R"({"model":"up","messages":[],"stream":true,"stream_options":{"include_usage":true,"x":1}})",
       R"({"model":"up","messages":[],"stream":true,"stream_options":{"include_usage":true}})"},
      {"stream false and stream options null", R"({"messages":[],"stream":false,"stream_options":null})",
       R"({"model":"up","messages":[],"stream_options":null})", R"({"model":"up","messages":[]})"},
      {"models dropped, numbers as floats, reasoning effort",
       R"({"models":["a","b"],"messages":[],"temperature":1,"top_p":0,"reasoning_effort":"high"})",
       R"({"model":"up","messages":[],"temperature":1.0,"top_p":0.0,"reasoning_effort":"high"})",
       R"({"model":"up","messages":[],"temperature":1.0,"top_p":0.0,"reasoning_effort":"high"})"},
      {"nulls", R"({"messages":[],"temperature":null,"max_tokens":null,"reasoning_effort":null,"stop":null})",
       R"({"model":"up","messages":[],"temperature":null,"max_tokens":null,"stop":null,"reasoning_effort":null})",
       R"({"model":"up","messages":[]})"},
      {"unknown keys keep the caller's order",
       R"({"z":1,"messages":[],"a":2,"temperature":0.5,"top_p":1,"stop":["x"],"seed":3,"n":2})",
       R"({"model":"up","messages":[],"temperature":0.5,"top_p":1.0,"stop":["x"],"z":1,"a":2,"seed":3,"n":2})",
       R"({"model":"up","messages":[],"temperature":0.5,"top_p":1.0,"stop":["x"]})"},
      {"the documented example",
       R"({"seed":1,"messages":[{"content":"hi","name":"n","role":"user"}],"seed":2,"model":"m","temperature":1,"stop":null,"x":"\u001f"})",
       R"({"model":"up","messages":[{"role":"user","content":"hi","name":"n"}],"temperature":1.0,"stop":null,"seed":2,"x":"\u001f"})",
       R"({"model":"up","messages":[{"role":"user","content":"hi"}],"temperature":1.0})"},
  };
  for (const Case& c : cases) {
    // A fresh request is lifted for each row, because the second check below moves from it. The
    // expected bodies carry the model "up" whatever `model` the request text names, or if it names
    // none.
    GatewayRequest g = lift(c.request);
    // This check has to come first: it needs the extras that lifting filed, and the next line
    // gives the request away.
    EXPECT_EQ(render(g), c.passthrough) << c.name;
    // The move is the last use of `g`, so no copy of the request is needed. The row's name is
    // streamed into the failure message, as all rows share this one line.
    EXPECT_EQ(render(without_extras(std::move(g))), c.neutral) << c.name;
  }
}

// Covers caller values that cannot be used for their key. A bad value gives way to the neutral
// field, or to no key if there is none: `"top_p":true` leaves no `top_p` in the body. Dropping is
// decided key by key, so a good value beside a bad one is still sent.
TEST(RequestRender, ExtrasOfTheWrongShapeAreDropped) {
  // Hides the namespace-level `Case` inside this test. There is no name member, so the extras text
  // itself labels a failure.
  struct Case {
    const char* extras;
    const char* body;
  };
  // Neutral fields: temperature 0.3, max_tokens 100, stop ["s"], include_usage, tool choice auto,
  // response format text, effort "low".
  const Case cases[] = {
      {R"({"temperature":"hot","max_tokens":4294967296,"top_p":true,"stop":[1],"stream_options":5,"response_format":null,"reasoning_effort":1})",
       R"({"model":"up","messages":[],"temperature":0.3,"max_tokens":100,"stop":["s"],"stream_options":{"include_usage":true},"tools":[{"type":"function","function":{"name":"f","parameters":{}}}],"tool_choice":"auto","response_format":{"type":"text"},"reasoning_effort":"low"})"},
      {R"({"max_tokens":1.5,"tool_choice":null,"tools":{}})",
       R"({"model":"up","messages":[],"temperature":0.3,"max_tokens":100,"stop":["s"],"stream_options":{"include_usage":true},"tools":[{"type":"function","function":{"name":"f","parameters":{}}}],"tool_choice":null,"response_format":{"type":"text"},"reasoning_effort":"low"})"},
      {R"({"max_completion_tokens":5,"tools":[{"type":"function"}],"stop":[],"temperature":2})",
       R"({"model":"up","messages":[],"temperature":2.0,"stop":[],"stream_options":{"include_usage":true},"tools":[{"type":"function"}],"tool_choice":"auto","response_format":{"type":"text"},"reasoning_effort":"low","max_completion_tokens":5})"},
  };
  for (const Case& c : cases) {
    // Built by hand and not lifted, so the neutral fields and the extras can disagree. That
    // disagreement shows which of the two a value in the body came from.
    GatewayRequest g;
    g.model = "up";
    g.temperature = 0.3;
    g.max_tokens = 100;
    g.stop = {"s"};
    g.include_usage = true;
    g.tool_choice = gateway::GatewayToolChoice{gateway::GatewayToolChoice::Kind::Auto, {}};
    g.response_format = gateway::GatewayResponseFormat{gateway::GatewayResponseFormat::Kind::Text, {}, {}, {}};
    // The effort is set and the other three members stay empty, since a budget or an exclusion
    // would make the renderer refuse the request before any body could be compared.
    g.reasoning = gateway::GatewayReasoning{"low", {}, {}, {}};
    // An empty object counts as an arguments schema and is rendered as `"parameters":{}`. A
    // default `json::Value()` in its place would count as no schema, and the first two rows, which
    // fall back to this neutral tool, would be refused.
    g.tools.push_back(gateway::GatewayTool{"f", {}, json::Value(json::Object{}), {}, {}, {}});
    // `top_k` and `parallel_tool_calls` are set to show that they are left out without a refusal:
    // no expected body has a key for them.
    g.top_k = 3;
    g.parallel_tool_calls = true;
    // Files the row's keys under this protocol's own namespace, the place the renderer reads the
    // caller's values from. The text of a row must parse, as the result is dereferenced with no
    // check.
    g.extras = gateway::file_extras(kProtocol, json::parse_value(c.extras)->as_object());
    EXPECT_EQ(render(g), c.body) << c.extras;
  }
}

// No extras are filed here, so each key in the two bodies comes from a neutral field. The same
// request is rendered twice, with a few fields changed in between, to cover more kinds without
// building a second one.
TEST(RequestRender, EveryFieldFromTheNeutralForm) {
  GatewayRequest g;
  g.model = "up";
  g.stop = {"only"};
  g.tool_choice = gateway::GatewayToolChoice::named("f");
  // The schema is the bare JSON value `true` and `strict` is false. Both must appear as written,
  // which shows that a schema need not be an object and that a false `strict` differs from an
  // unset one.
  g.response_format =
      gateway::GatewayResponseFormat{gateway::GatewayResponseFormat::Kind::JsonSchema, "n", json::Value(true), false};
  // A false value is still a set value: the body gets `"stream_options":{"include_usage":false}`.
  // Only the reset further down removes the key.
  g.include_usage = false;
  g.reasoning = gateway::GatewayReasoning{"minimal", {}, {}, {}};
  g.top_k = 40;
  g.parallel_tool_calls = false;
  g.stream = true;
  // The keys come out in the renderer's fixed order, not in the order of the assignments above:
  // `stream` was set last but is written right after `stop`.
  EXPECT_EQ(render(g),
            R"({"model":"up","messages":[],"stop":["only"],"stream":true,"stream_options":{"include_usage":false},"tool_choice":{"type":"function","function":{"name":"f"}},"response_format":{"type":"json_schema","json_schema":{"name":"n","schema":true,"strict":false}},"reasoning_effort":"minimal"})");
  // Just the kind changes, while the name, schema and strict flag from above stay in place. The
  // second body must therefore show that a `json_object` format ignores them.
  g.response_format->kind = gateway::GatewayResponseFormat::Kind::JsonObject;
  // The name "f" is still stored, yet `Required` has to render as the plain string "required" and
  // not as a named function.
  g.tool_choice->kind = gateway::GatewayToolChoice::Kind::Required;
  // `stream` has no unset state in the body: false is expressed by leaving the key out.
  g.stream = false;
  g.include_usage.reset();
  EXPECT_EQ(render(g),
            R"({"model":"up","messages":[],"stop":["only"],"tool_choice":"required","response_format":{"type":"json_object"},"reasoning_effort":"minimal"})");
}

// Extras filed under a provider's name are laid over the caller's keys when the request is
// rendered for that provider. For deepseek, `temperature` goes from 1 to 0.5, `seed` stays because
// the overlay does not mention it, and the new key `k` follows after `seed`.
TEST(RequestRender, ProviderNamespaceMergesOverTheCallersKeys) {
  GatewayRequest g = lift(R"({"messages":[{"role":"user","content":"a"}],"seed":1,"temperature":1})");
  g.extras.file("deepseek", json::parse_value(R"({"temperature":0.5,"k":true})")->as_object());
  // The overlay works for a message too, and reaches known fields as well as unknown ones: the
  // role `user` is replaced by `developer` and `w` is added.
  g.messages[0].extras.file("deepseek", json::parse_value(R"({"role":"developer","w":1})")->as_object());
  EXPECT_EQ(render(g, "deepseek"),
            R"({"model":"up","messages":[{"role":"developer","content":"a","w":1}],"temperature":0.5,"seed":1,"k":true})");
  // The same request for another provider shows none of the deepseek values, so the merge neither
  // leaks across names nor changes what is stored.
  EXPECT_EQ(render(g, "openai"), R"({"model":"up","messages":[{"role":"user","content":"a"}],"temperature":1.0,"seed":1})");
  // Here the provider name does match the namespace, and the body is still expected with 1.0 and
  // not 0.1. A matching name alone is thus not enough for the merge to happen.
  g.extras.file("anthropic", json::parse_value(R"({"temperature":0.1})")->as_object());
  EXPECT_EQ(render(g, "anthropic"), R"({"model":"up","messages":[{"role":"user","content":"a"}],"temperature":1.0,"seed":1})");
}

// Builds a text block with no cache hint. The hint has to stay unset because the renderer refuses
// a request with a hint on a block, even one nested in tool results.
gateway::ContentBlock text(const char* t) { return gateway::TextBlock{t, std::nullopt}; }
// Builds a tool result from an id and its inner blocks. The inner list may hold further results,
// which the nesting cases rely on, and `error` defaults to false because a failed result is
// refused.
gateway::ContentBlock result(const char* id, std::vector<gateway::ContentBlock> inner, bool error = false) {
  return gateway::ToolResultBlock{id, std::move(inner), error};
}

// Shows how one neutral message turns into upstream messages, which need not be one to one: a
// message with several tool results is split into one message per result. Where a tool result is
// present, text and calls beside it are not sent.
TEST(RequestRender, MessagesFromNeutralBlocks) {
  using gateway::GatewayMessage;
  using gateway::GatewayRole;
  struct Case {
    const char* name;
    GatewayMessage message;
    // Just the array under `messages`; the loop at the end wraps it into a full body.
    const char* messages;
  };
  // `content` and `tool_call_id` describe a single message, so they cannot apply once the message
  // is split. The split messages keep their own ids a, b and c, and `name` goes to the first one
  // alone.
  gateway::Extras split_extras =
      gateway::file_extras(kProtocol, json::parse_value(R"({"name":"n","content":"x","tool_call_id":"zz"})")->as_object());
  // The same two keys on a message with one result do apply: the body has content "x" and id "zz"
  // in place of "1" and "a".
  gateway::Extras single_extras =
      gateway::file_extras(kProtocol, json::parse_value(R"({"content":"x","tool_call_id":"zz"})")->as_object());
  // An empty list is a well-formed value, so it beats the neutral call and the body has
  // `"tool_calls":[]`.
  gateway::Extras empty_calls = gateway::file_extras(kProtocol, json::parse_value(R"({"tool_calls":[]})")->as_object());
  // One bad entry spoils the whole list: the entry with id "a" is fine, but the numeric id in the
  // second makes the renderer fall back to the neutral blocks. The role 7 is not a string, so the
  // neutral role is used.
  gateway::Extras bad_calls = gateway::file_extras(kProtocol, 
      json::parse_value(R"({"tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"}},{"id":1}],"role":7})")->as_object());
  // A neutral call placed beside other blocks or other extras. Its id "c9" occurs nowhere else, so
  // its presence in a body proves that the neutral blocks were used.
  gateway::ContentBlock call = gateway::ToolCallBlock{"c9", "g", "{}"};
  // The shape of the content depends on the inner blocks: one text becomes a plain string, two
  // stay a list of parts, and an empty result has no `content` key. For nested results the id
  // comes from the outer one and the content from the inner, so a holding b gives id "a" with
  // "deep". An audio format is taken from the media type, "audio/wav" or "wav" both giving "wav",
  // unless the block names its own, as "mp3" does. Audio and documents given by URL keep their
  // neutral form as a part.
  const Case cases[] = {
      {"three results split into three messages",
       GatewayMessage{GatewayRole::Tool, {result("a", {text("1")}), text("dropped"), result("b", {}), result("c", {text("3"), text("4")}), call}, split_extras},
       R"([{"role":"tool","content":"1","tool_call_id":"a","name":"n"},{"role":"tool","tool_call_id":"b"},{"role":"tool","content":[{"type":"text","text":"3"},{"type":"text","text":"4"}],"tool_call_id":"c"}])"},
      {"two results", GatewayMessage{GatewayRole::User, {result("a", {text("1")}), result("b", {text("2")})}, {}},
       R"([{"role":"user","content":"1","tool_call_id":"a"},{"role":"user","content":"2","tool_call_id":"b"}])"},
      {"one result: the extras decide content and id",
       GatewayMessage{GatewayRole::Tool, {result("a", {text("1")})}, single_extras},
       R"([{"role":"tool","content":"x","tool_call_id":"zz"}])"},
      {"a text beside a result is not sent", GatewayMessage{GatewayRole::Tool, {text("t"), result("a", {text("1")})}, {}},
       R"([{"role":"tool","content":"1","tool_call_id":"a"}])"},
      {"nested results: the innermost first result's content",
       GatewayMessage{GatewayRole::Tool, {result("a", {text("x"), result("b", {text("deep")})})}, {}},
       R"([{"role":"tool","content":"deep","tool_call_id":"a"}])"},
      {"an empty tool call list from the extras wins", GatewayMessage{GatewayRole::Assistant, {call}, empty_calls},
       R"([{"role":"assistant","tool_calls":[]}])"},
      {"a malformed tool call list and role are dropped", GatewayMessage{GatewayRole::Assistant, {call}, bad_calls},
       R"([{"role":"assistant","tool_calls":[{"id":"c9","type":"function","function":{"arguments":"{}","name":"g"}}]}])"},
      {"a malformed tool call list without tool_call blocks gives no tool_calls key",
       GatewayMessage{GatewayRole::Assistant, {text("t")}, bad_calls}, R"([{"role":"assistant","content":"t"}])"},
      {"extras content of the wrong shape is dropped, a list of parts is sent as it is",
       GatewayMessage{GatewayRole::User, {text("neutral")},
                      gateway::file_extras(kProtocol, json::parse_value(R"({"content":{},"tool_call_id":5})")->as_object())},
       R"([{"role":"user","content":"neutral"}])"},
      {"extras content list", GatewayMessage{GatewayRole::User, {text("neutral")},
                      gateway::file_extras(kProtocol, json::parse_value(R"({"content":[{"type":"text","text":"a"}]})")->as_object())},
       R"([{"role":"user","content":[{"type":"text","text":"a"}]}])"},
      {"reasoning and tool calls give no content",
       GatewayMessage{GatewayRole::Assistant, {gateway::ReasoningBlock{gateway::ReasoningSummary{"s"}, {}, {}}}, {}},
       R"([{"role":"assistant"}])"},
      {"media sources",
       GatewayMessage{GatewayRole::User,
                      {gateway::ImageBlock{gateway::Base64Source{"image/png", "AA"}, std::nullopt, std::nullopt},
                       gateway::ImageBlock{gateway::ProviderFileSource{"file-1"}, "high", std::nullopt},
                       gateway::AudioBlock{gateway::Base64Source{"audio/wav", "UU"}, std::nullopt},
                       gateway::AudioBlock{gateway::Base64Source{"wav", "UU"}, std::nullopt},
                       gateway::AudioBlock{gateway::Base64Source{"audio/x/y", "UU"}, "mp3"},
                       gateway::AudioBlock{gateway::UrlSource{"https://a"}, "wav"},
                       gateway::DocumentBlock{gateway::Base64Source{"application/pdf", "JV"}, "t.pdf", std::nullopt},
                       gateway::DocumentBlock{gateway::ProviderFileSource{"f"}, std::nullopt, std::nullopt},
                       gateway::DocumentBlock{gateway::UrlSource{"https://d"}, "t", std::nullopt}},
                      {}},
       R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}},{"type":"image_url","image_url":{"url":"file-1","detail":"high"}},{"type":"input_audio","input_audio":{"data":"UU","format":"wav"}},{"type":"input_audio","input_audio":{"data":"UU","format":"wav"}},{"type":"input_audio","input_audio":{"data":"UU","format":"mp3"}},{"type":"audio","source":{"kind":"url","url":"https://a"},"format":"wav"},{"type":"file","file":{"file_data":"JV","filename":"t.pdf"}},{"type":"file","file":{"file_id":"f"}},{"type":"document","source":{"kind":"url","url":"https://d"},"title":"t"}]}])"},
  };
  for (const Case& c : cases) {
    GatewayRequest g;
    g.model = "up";
    g.messages.push_back(c.message);
    // Calls the renderer directly and not through `render`, since these rows must all succeed and
    // a refusal is a failure of its own.
    auto r = render_openai_request(g, "openai");
    // ASSERT and not EXPECT, because the next line dereferences the result. A refusal ends the
    // whole test, so later rows are then not run.
    ASSERT_TRUE(r.ok()) << c.name;
    std::string body = serialize_create_chat_completion_request(*r);
    // The closing brace follows straight after the array, so the comparison also proves that no
    // other top-level key was written. The explicit `std::string` is needed because two character
    // pointers cannot be added.
    EXPECT_EQ(body, std::string(R"({"model":"up","messages":)") + c.messages + "}") << c.name;
  }
}

// Where a request has several things the renderer cannot express, the order of its checks decides
// which one is reported. The combined rows pin that order: a cache hint before a failed result, a
// failed result before a reasoning budget, and an exclusion before a missing effort.
TEST(RequestRender, RefusalsInTheirOrder) {
  // These are the bare messages of the error. The "refused: " prefix seen in the Golden table is
  // added by the `render` helper, which this loop does not use.
  const std::string cache = "not implemented: cache hints on the openai_compat renderer";
  const std::string failed = "not implemented: a failed tool result on the openai_compat renderer";
  const std::string budget = "not implemented: a reasoning budget or exclusion on the openai_compat renderer";
  const std::string effort = "not implemented: reasoning without an effort on the openai_compat renderer";
  const std::string schema = "not implemented: a tool with no arguments schema on the openai_compat renderer";

  // The smallest request that renders: a model name and nothing else. Each case adds its own
  // obstacle to it, so a refusal can be traced to that addition.
  auto base = [] {
    GatewayRequest g;
    g.model = "up";
    return g;
  };
  auto with_blocks = [&](std::vector<gateway::ContentBlock> blocks) {
    GatewayRequest g = base();
    g.messages.push_back(gateway::GatewayMessage{gateway::GatewayRole::User, std::move(blocks), {}});
    return g;
  };
  struct Case {
    const char* name;
    GatewayRequest request;
    std::string refusal;
  };
  GatewayRequest request_cache = base();
  // A hint with no members set still counts as a hint, so the renderer has to test for its
  // presence and not for its contents.
  request_cache.cache = gateway::CacheHint{};
  GatewayRequest tool_cache = base();
  tool_cache.tools.push_back(gateway::GatewayTool{"f", {}, json::Value(json::Object{}), {}, gateway::CacheHint{"1h"}, {}});
  // The failed result stands first in the list and the hint sits on the second block, yet the
  // cache refusal is expected. A single pass that checked both conditions block by block would
  // report the failed result instead.
  GatewayRequest cache_and_failed =
      with_blocks({result("a", {}, true), gateway::DocumentBlock{gateway::UrlSource{"u"}, {}, gateway::CacheHint{}}});
  GatewayRequest budget_r = base();
  // The effort "high" could be rendered, but the budget of 1024 beside it is enough for a refusal.
  budget_r.reasoning = gateway::GatewayReasoning{"high", 1024, {}, {}};
  GatewayRequest exclude_r = base();
  // This has an exclusion and also lacks an effort, so two refusals could apply; the one for the
  // exclusion is expected. `disabled` below drops the exclusion and gets the other.
  exclude_r.reasoning = gateway::GatewayReasoning{{}, {}, false, true};
  GatewayRequest disabled = base();
  disabled.reasoning = gateway::GatewayReasoning{{}, {}, false, {}};
  // The outer result did not fail and the inner one did, so the check must go down into nested
  // results. The budget added next would be refused too, but must not be the one reported.
  GatewayRequest failed_and_budget = with_blocks({result("a", {result("b", {}, true)})});
  failed_and_budget.reasoning = budget_r.reasoning;
  GatewayRequest no_schema = with_blocks({text("x")});
  // The default value stands for a missing schema. The text message and the reasoning with effort
  // "low" are both acceptable, so the schema is the one thing left to refuse.
  no_schema.tools.push_back(gateway::GatewayTool{"f", {}, json::Value(), {}, {}, {}});
  no_schema.reasoning = gateway::GatewayReasoning{"low", {}, true, {}};

  const Case cases[] = {
      {"request cache", request_cache, cache},
      {"tool cache", tool_cache, cache},
      {"cache on a text nested in two results", with_blocks({result("a", {result("b", {gateway::TextBlock{"x", gateway::CacheHint{}}})})}), cache},
      {"cache wins over a failed result", cache_and_failed, cache},
      {"a result that did not fail passes", with_blocks({result("a", {})}), ""},
      {"failed result", with_blocks({result("a", {}, true)}), failed},
      {"failed result nested", failed_and_budget, failed},
      {"budget", budget_r, budget},
      {"exclusion", exclude_r, budget},
      {"enabled false without effort", disabled, effort},
      {"a tool with no schema comes after the messages", no_schema, schema},
  };
  for (const Case& c : cases) {
    auto r = render_openai_request(c.request, "openai");
    // A case with no refusal text is expected to render. The `continue` is needed, as the checks
    // below assert a failure and read its error.
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.ok()) << c.name;
      continue;
    }
    // Stops the test before the error of a successful result would be read.
    ASSERT_FALSE(r.ok()) << c.name;
    // The kind is checked beside the text, so an error of another kind with the same words would
    // not pass.
    EXPECT_EQ(r.error().kind(), ClientError::Kind::NotImplemented) << c.name;
    EXPECT_EQ(r.error().message(), c.refusal) << c.name;
  }

  // A reasoning with an effort and `enabled` set passes and renders the effort; one with nothing
  // set passes and renders nothing.
  GatewayRequest ok = base();
  ok.reasoning = gateway::GatewayReasoning{"medium", {}, true, {}};
  EXPECT_EQ(render(ok), R"({"model":"up","messages":[],"reasoning_effort":"medium"})");
  // Differs from `disabled` above just in that `enabled` is unset and not false. That is what
  // separates an empty reasoning, which is ignored, from one that asks for something and gives no
  // effort.
  ok.reasoning = gateway::GatewayReasoning{};
  EXPECT_EQ(render(ok), R"({"model":"up","messages":[]})");
}

// The request has extras on the request and on the message as well as a tool, so a renderer that
// merged or moved values in place would show up at any of these levels.
TEST(RequestRender, RenderingLeavesTheNeutralRequestUnchanged) {
  GatewayRequest g = lift(
      R"({"messages":[{"role":"user","content":"a","name":"n"}],"seed":1,"temperature":1,"tools":[{"type":"function","function":{"name":"f","parameters":{}}}]})");
  // The copy has to be taken before the first render, or there would be nothing unrendered to
  // compare with.
  GatewayRequest before = g;
  std::string first = render(g);
  // A second render must give the same text, which would fail if the first had consumed or altered
  // something the body depends on.
  EXPECT_EQ(render(g), first);
  // Checks the request itself after both renders, and so also catches a change that happens not to
  // show in the body.
  EXPECT_EQ(g, before);
}

}  // namespace
}  // namespace sorvane::openai_compat
