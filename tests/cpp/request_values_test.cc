// Request members as JSON values, and reading members back from JSON values.
#include <gtest/gtest.h>

#include <string>

#include "gateway/openai_compat/api/chat_completions/request.h"
#include "json/reader.h"

namespace sorvane::openai_compat {
namespace {

// Checks how request members turn into JSON values and back by comparing exact text, so key order
// is part of the result. Input becomes a raw value through parse or a typed member through read,
// then passes through one conversion function and json::to_text. Typed members come out in a fixed
// order and unknown keys follow in the order sent. The last test instead takes one member out of
// an object and checks what is left in it.
json::Value parse(const char* text) { return *json::parse_value(text); }

// EXPECT_TRUE records a failure without ending the test, so value() is reached either way and
// `text` has to read as T.
template <class T>
T read(const char* text) {
  auto r = json::from_text<T>(text);
  EXPECT_TRUE(r.ok()) << text;
  return std::move(r).value();
}

// The shape decides the variant, not the "type" text: a call of type "custom" with a complete
// "function" object is read as a function call. The function variant wins when both objects are
// complete, and "custom" then stays as an unknown key; a "function" without "arguments" lets the
// custom variant match instead.
TEST(RequestValues, ToolCallUnionFromValue) {
  struct Case {
    const char* value;
    const char* result;  // the value written back, or the error text
  };
  // A missing "id", or "arguments" given as an object instead of a string, ends in the same error
  // as a value that is no object at all.
  const Case cases[] = {
      {R"({"type":"function","function":{"name":"f","arguments":"{}"},"id":"a"})",
       R"({"id":"a","type":"function","function":{"arguments":"{}","name":"f"}})"},
      {R"({"id":"a","type":"custom","function":{"arguments":"{}","name":"f"}})",
       R"({"id":"a","type":"custom","function":{"arguments":"{}","name":"f"}})"},
      {R"({"id":"a","type":"custom","custom":{"name":"n","input":"x"},"function":{"name":"f"}})",
       R"({"id":"a","type":"custom","custom":{"input":"x","name":"n"},"function":{"name":"f"}})"},
      {R"({"id":"a","type":"t","function":{"arguments":"1","name":"f"},"custom":{"input":"x","name":"n"}})",
       R"({"id":"a","type":"t","function":{"arguments":"1","name":"f"},"custom":{"input":"x","name":"n"}})"},
      {R"({"id":"a","type":"function","function":{"arguments":"{}","name":"f","strict":true},"index":0})",
       R"({"id":"a","type":"function","function":{"arguments":"{}","name":"f","strict":true},"index":0})"},
      {R"("call")", "data did not match any variant of untagged enum ChatCompletionMessageToolCallUnion"},
      {"5", "data did not match any variant of untagged enum ChatCompletionMessageToolCallUnion"},
      {"[]", "data did not match any variant of untagged enum ChatCompletionMessageToolCallUnion"},
      {"null", "data did not match any variant of untagged enum ChatCompletionMessageToolCallUnion"},
      {R"({"type":"function","function":{"name":"f","arguments":"{}"}})",
       "data did not match any variant of untagged enum ChatCompletionMessageToolCallUnion"},
      {R"({"id":"a","type":"function","function":{"name":"f","arguments":{}}})",
       "data did not match any variant of untagged enum ChatCompletionMessageToolCallUnion"},
  };
  for (const Case& c : cases) {
    auto r = tool_call_union_from_value(parse(c.value));
    // Success and failure are folded into one string, so a case with the wrong outcome shows up as
    // a text mismatch.
    std::string got = r.ok() ? json::to_text(message_tool_call_to_value(*r)) : r.error().to_string();
    EXPECT_EQ(got, c.result) << c.value;
  }
}

TEST(RequestValues, CustomToolCallPutsInputBeforeName) {
  auto call = read<ChatCompletionMessageCustomToolCall>(R"({"z":1,"custom":{"q":2,"name":"n","input":"i"},"type":"custom","id":"c"})");
  EXPECT_EQ(json::to_text(custom_tool_call_to_value(call)),
            R"({"id":"c","type":"custom","custom":{"input":"i","name":"n","q":2},"z":1})");
}

TEST(RequestValues, ToolChoiceAndResponseFormat) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A string is not checked against a list of known choices, and a value such as 5 is kept as it
  // is. The object with "type" and "function" is put in typed order, while {"b":1,"a":[true]}
  // keeps b before a.
  for (const Case& c : {Case{R"("auto")", R"("auto")"}, Case{R"("anything")", R"("anything")"}, Case{"5", "5"},
                        Case{R"({"b":1,"a":[true]})", R"({"b":1,"a":[true]})"},
                        Case{R"({"x":0,"function":{"y":1,"name":"f"},"type":"function"})",
                             R"({"type":"function","function":{"name":"f","y":1},"x":0})"}})
    EXPECT_EQ(json::to_text(tool_choice_to_value(read<ChatCompletionToolChoiceOption>(c.in))), c.out) << c.in;

