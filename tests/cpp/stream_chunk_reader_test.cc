// Stream chunk wire types: read from an upstream event's data text and written back in the
// caller's member order, and the reader's refusals as the provider's decode error.
#include <gtest/gtest.h>

#include <string>

#include "gateway/openai_compat/api/chat_completions/stream.h"

namespace sorvane::openai_compat {
namespace {

// Reads a chunk and writes the wire type straight back, with no neutral form and no index state
// between. Tool indexes therefore come out as read, so an index 7 stays 7, and unknown keys keep
// the order they were sent in. A refusal becomes "ERROR: " text, so a case that should have parsed
// fails with the reader's message in view.
std::string round_trip(std::string_view data) {
  auto chunk = parse_openai_stream_chunk("deepseek", data);
  if (!chunk.ok()) return "ERROR: " + chunk.error().message();
  return create_chat_completion_stream_response_to_text(*chunk);
}

// The required members in output order, left without a closing brace so that more can be appended.
// It is 79 characters long, and many expected error columns build on that: in "second_object" the
// closing brace is column 80 and the trailing text starts at 81.
constexpr std::string_view kHead = R"({"id":"c","choices":[],"created":1,"model":"m","object":"chat.completion.chunk")";

// Appends top-level members and closes the object. The argument is empty or starts with a comma.
// Used for input as well as expected output, so with output the order of the members matters.
std::string with_members(std::string_view members) { return std::string(kHead) + std::string(members) + "}"; }
// Wraps one choice in an otherwise complete chunk already in output order, so a difference in a
// round trip comes from the choice itself.
std::string with_choice(std::string_view choice) {
  // The choice starts at column 22, after 21 fixed characters. An empty choice thus ends at column
  // 23, where its missing index is reported.
  return R"({"id":"c","choices":[)" + std::string(choice) + R"(],"created":1,"model":"m","object":"chat.completion.chunk"})";
}
// Input form of a delta case. It leaves out "finish_reason" on purpose, so each of these cases
// also passes through the reader's handling of its absence.
std::string with_delta(std::string_view delta) {
  // Nine more characters come before the delta, which starts at column 31. The columns of the
  // refused deltas count from there.
  return with_choice(R"({"delta":)" + std::string(delta) + R"(,"index":0})");
}
// Expected form matching with_delta(): the same choice with the null "finish_reason" that the
// writer adds. Using with_delta() for the expected text would fail for that reason alone.
std::string delta_out(std::string_view delta) {
  return with_choice(R"({"delta":)" + std::string(delta) + R"(,"finish_reason":null,"index":0})");
}

// A readable chunk and its exact rewritten text. The name is printed on failure, as the loop
// otherwise gives no hint which row was wrong.
struct Case {
  const char* name;
  std::string input;
  std::string output;
};

// Pins how read values are written again. Declared members come first in a fixed order, then
// unknown ones in the order sent. Nulls depend on the member: "content", "refusal", "usage",
// "moderation", "service_tier" and "logprobs" keep theirs, while a null "role", "function_call",
// "tool_calls" or "system_fingerprint" is dropped. A null token count in the usage stays, but a
// null "cached_tokens" in its details goes.
TEST(StreamChunkReader, RoundTrips) {
  const Case cases[] = {
      {"minimal", "\r\n " + with_members("") + "\t\n", with_members("")},
      {"declared_order",
       R"({"object":"chat.completion","model":"m","created":0,"choices":[],"id":"c","x":1,"x":2,"y":{"b":[1.0,-0,18446744073709551616]}})",
       R"({"id":"c","choices":[],"created":0,"model":"m","object":"chat.completion","x":2,"y":{"b":[1.0,-0.0,1.8446744073709552e+19]}})"},
      {"usage_and_three_states_null", with_members(R"(,"usage":null,"service_tier":null,"moderation":null,"system_fingerprint":null)"),
       with_members(R"(,"moderation":null,"service_tier":null,"usage":null)")},
      {"usage_details",
       with_members(R"(,"usage":{"total_tokens":3,"prompt_tokens":1,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":null},"completion_tokens_details":{"cached_tokens":1},"u":0})"),
       with_members(R"(,"usage":{"completion_tokens":2,"prompt_tokens":1,"total_tokens":3,"completion_tokens_details":{"cached_tokens":1},"prompt_tokens_details":{},"u":0})")},
      {"escaped_key_is_claimed", R"({"\u0069d":"c","choices":[],"created":1,"model":"m","object":"o","ID":1})",
       R"({"id":"c","choices":[],"created":1,"model":"m","object":"o","ID":1})"},
      {"choice_finish_reason_always_written", with_choice(R"({"index":4294967295,"delta":{},"finish_reason":null})"),
       with_choice(R"({"delta":{},"finish_reason":null,"index":4294967295})")},
      {"choice_members", with_choice(R"({"x":1,"logprobs":null,"finish_reason":"stop","index":1,"delta":{"role":"assistant"}})"),
       with_choice(R"({"delta":{"role":"assistant"},"finish_reason":"stop","index":1,"logprobs":null,"x":1})")},
      {"delta_nulls", with_delta(R"({"content":null,"refusal":null,"role":null,"function_call":null,"tool_calls":null})"),
       delta_out(R"({"content":null,"refusal":null})")},
      {"delta_in_declared_order",
       with_delta(R"({"reasoning_content":"r","tool_calls":[],"role":"assistant","refusal":"no","function_call":{"name":"f","arguments":"{","x":1},"content":"hi"})"),
       delta_out(R"({"content":"hi","function_call":{"arguments":"{","name":"f","x":1},"refusal":"no","role":"assistant","tool_calls":[],"reasoning_content":"r"})")},
      {"tool_call_chunks",
       with_delta(R"({"tool_calls":[{"type":"function","function":{"arguments":"","name":"f"},"id":"t","index":0},{"index":1,"function":{},"id":null,"type":null,"e":[]},{"index":2,"function":null}]})"),
       delta_out(R"({"tool_calls":[{"index":0,"id":"t","function":{"arguments":"","name":"f"},"type":"function"},{"index":1,"function":{},"e":[]},{"index":2}]})")},
      {"logprobs",
       with_choice(R"({"delta":{},"index":0,"logprobs":{"content":[{"token":"a","logprob":-1,"top_logprobs":[]}],"refusal":null}})"),
       with_choice(R"({"delta":{},"finish_reason":null,"index":0,"logprobs":{"content":[{"token":"a","bytes":null,"logprob":-1.0,"top_logprobs":[]}],"refusal":null}})")},
      {"choice_without_delta", with_choice(R"({"content_filter_results":{"hate":{"filtered":false}},"index":0})"),
       with_choice(R"({"delta":{},"finish_reason":null,"index":0,"content_filter_results":{"hate":{"filtered":false}}})")},
      {"tool_call_chunks_without_index_take_their_position",
       with_delta(R"({"tool_calls":[{"id":"a","function":{"name":"f"}},{"index":7},{"id":"c"},{"index":0,"id":"d"}]})"),
       delta_out(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"f"}},{"index":7},{"index":2,"id":"c"},{"index":0,"id":"d"}]})")},
      // A count a provider does not know, sent as null (as in the first chunk of a stream), is
      // written back as null; the content of a structured-output delta sent as an object is its
      // compact text.
      {"usage_null_counts", with_members(R"(,"usage":{"completion_tokens":null,"prompt_tokens":26,"total_tokens":null,"cache_read_input_tokens":0})"),
       with_members(R"(,"usage":{"completion_tokens":null,"prompt_tokens":26,"total_tokens":null,"cache_read_input_tokens":0})")},
      {"delta_content_object", with_delta(R"({"content":{"a":[1, {"b":null}],"a":2}})"), delta_out(R"({"content":"{\"a\":2}"})")},
      {"moderation",
       with_members(R"(,"moderation":{"output":{"code":"c","message":"m","type":"t","param":null,"param":1},"input":{"model":"x","results":[],"type":"t"}})"),
       with_members(R"(,"moderation":{"input":{"model":"x","results":[],"type":"t"},"output":{"code":"c","message":"m","type":"t","param":1}})")},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.input), c.output) << c.name;
}

