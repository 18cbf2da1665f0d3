// Reading the caller's chat request: error texts, the untagged unions, duplicates and nesting,
// and byte-exact round trips through the upstream body writer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/openai_compat/api/chat_completions/request.h"

namespace sorvane::openai_compat {
namespace {

// Gives the bare message without the position, so the tables need no line and column. A successful
// read gives "<read>", which lets the same tables hold accepted inputs as well.
std::string read_error(const std::string& text) {
  auto r = deserialize_create_chat_completion_request(text);
  if (r.ok()) return "<read>";
  return r.error().message;
}

// Reads the text and writes it back through the upstream body writer. A failed read returns marked
// text with message and position, so a mismatch in the table shows the cause directly.
std::string round_trip(const std::string& text) {
  auto r = deserialize_create_chat_completion_request(text);
  if (!r.ok()) return "<error> " + r.error().to_string();
  return serialize_create_chat_completion_request(*r);
}

// One input and the message it must give, compared whole through read_error. A message of "<read>"
// marks an input that must be accepted.
struct ErrorCase {
  const char* text;
  const char* message;
};

// A message names the kind found, the value where it is a scalar, and the type expected at that
// place. Numbers and booleans appear in backticks and strings in escaped quotes. The model may be
// absent but not null, and messages must be present and be a list. The same checks apply at depth,
// for example to one wrong item in models or to a tool without a type, and the message does not
// name the path to it.
TEST(RequestReader, WrongKindsAndMissingFields) {
  const ErrorCase cases[] = {
      {R"([])", "invalid type: sequence, expected struct CreateChatCompletionRequest"},
      {R"("x")", "invalid type: string \"x\", expected struct CreateChatCompletionRequest"},
      {R"({"model":null,"messages":[]})", "invalid type: null, expected a string"},
      {R"({"model":1,"messages":[]})", "invalid type: integer `1`, expected a string"},
      {R"({"model":"m"})", "missing field `messages`"},
      {R"({})", "missing field `messages`"},
      {R"({"messages":null})", "invalid type: null, expected a sequence"},
      {R"({"messages":{}})", "invalid type: map, expected a sequence"},
      {R"({"messages":["x"]})", "invalid type: string \"x\", expected struct ChatCompletionRequestMessage"},
      {R"({"messages":[{}]})", "missing field `role`"},
      {R"({"messages":[{"role":null}]})", "invalid type: null, expected a string"},
      {R"({"messages":[{"role":"user","tool_call_id":5}]})", "invalid type: integer `5`, expected a string"},
      {R"({"messages":[{"role":"user","tool_calls":{}}]})", "invalid type: map, expected a sequence"},
      {R"({"messages":[],"models":"m"})", "invalid type: string \"m\", expected a sequence"},
      {R"({"messages":[],"models":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"messages":[],"temperature":"1"})", "invalid type: string \"1\", expected f64"},
      {R"({"messages":[],"top_p":true})", "invalid type: boolean `true`, expected f64"},
      {R"({"messages":[],"stream":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"messages":[],"stream_options":[]})", "invalid type: sequence, expected struct ChatCompletionStreamOptions"},
      {R"({"messages":[],"stream_options":{"include_usage":1}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"messages":[],"tools":{}})", "invalid type: map, expected a sequence"},
      {R"({"messages":[],"tools":[1.5]})", "invalid type: floating point `1.5`, expected struct ChatCompletionTool"},
      {R"({"messages":[],"tools":[{}]})", "missing field `type`"},
      {R"({"messages":[],"tools":[{"type":"function","function":5}]})",
       "invalid type: integer `5`, expected struct FunctionObject"},
      {R"({"messages":[],"tools":[{"type":"function","function":{}}]})", "missing field `name`"},
      {R"({"messages":[],"tools":[{"type":"function","function":{"name":"f","description":5}}]})",
       "invalid type: integer `5`, expected a string"},
      {R"({"messages":[],"tools":[{"type":"function","function":{"name":"f","strict":"x"}}]})",
       "invalid type: string \"x\", expected a boolean"},
      {R"({"messages":[],"reasoning_effort":1})", "invalid type: integer `1`, expected a string"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

// Two failures are kept apart. A wrong kind is an invalid type, and that includes any number
// written with a point or an exponent: 1e2 is read as a float and shown as 100.0. An integer
// outside the range is an invalid value, as with -1 or 4294967296, which is 2 to the power 32. The
// two accepted cases are the ends of the range, 0 and 4294967295.
TEST(RequestReader, MaxTokensIsAnUnsigned32BitInteger) {
  const ErrorCase cases[] = {
      {R"({"messages":[],"max_tokens":5.0})", "invalid type: floating point `5.0`, expected u32"},
      {R"({"messages":[],"max_tokens":1e2})", "invalid type: floating point `100.0`, expected u32"},
      {R"({"messages":[],"max_tokens":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"messages":[],"max_tokens":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"messages":[],"max_tokens":"5"})", "invalid type: string \"5\", expected u32"},
      {R"({"messages":[],"max_tokens":4294967295})", "<read>"},
      {R"({"messages":[],"max_tokens":0})", "<read>"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

TEST(RequestReader, DuplicateKnownFields) {
  const ErrorCase cases[] = {
      {R"({"messages":[],"messages":[]})", "duplicate field `messages`"},
      {R"({"stream":null,"messages":[],"stream":true})", "duplicate field `stream`"},
      {R"({"model":"a","messages":[],"model":"a"})", "duplicate field `model`"},
      {R"({"\u006dodel":"a","messages":[],"model":"b"})", "duplicate field `model`"},
      {R"({"messages":[],"temperature":null,"temperature":null})", "duplicate field `temperature`"},
      {R"({"messages":[],"tool_choice":null,"tool_choice":"auto"})", "duplicate field `tool_choice`"},
      {R"({"messages":[{"role":"user","role":"user"}]})", "duplicate field `role`"},
      {R"({"messages":[{"role":"user","content":null,"content":"x"}]})", "duplicate field `content`"},
      {R"({"messages":[],"tools":[{"type":"function","type":"x"}]})", "duplicate field `type`"},
      {R"({"messages":[],"tools":[{"type":"function","function":{"name":"f","strict":null,"strict":true}}]})",
       "duplicate field `strict`"},
      {R"({"messages":[],"stream_options":{"include_usage":null,"include_usage":true}})",
       "duplicate field `include_usage`"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

// A union is tried form by form, and when none fits, the message names just the union. The inner
// cause, such as a missing id, a repeated id or arguments given as an object, is not reported.
// Stop, message content, tool calls and the response format can fail this way. Content parts and
// tool_choice have a raw form that takes any other value, so they have no cases here.
TEST(RequestReader, UntaggedUnionFailures) {
  const ErrorCase cases[] = {
      {R"({"messages":[],"stop":5})", "data did not match any variant of untagged enum ChatCompletionStop"},
      {R"({"messages":[],"stop":{}})", "data did not match any variant of untagged enum ChatCompletionStop"},
      {R"({"messages":[],"stop":["a",1]})", "data did not match any variant of untagged enum ChatCompletionStop"},
      {R"({"messages":[],"stop":["a",null]})", "data did not match any variant of untagged enum ChatCompletionStop"},
      {R"({"messages":[{"role":"user","content":{}}]})",
       "data did not match any variant of untagged enum ChatCompletionRequestMessageContent"},
      {R"({"messages":[{"role":"user","content":5}]})",
       "data did not match any variant of untagged enum ChatCompletionRequestMessageContent"},
      {R"({"messages":[{"role":"assistant","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":{}}}]}]})",
       "data did not match any variant of untagged enum ChatCompletionMessageToolCallUnion"},
      {R"({"messages":[{"role":"assistant","tool_calls":[{"type":"function","function":{"name":"f","arguments":"{}"}}]}]})",
       "data did not match any variant of untagged enum ChatCompletionMessageToolCallUnion"},
      {R"({"messages":[{"role":"assistant","tool_calls":[{"id":"a","id":"a","type":"function","function":{"name":"f","arguments":"{}"}}]}]})",
       "data did not match any variant of untagged enum ChatCompletionMessageToolCallUnion"},
      {R"({"messages":[{"role":"assistant","tool_calls":["x"]}]})",
       "data did not match any variant of untagged enum ChatCompletionMessageToolCallUnion"},
      {R"({"messages":[],"response_format":{"json_schema":{"name":"n"}}})",
       "data did not match any variant of untagged enum ChatCompletionResponseFormat"},
      {R"({"messages":[],"response_format":[]})",
       "data did not match any variant of untagged enum ChatCompletionResponseFormat"},
      {R"({"messages":[],"response_format":5})",
       "data did not match any variant of untagged enum ChatCompletionResponseFormat"},
      {R"({"messages":[],"response_format":{"type":"text","type":"json_object"}})",
       "data did not match any variant of untagged enum ChatCompletionResponseFormat"},
      {R"({"messages":[],"response_format":{"Type":"text"}})",
       "data did not match any variant of untagged enum ChatCompletionResponseFormat"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

TEST(RequestReader, SyntaxErrorsCarryThePosition) {
  struct Case {
    const char* text;
    const char* shown;
  };
  // The last case is valid JSON with a wrong value. The 5 is character 23, but the position given
  // is 24, just after the value, since the union is judged once its value has been read in full.
  const Case cases[] = {
      {"{\"messages\":[],}", "trailing comma at line 1 column 16"},
      {"{\"messages\":[]} x", "trailing characters at line 1 column 17"},
      {"{\"messages\":[", "EOF while parsing a list at line 1 column 13"},
      {"{\n\"messages\":[],\n\"stream\":nul}", "expected ident at line 3 column 13"},
      {"{\"messages\":[],\"stop\":5}", "data did not match any variant of untagged enum ChatCompletionStop at line 1 column 24"},
  };
  for (const Case& c : cases) {
    auto r = deserialize_create_chat_completion_request(c.text);
    // The error may be taken from a failed result alone, so a successful read has to stop the test
    // here.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.shown) << c.text;
  }
}

// Wraps the inner text in the given number of arrays: an empty inner text and a depth of 3 give
// "[[[]]]". A depth of 0 returns the inner text unchanged.
std::string nested(const std::string& inner, int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += '[';
  s += inner;
  for (int i = 0; i < depth; ++i) s += ']';
  return s;
}

// The deepest level allowed is 127, and each pair of checks sits on both sides of that edge. How
// many arrays fit depends on how deep the value starts, so the counts differ between parameters
// and top-level values.
TEST(RequestReader, NestingLimit) {
  // The request object is level 1; tools 2, the tool 3, the function 4, then `parameters`.
  auto with_parameters = [](int arrays) {
    // The closing text ends the function, the tool, the tools list and the request, in that order,
    // and must match the opening text for the count of four outer levels to hold.
    return R"({"messages":[],"tools":[{"type":"function","function":{"name":"f","parameters":)" +
           nested("", arrays) + "}}]}";
  };
  EXPECT_EQ(read_error(with_parameters(123)), "<read>");  // deepest array at level 127
  // Four outer levels and 124 arrays make 128, one past the limit.
  EXPECT_EQ(read_error(with_parameters(124)), "recursion limit exceeded");
  // An unknown key's value counts from level 2.
  EXPECT_EQ(read_error(R"({"messages":[],"x":)" + nested("", 126) + "}"), "<read>");
  // One outer level and 127 arrays make 128.
  EXPECT_EQ(read_error(R"({"messages":[],"x":)" + nested("", 127) + "}"), "recursion limit exceeded");
  // So does a buffered union value.
  EXPECT_EQ(read_error(R"({"messages":[],"tool_choice":)" + nested("", 126) + "}"), "<read>");
  // A raw tool_choice accepts any shape, yet the depth error is reported as such and is not hidden
  // behind a union message.
  EXPECT_EQ(read_error(R"({"messages":[],"tool_choice":)" + nested("", 127) + "}"), "recursion limit exceeded");
}

// Two kinds of optional member are told apart. Models, stream, tools, tool_choice and
// response_format treat null like absence, while temperature, max_tokens, stop, stream_options and
// reasoning_effort remember an explicit null. The writer relies on this to send null back for the
// second group and leave out the first.
TEST(RequestReader, MembersAndDefaults) {
  auto r = deserialize_create_chat_completion_request(R"({"messages":[]})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->model, "");
  EXPECT_FALSE(r->models || r->stream || r->tools || r->tool_choice || r->response_format);
  EXPECT_TRUE(r->temperature.is_absent() && r->max_tokens.is_absent() && r->stop.is_absent() &&
              r->stream_options.is_absent() && r->reasoning_effort.is_absent());
  EXPECT_TRUE(r->extra_fields.empty());

  // Every listed null is read without an error. The escaped key fills model, while "Model" differs
  // in case and is therefore an unknown key, not a duplicate.
  auto n = deserialize_create_chat_completion_request(
      R"({"\u006dodel":"m","Model":"x","messages":[],"models":null,"tools":null,"tool_choice":null,"response_format":null,"stream":null,"stop":null,"stream_options":null,"max_tokens":null,"reasoning_effort":null,"temperature":1})");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->model, "m");
  EXPECT_FALSE(n->models || n->stream || n->tools || n->tool_choice || n->response_format);
  EXPECT_TRUE(n->stop.is_null() && n->stream_options.is_null() && n->max_tokens.is_null() &&
              n->reasoning_effort.is_null());
  // Temperature was given as the integer 1 and must be held as a value, neither absent nor null,
  // before it is dereferenced.
  ASSERT_TRUE(n->temperature.has_value());
  EXPECT_EQ(*n->temperature, 1.0);
  ASSERT_EQ(n->extra_fields.size(), 1u);
  EXPECT_EQ(n->extra_fields.begin()->key, "Model");
}

// Unions are told apart by shape, not by the words inside. A tool_choice with a type and a named
// function is a named choice even though its type says "none", and a readable json_schema selects
// the schema form although the type says "text". Both keep the type as it was given.
TEST(RequestReader, UnionForms) {
  auto r = deserialize_create_chat_completion_request(
      R"({"messages":[{"role":"user","content":[1,"x",{"type":"text","text":"hi"}]}],"stop":"x",
          "tool_choice":{"type":"none","function":{"name":"f","x":1}},
          "response_format":{"type":"text","json_schema":{"name":"n"}}})");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // This reference points into the request held by r, so r has to outlive it. std::get throws if
  // the content was read as a plain string.
  const auto& parts = std::get<std::vector<ChatCompletionRequestMessageContentPart>>(*r->messages[0].content);
  ASSERT_EQ(parts.size(), 3u);
  // Index 5 is the raw alternative, which holds the number 1 and the string "x" unchanged. Index 0
  // is the text part.
  EXPECT_EQ(parts[0].index(), 5u);
  EXPECT_EQ(parts[1].index(), 5u);
  EXPECT_EQ(parts[2].index(), 0u);
  EXPECT_EQ(std::get<std::string>(*r->stop), "x");
  const auto& named = std::get<ChatCompletionNamedToolChoice>(*r->tool_choice);
  EXPECT_EQ(named.type, "none");
  // The unknown member stays with the function object it was found in and does not move up to the
  // tool choice.
  EXPECT_EQ(json::to_text(json::Value(named.function.extra_fields)), R"({"x":1})");
  EXPECT_EQ(std::get<ResponseFormatJsonSchema>(*r->response_format).type, "text");
}

// The copy is changed at three depths: the request's unknown keys, a message's unknown keys and
// the list of content parts. If the clone shared storage with the original at one of these, the
// original's text would change too.
TEST(RequestReader, CloneIsIndependent) {
  auto r = deserialize_create_chat_completion_request(
      R"({"messages":[{"role":"user","content":[{"type":"text","text":"a","k":{"z":1,"a":2}}],"name":"n"}],"seed":1,"x":[1,2]})");
  ASSERT_TRUE(r.ok());
  CreateChatCompletionRequest copy = r->clone();
  // The text is taken before the copy is touched, so the last check compares against the untouched
  // state.
  const std::string before = serialize_create_chat_completion_request(*r);
  EXPECT_EQ(serialize_create_chat_completion_request(copy), before);
  copy.extra_fields.put("seed", json::Value(2));
  copy.messages[0].extra_fields.take("name");
  std::get<std::vector<ChatCompletionRequestMessageContentPart>>(*copy.messages[0].content).clear();
  EXPECT_EQ(serialize_create_chat_completion_request(*r), before);
}

// The output is compared byte for byte, so member order, spacing and number form all count. The
// name identifies the case when it fails.
struct RoundTrip {
  const char* name;
  const char* in;
  const char* out;
};

// Known fields are written in a fixed order whatever the input order was, and unknown keys follow
// in the order of first appearance. Model and messages are always written, with an empty string
// for an absent model. Within a function tool call, arguments come before name, and within a
// custom one, input before name. A value that fits no typed form is held raw, so its members keep
// the caller's order.
TEST(RequestWriter, RoundTripsAreByteExact) {
  // Repeated unknown keys keep the first place and the last value: seed 1 then 2 is written once
  // as 2. A text part with a repeated text fails the typed form, is held raw and follows the same
  // rule, giving "b". Unknown integers stay integers, but 18446744073709551616 is 2 to the power
  // 64, too large for 64 bits, and becomes a float. An escaped slash is written plain, and the
  // accented letter is written as its two UTF-8 bytes.
  const RoundTrip cases[] = {
      {"known fields in order, repeated unknown key first place last value",
       R"({"seed":1,"messages":[{"content":"hi","name":"n","role":"user"}],"seed":2,"model":"m","temperature":1,"stop":null,"x":"\u001f"})",
       R"({"model":"m","messages":[{"role":"user","content":"hi","name":"n"}],"temperature":1.0,"stop":null,"seed":2,"x":"\u001f"})"},
      {"model and messages only", R"({"messages":[]})", R"({"model":"","messages":[]})"},
      {"nulls written as null",
       R"({"messages":[{"role":"user","content":null}],"temperature":null,"max_tokens":null,"top_p":null,"stop":null,"stream_options":null,"reasoning_effort":null})",
       R"({"model":"","messages":[{"role":"user","content":null}],"temperature":null,"max_tokens":null,"top_p":null,"stop":null,"stream_options":null,"reasoning_effort":null})"},
      {"optional members given as null are left out",
       R"({"messages":[{"role":"user","tool_calls":null,"tool_call_id":null}],"models":null,"stream":null,"tools":null,"tool_choice":null,"response_format":null})",
       R"({"model":"","messages":[{"role":"user"}]})"},
      {"every member",
       R"({"reasoning_effort":"low","response_format":{"type":"json_object"},"tool_choice":"auto","tools":[],"stream_options":{},"stream":false,"stop":[],"top_p":0.5,"max_tokens":4294967295,"temperature":0.00001,"messages":[],"models":["a","b"],"model":"m"})",
       R"({"model":"m","models":["a","b"],"messages":[],"temperature":0.00001,"max_tokens":4294967295,"top_p":0.5,"stop":[],"stream":false,"stream_options":{},"tools":[],"tool_choice":"auto","response_format":{"type":"json_object"},"reasoning_effort":"low"})"},
      {"numbers keep their kind in unknown keys",
       R"({"messages":[],"a":1,"b":1.0,"c":1e2,"d":-3,"e":1e16,"f":0.000001,"g":18446744073709551616})",
       R"({"model":"","messages":[],"a":1,"b":1.0,"c":100.0,"d":-3,"e":1e+16,"f":1e-6,"g":1.8446744073709552e+19})"},
      {"escapes", R"({"messages":[{"role":"u\"\\\/\b\f\n\r\t\u0001é"}]})",
       "{\"model\":\"\",\"messages\":[{\"role\":\"u\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\xC3\xA9\"}]}"},
      {"tools",
       R"({"messages":[],"tools":[{"y":1,"type":"function","function":{"x":1,"strict":null,"parameters":{"b":1,"a":2},"description":"d","name":"f"}},{"type":"retrieval","z":[]},{"type":"function","function":null}]})",
       R"({"model":"","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"b":1,"a":2},"strict":null,"x":1},"y":1},{"type":"retrieval","z":[]},{"type":"function"}]})"},
      {"parameters null reads as none", R"({"messages":[],"tools":[{"type":"function","function":{"name":"f","parameters":null,"strict":false}}]})",
       R"({"model":"","messages":[],"tools":[{"type":"function","function":{"name":"f","strict":false}}]})"},
      {"tool choice named, mode, raw",
       R"({"messages":[],"tool_choice":{"z":0,"function":{"y":1,"name":"f"},"type":"function"}})",
       R"({"model":"","messages":[],"tool_choice":{"type":"function","function":{"name":"f","y":1},"z":0}})"},
      {"tool choice raw object without type", R"({"messages":[],"tool_choice":{"function":{"name":"f"}}})",
       R"({"model":"","messages":[],"tool_choice":{"function":{"name":"f"}}})"},
      {"tool choice repeated type held raw, last value", R"({"messages":[],"tool_choice":{"type":"a","function":{"name":"f"},"type":"b"}})",
       R"({"model":"","messages":[],"tool_choice":{"type":"b","function":{"name":"f"}}})"},
      {"tool choice number", R"({"messages":[],"tool_choice":5})", R"({"model":"","messages":[],"tool_choice":5})"},
      {"json schema with strict null",
       R"({"messages":[],"response_format":{"type":"json_schema","json_schema":{"name":"n","strict":null}}})",
       R"({"model":"","messages":[],"response_format":{"type":"json_schema","json_schema":{"name":"n","strict":null}}})"},
      {"json schema with every member and extras",
       R"({"messages":[],"response_format":{"q":1,"json_schema":{"z":2,"strict":true,"schema":{"type":"object"},"description":"d","name":"n"},"type":"json_schema"}})",
       R"({"model":"","messages":[],"response_format":{"type":"json_schema","json_schema":{"name":"n","description":"d","schema":{"type":"object"},"strict":true,"z":2},"q":1}})"},
      {"json schema null members are not written",
       R"({"messages":[],"response_format":{"type":"json_schema","json_schema":{"name":"n","description":null,"schema":null}}})",
       R"({"model":"","messages":[],"response_format":{"type":"json_schema","json_schema":{"name":"n"}}})"},
      {"simple format keeps an unreadable json_schema",
       R"({"messages":[],"response_format":{"json_schema":{"strict":true},"type":"json_schema"}})",
       R"({"model":"","messages":[],"response_format":{"type":"json_schema","json_schema":{"strict":true}}})"},
      {"content parts of every form",
       R"({"messages":[{"role":"user","content":[{"text":"a","type":"text","image_url":{"url":"u"}},{"type":"image_url","image_url":{"detail":null,"url":"u","q":1},"p":2},{"type":"input_audio","input_audio":{"format":"wav","data":"d","r":3}},{"type":"file","file":{"filename":"f","file_id":null,"s":4}},{"type":"file","file":{}},{"type":"refusal","refusal":"no","t":5},1,"x",null,[1],{"type":"input_audio","input_audio":{"data":"d"}},{"type":"text","text":"a","text":"b"},{"type":"text","text":null},{"type":1,"text":"a"},{"type":"image_url","image_url":"u"}]}]})",
       R"({"model":"","messages":[{"role":"user","content":[{"type":"text","text":"a","image_url":{"url":"u"}},{"type":"image_url","image_url":{"url":"u","q":1},"p":2},{"type":"input_audio","input_audio":{"data":"d","format":"wav","r":3}},{"type":"file","file":{"filename":"f","s":4}},{"type":"file","file":{}},{"type":"refusal","refusal":"no","t":5},1,"x",null,[1],{"type":"input_audio","input_audio":{"data":"d"}},{"type":"text","text":"b"},{"type":"text","text":null},{"type":1,"text":"a"},{"type":"image_url","image_url":"u"}]}]})"},
      {"tool calls, function and custom",
       R"({"messages":[{"role":"assistant","tool_calls":[{"type":"function","function":{"name":"f","arguments":"{}","strict":true},"id":"a","index":0},{"id":"b","type":"custom","custom":{"name":"n","input":"x"},"function":"oops"}],"tool_call_id":"t"}]})",
       R"({"model":"","messages":[{"role":"assistant","tool_calls":[{"id":"a","type":"function","function":{"arguments":"{}","name":"f","strict":true},"index":0},{"id":"b","type":"custom","custom":{"input":"x","name":"n"},"function":"oops"}],"tool_call_id":"t"}]})"},
      {"empty tool call list", R"({"messages":[{"role":"assistant","tool_calls":[]}]})",
       R"({"model":"","messages":[{"role":"assistant","tool_calls":[]}]})"},
  };
  // The case name is printed on failure in place of the input, since many inputs are too long to
  // recognise quickly.
  for (const RoundTrip& c : cases) EXPECT_EQ(round_trip(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace sorvane::openai_compat