  // An explicit null "strict" is kept but moves behind "name"; for "text" the type goes first and
  // b, a stay as sent.
  for (const Case& c :
       {Case{R"({"type":"json_schema","json_schema":{"name":"n","x":1}})", R"({"type":"json_schema","json_schema":{"name":"n","x":1}})"},
        Case{R"({"type":"json_schema","json_schema":{"strict":null,"name":"n"}})",
             R"({"type":"json_schema","json_schema":{"name":"n","strict":null}})"},
        Case{R"({"b":2,"type":"text","a":1})", R"({"type":"text","b":2,"a":1})"}})
    EXPECT_EQ(json::to_text(response_format_to_value(read<ChatCompletionResponseFormat>(c.in))), c.out) << c.in;
}

TEST(RequestValues, ToolsStreamOptionsAndContent) {
  EXPECT_EQ(json::to_text(chat_completion_tool_to_value(read<ChatCompletionTool>(R"({"k":1,"type":"x"})"))),
            R"({"type":"x","k":1})");
  // Nulls are not treated alike: "strict":null is written back while "description":null
  // disappears. An empty "parameters" object counts as given and stays.
  EXPECT_EQ(json::to_text(serialize_tool_list_value(read<std::vector<ChatCompletionTool>>(
                R"([{"type":"function","function":{"strict":null,"parameters":{},"name":"f"}},{"type":"function","function":{"name":"g","description":null}}])"))),
            R"([{"type":"function","function":{"name":"f","parameters":{},"strict":null}},{"type":"function","function":{"name":"g"}}])");
  // The null state and a present value without members must stay apart: one writes null, the other
  // {}.
  EXPECT_EQ(json::to_text(serialize_stream_options_value(json::ThreeState<ChatCompletionStreamOptions>::null())), "null");
  EXPECT_EQ(json::to_text(serialize_stream_options_value(ChatCompletionStreamOptions{})), "{}");
  EXPECT_EQ(json::to_text(serialize_content_part_value(json::ThreeState<ChatCompletionRequestMessageContent>::null())),
            "null");
  // Parts are not narrowed to known types: an object without "type" and even an empty list come
  // back unchanged.
  EXPECT_EQ(json::to_text(serialize_content_part_value(read<ChatCompletionRequestMessageContent>(
                R"([{"type":"image_url","image_url":{"url":"u","z":1}},{"a":{"b":[1,{"c":null}]}},[]])"))),
            R"([{"type":"image_url","image_url":{"url":"u","z":1}},{"a":{"b":[1,{"c":null}]}},[]])");
  EXPECT_EQ(json::to_text(serialize_content_part_value(read<ChatCompletionRequestMessageContent>("[]"))), "[]");
  EXPECT_EQ(json::to_text(file_part_to_value(read<ChatCompletionRequestMessageContentPartFile>(
                R"({"file":{"filename":"f","x":1,"file_id":"i","file_data":"d"},"type":"file","y":2})"))),
            R"({"type":"file","file":{"file_data":"d","file_id":"i","filename":"f","x":1},"y":2})");
  EXPECT_EQ(json::to_text(refusal_part_to_value(read<ChatCompletionRequestMessageContentPartRefusal>(
                R"({"y":2,"refusal":"r","type":"refusal"})"))),
            R"({"type":"refusal","refusal":"r","y":2})");
}

TEST(RequestValues, OptionalF64FieldFromMap) {
  struct Case {
    const char* object;
    const char* key;
    const char* result;  // "absent", "null" or the number
    const char* left;
  };
  // Taking the member out moves the last entry into its place: a, temperature, b, c becomes a, c,
  // b. A value that is no number reads as absent, yet its key is removed all the same. Integers
  // come back as doubles, so 2 prints as 2.0.
  const Case cases[] = {
      {R"({"a":1,"temperature":2,"b":3,"c":4})", "temperature", "2.0", R"({"a":1,"c":4,"b":3})"},
      {R"({"a":1,"temperature":0.5})", "temperature", "0.5", R"({"a":1})"},
      {R"({"a":1})", "temperature", "absent", R"({"a":1})"},
      {R"({"temperature":null,"a":1})", "temperature", "null", R"({"a":1})"},
      {R"({"temperature":-3,"a":1})", "temperature", "-3.0", R"({"a":1})"},
      {R"({"temperature":"1","a":1})", "temperature", "absent", R"({"a":1})"},
      {R"({"temperature":true,"a":1})", "temperature", "absent", R"({"a":1})"},
      {R"({"temperature":{},"a":1})", "temperature", "absent", R"({"a":1})"},
  };
  for (const Case& c : cases) {
    json::Object o = parse(c.object).as_object();
    json::ThreeState<double> v = optional_f64_field_from_map(o, c.key);
    std::string got;
    if (v.is_absent())
      got = "absent";
    else if (v.is_null())
      got = "null";
    else
      got = json::to_text(json::Value(*v));
    EXPECT_EQ(got, c.result) << c.object;
    EXPECT_EQ(json::to_text(json::Value(o)), c.left) << c.object;
  }
}

}  // namespace
}  // namespace sorvane::openai_compat