// Pins the wording, position and precedence of refusals. When several members are missing, the
// first in declared order is named: with only "prompt_tokens" present, the usage reports
// "completion_tokens", not "total_tokens". A duplicate is refused even if the first value was
// null, as with "role". A choice lacking both delta and index complains about the index alone,
// since a missing delta is accepted.
TEST(StreamChunkReader, RefusalsAreDecodeErrors) {
  // Puts a usage value behind the 79 characters of kHead and 9 of its own key, so the value starts
  // at column 89.
  auto usage = [](std::string_view u) { return with_members(R"(,"usage":)" + std::string(u)); };
  // The column depends on the kind of error. A wrong scalar is reported at its last character, so
  // 1.0 at columns 21 to 23 gives 23. A wrong list or object is reported just before its opening
  // bracket, hence column 0 for "[]". A missing member points at the closing brace, and a
  // duplicate at the end of the second key. A moderation outcome that fits neither shape is
  // reported at the brace closing the whole moderation object, even when the cause is a repeated
  // key inside; broken syntax keeps its own message and place.
  const struct {
    const char* name;
    std::string input;
    // The text after the provider prefix, which the loop adds, so rows hold just the reader's own
    // words and position.
    const char* message;
  } cases[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"blank", " \r\n\t", "EOF while parsing a value at line 2 column 1"},
      {"empty_object", "{}", "missing field `id` at line 1 column 2"},
      {"array", "[]", "invalid type: sequence, expected struct CreateChatCompletionStreamResponse at line 1 column 0"},
      {"number", "5", "invalid type: integer `5`, expected struct CreateChatCompletionStreamResponse at line 1 column 1"},
      {"not_json", "data", "expected value at line 1 column 1"},
      {"second_object", with_members("") + "{}", "trailing characters at line 1 column 81"},
      {"no_choices", R"({"id":"c","created":1,"model":"m","object":"o"})", "missing field `choices` at line 1 column 47"},
      {"no_created_model_object", R"({"id":"c","choices":[]})", "missing field `created` at line 1 column 23"},
      {"choices_null", R"({"id":"c","choices":null})", "invalid type: null, expected a sequence at line 1 column 24"},
      {"choices_trailing_comma", R"({"id":"c","choices":[{"delta":{},"index":0},]})", "trailing comma at line 1 column 45"},
      {"created_float", R"({"id":"c","created":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 23"},
      {"created_negative", R"({"id":"c","created":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 22"},
      {"created_string", R"({"id":"c","created":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 23"},
      {"id_twice", R"({"id":"c","id":"c"})", "duplicate field `id` at line 1 column 14"},
      {"usage_twice", R"({"id":"c","usage":null,"usage":null})", "duplicate field `usage` at line 1 column 30"},
      {"usage_without_total", usage(R"({"prompt_tokens":1,"completion_tokens":1})"), "missing field `total_tokens` at line 1 column 129"},
      {"usage_without_completion_and_total", usage(R"({"prompt_tokens":1})"), "missing field `completion_tokens` at line 1 column 107"},
      {"usage_count_too_large", usage(R"({"prompt_tokens":4294967296})"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 115"},
      {"usage_string", usage(R"("x")"), "invalid type: string \"x\", expected struct CompletionUsage at line 1 column 91"},
      {"details_string", usage(R"({"prompt_tokens_details":1})"),
       "invalid type: integer `1`, expected struct PromptTokensDetails at line 1 column 114"},
      {"moderation_string", with_members(R"(,"moderation":"m")"),
       "invalid type: string \"m\", expected struct ChatCompletionModeration at line 1 column 96"},
      {"moderation_missing_input", with_members(R"(,"moderation":{})"), "missing field `input` at line 1 column 95"},
      {"moderation_outcome_null", with_members(R"(,"moderation":{"input":null})"),
       "data did not match any variant of untagged enum ModerationOutcome at line 1 column 107"},
      {"moderation_type_twice", with_members(R"(,"moderation":{"input":{"code":"c","message":"m","type":"t","type":"t"}})"),
       "data did not match any variant of untagged enum ModerationOutcome at line 1 column 151"},
      {"moderation_missing_colon", with_members(R"(,"moderation":{"input" 1})"), "expected `:` at line 1 column 103"},
      {"choice_without_delta_and_index", with_choice("{}"), "missing field `index` at line 1 column 23"},
      {"choice_without_index", with_choice(R"({"delta":{}})"), "missing field `index` at line 1 column 33"},
      {"delta_null", with_choice(R"({"delta":null})"),
       "invalid type: null, expected struct ChatCompletionStreamResponseDelta at line 1 column 34"},
      {"index_too_large", with_choice(R"({"delta":{},"index":4294967296})"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 51"},
      {"index_twice", with_choice(R"({"index":0,"index":0})"), "duplicate field `index` at line 1 column 39"},
      {"role_null_then_text", with_delta(R"({"role":null,"role":"assistant"})"), "duplicate field `role` at line 1 column 49"},
      {"tool_call_index_null", with_delta(R"({"tool_calls":[{"id":"t","index":null}]})"),
       "invalid type: null, expected u32 at line 1 column 67"},
      {"tool_call_index_twice", with_delta(R"({"tool_calls":[{"index":0,"index":1}]})"), "duplicate field `index` at line 1 column 63"},
      {"tool_call_string", with_delta(R"({"tool_calls":["t"]})"),
       "invalid type: string \"t\", expected struct ChatCompletionMessageToolCallChunk at line 1 column 48"},
      {"tool_calls_object", with_delta(R"({"tool_calls":{}})"), "invalid type: map, expected a sequence at line 1 column 44"},
      {"function_call_list", with_delta(R"({"function_call":[]})"),
       "invalid type: sequence, expected struct DeltaFunctionCall at line 1 column 47"},
      {"tool_function_number", with_delta(R"({"tool_calls":[{"index":0,"function":1}]})"),
       "invalid type: integer `1`, expected struct ToolCallChunkFunction at line 1 column 68"},
      {"logprobs_list", with_choice(R"({"delta":{},"index":0,"logprobs":[]})"),
       "invalid type: sequence, expected struct ChoiceLogprobs at line 1 column 54"},
      {"logprobs_content_twice", with_choice(R"({"delta":{},"index":0,"logprobs":{"content":null,"content":null}})"),
       "duplicate field `content` at line 1 column 79"},
      {"logprob_byte_fraction", with_choice(R"({"delta":{},"index":0,"logprobs":{"content":[{"token":"a","bytes":[1.0]}]}})"),
       "invalid type: floating point `1.0`, expected u8 at line 1 column 91"},
      {"nesting_limit", with_members(R"(,"x":)" + std::string(127, '[') + std::string(127, ']')),
       "recursion limit exceeded at line 1 column 211"},
  };
  // Calls the parser directly instead of round_trip(), because the error's kind is checked too and
  // the "ERROR: " text would lose it.
  for (const auto& c : cases) {
    auto chunk = parse_openai_stream_chunk("deepseek", c.input);
    // ASSERT, not EXPECT: the checks below read the error, which a chunk that parsed does not
    // have. It ends the test at once, so rows after an unexpected success are not run.
    ASSERT_FALSE(chunk.ok()) << c.name;
    // The message alone would not show a wrong kind, and code that branches on the kind depends on
    // this one.
    EXPECT_EQ(chunk.error().kind(), ClientError::Kind::Decode) << c.name;
    EXPECT_EQ(chunk.error().message(), std::string("could not decode deepseek response: ") + c.message) << c.name;
  }
}

// Holds the accepting side of the limit whose refusal is the "nesting_limit" row. The chunk's own
// object is one level, so 126 lists inside it make 127 levels and pass, while 127 lists make 128
// and fail. The refusal comes at the 127th bracket: 79 characters of kHead, 5 for the key and 127
// brackets give column 211.
TEST(StreamChunkReader, NestingLimitCountsTheChunkObject) {
  // Input and expected text are built the same way, so this also shows that the writer can put out
  // the deepest value the reader takes in.
  EXPECT_EQ(round_trip(with_members(R"(,"x":)" + std::string(126, '[') + std::string(126, ']'))),
            with_members(R"(,"x":)" + std::string(126, '[') + std::string(126, ']')));
}

}  // namespace
}  // namespace sorvane::openai_compat
