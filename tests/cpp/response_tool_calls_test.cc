// Tool calls: which form an element reads as, how it is written back, and the failures.
#include <gtest/gtest.h>

#include <string>

#include "gateway/openai_compat/api/chat_completions/tool_calls.h"

namespace sorvane::openai_compat {
namespace {

// Reads a "tool_calls" value from text and writes it back as the member of an object.
struct ListOutcome {
  // True only when the list was read and the end-of-text check passed too; a failure of either
  // leaves the reader's error in text.
  bool ok = false;
  std::string text;  // {"tool_calls":...} on success, the error text otherwise
};

// The optional separates two inputs that look alike: "null" leaves it empty and is written back as
// "tool_calls":null, while "[]" gives a list with no calls and is written as "tool_calls":[].
ListOutcome round_trip(std::string_view text) {
  json::Reader r(text);
  std::optional<ToolCallList> calls;
  // The end of the text is checked only once the list has been read, so the error returned belongs
  // to whichever step failed first.
  if (!deserialize_message_tool_call_union(r, calls) || !r.finish_text()) return {false, r.error().to_string()};
  // The serializer adds just the member, key included, so the braces around it are put in here by
  // hand.
  std::string out = "{";
  json::ObjectWriter w(out);
  serialize_tool_calls(w, calls);
  out += '}';
  return {true, out};
}

struct Case {
  const char* name;
  const char* input;
  const char* output;  // written back, or the error text
  // Checked apart from output, because a returned text alone does not tell a written list from an
  // error.
  bool ok;
};

// The members present decide the form, not the value of "type": an element with "type":"custom"
// and a complete function object still reads as the function form. The attempts go in order:
// function as sent, custom as sent, then function with the left-out parts filled in. That is why
// custom_form_before_filled_function stays custom, although its function lacks just "arguments".
TEST(ResponseToolCalls, ReadsFormsAndWritesThemBack) {
  // Outputs have a fixed order whatever the input had: id, type, the form's own object, then the
  // remaining members as they came. When both forms are valid, "custom" is therefore kept behind
  // "function". A failed element is reported at the character after it: ["x"] fails at column 5,
  // the closing bracket. A value that is no list fails at column 0, before anything is consumed.
  const Case cases[] = {
      {"null_is_none", "null", R"({"tool_calls":null})", true},
      {"empty_list", "[]", R"({"tool_calls":[]})", true},
      {"function_form_in_declared_order",
       R"([{"type":"function","function":{"name":"f","arguments":"{}"},"id":"a"}])",
       R"({"tool_calls":[{"id":"a","type":"function","function":{"arguments":"{}","name":"f"}}]})", true},
      {"function_form_keeps_type_custom", R"([{"id":"a","type":"custom","function":{"arguments":"{}","name":"f"}}])",
       R"({"tool_calls":[{"id":"a","type":"custom","function":{"arguments":"{}","name":"f"}}]})", true},
      {"custom_form_with_unusable_function",
       R"([{"id":"a","type":"custom","custom":{"name":"n","input":"x"},"function":"oops"}])",
       R"({"tool_calls":[{"id":"a","type":"custom","custom":{"input":"x","name":"n"},"function":"oops"}]})", true},
      {"both_valid_is_function_form",
       R"([{"id":"a","type":"function","custom":{"input":"x","name":"n"},"function":{"arguments":"","name":"f"}}])",
       R"({"tool_calls":[{"id":"a","type":"function","function":{"arguments":"","name":"f"},"custom":{"input":"x","name":"n"}}]})",
       true},
      {"unknown_member_inside_function", R"([{"id":"a","type":"function","function":{"name":"f","arguments":"1","strict":true}}])",
       R"({"tool_calls":[{"id":"a","type":"function","function":{"arguments":"1","name":"f","strict":true}}]})", true},
      {"two_calls_keep_order",
       R"([{"id":"1","type":"function","function":{"arguments":"","name":"a"},"index":0},{"id":"2","type":"x","custom":{"input":"","name":"b"}}])",
       R"({"tool_calls":[{"id":"1","type":"function","function":{"arguments":"","name":"a"},"index":0},{"id":"2","type":"x","custom":{"input":"","name":"b"}}]})",
       true},
      {"missing_id", R"([{"type":"function","function":{"arguments":"{}","name":"f"}}])",
       "data did not match any variant of untagged enum ChatCompletionMessageToolCallUnion at line 1 column 62", false},
      // Parts that providers leave out: a missing or null "type" reads as "function", missing or
      // null "arguments" as "{}". The forms as sent are tried first.
      {"function_without_arguments", R"([{"id":"a","type":"function","function":{"name":"f"}}])",
       R"({"tool_calls":[{"id":"a","type":"function","function":{"arguments":"{}","name":"f"}}]})", true},
      {"function_form_without_type", R"([{"id":"hY8Kay6xf","function":{"name":"get_file","arguments":"{}"},"index":0}])",
       R"({"tool_calls":[{"id":"hY8Kay6xf","type":"function","function":{"arguments":"{}","name":"get_file"},"index":0}]})", true},
      {"null_type_and_null_arguments", R"([{"type":null,"id":"a","function":{"arguments":null,"name":"f"}}])",
       R"({"tool_calls":[{"id":"a","type":"function","function":{"arguments":"{}","name":"f"}}]})", true},
      {"custom_form_before_filled_function", R"([{"id":"a","type":"custom","custom":{"name":"n","input":"x"},"function":{"name":"f"}}])",
       R"({"tool_calls":[{"id":"a","type":"custom","custom":{"input":"x","name":"n"},"function":{"name":"f"}}]})", true},
      {"without_type_and_name", R"([{"id":"a","function":{"arguments":"{}"}}])",
       "data did not match any variant of untagged enum ChatCompletionMessageToolCallUnion at line 1 column 42", false},
      {"without_type_repeated_id", R"([{"id":"a","id":"a","function":{"name":"f"}}])",
       "data did not match any variant of untagged enum ChatCompletionMessageToolCallUnion at line 1 column 45", false},
      {"arguments_as_object", R"([{"id":"a","type":"function","function":{"name":"f","arguments":{}}}])",
       "data did not match any variant of untagged enum ChatCompletionMessageToolCallUnion at line 1 column 69", false},
      {"string_element", R"(["x"])",
       "data did not match any variant of untagged enum ChatCompletionMessageToolCallUnion at line 1 column 5", false},
      {"null_element", R"([null])",
       "data did not match any variant of untagged enum ChatCompletionMessageToolCallUnion at line 1 column 6", false},
      {"repeated_id", R"([{"id":"a","id":"a","type":"function","function":{"arguments":"","name":"f"}}])",
       "data did not match any variant of untagged enum ChatCompletionMessageToolCallUnion at line 1 column 78", false},
      {"object_instead_of_list", "{}", "invalid type: map, expected a sequence at line 1 column 0", false},
  };
  for (const Case& c : cases) {
    ListOutcome got = round_trip(c.input);
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the text in the
    // message shows what a wrong outcome produced.
    EXPECT_EQ(got.ok, c.ok) << c.name << ": " << got.text;
    EXPECT_EQ(got.text, c.output) << c.name;
  }
}

// The same rules for calls held as parsed values instead of text. The unknown member k must stay
// inside "custom", while "function" and z stay on the call itself.
TEST(ResponseToolCalls, ValueFormsMatchTheTextForms) {
  json::Value v = json::parse_value(
                      R"({"id":"a","type":"custom","custom":{"name":"n","input":"x","k":1},"function":"oops","z":[]})")
                      .value();
  auto call = tool_call_union_from_value(v);
  ASSERT_TRUE(call.ok());
  // Index 1 is the custom form, chosen because the string "oops" cannot serve as a function
  // object. This has to stop the test on a mismatch, since std::get<1> below throws for the other
  // form.
  ASSERT_EQ(call->index(), 1u);
  EXPECT_EQ(json::to_text(message_tool_call_to_value(*call)),
            R"({"id":"a","type":"custom","custom":{"input":"x","name":"n","k":1},"function":"oops","z":[]})");
  // Writing the custom call directly and writing it through the union must agree, so callers may
  // use either.
  EXPECT_EQ(json::to_text(custom_tool_call_to_value(std::get<1>(*call))),
            json::to_text(message_tool_call_to_value(*call)));

  ToolCallList list;
  list.push_back(ChatCompletionMessageToolCall{"i", "function", Function{"{}", "f", {}}, {}});
  // Moving the call out comes after the comparisons that still read it; from here on only the list
  // holds it.
  list.push_back(std::move(*call));
  EXPECT_EQ(json::to_text(serialize_tool_call_list_value(list)),
            R"([{"id":"i","type":"function","function":{"arguments":"{}","name":"f"}},)"
            R"({"id":"a","type":"custom","custom":{"input":"x","name":"n","k":1},"function":"oops","z":[]}])");
  // A list without calls is still an array here; null is reserved for a list that is not there.
  EXPECT_EQ(json::to_text(serialize_tool_call_list_value({})), "[]");

  // A string, null, an array, and an object with neither "function" nor "custom": none can be
  // completed by filling in defaults.
  for (const char* bad : {R"("x")", "null", "[]", R"({"id":"a","type":"function"})"}) {
    auto r = tool_call_union_from_value(json::parse_value(bad).value());
    ASSERT_FALSE(r.ok()) << bad;
    // The message lacks the line and column seen in the text cases, because a parsed value has no
    // position to report.
    EXPECT_EQ(r.error().to_string(), "data did not match any variant of untagged enum ChatCompletionMessageToolCallUnion");
  }
}

}  // namespace
}  // namespace sorvane::openai_compat
