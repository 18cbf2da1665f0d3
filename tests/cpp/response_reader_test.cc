// The whole-reply wire types: read from upstream text and written back in their declared order
// (round trips), and the reader's failures with their messages and positions.
#include <gtest/gtest.h>

#include <string>

#include "gateway/openai_compat/api/chat_completions/response.h"

namespace sorvane::openai_compat {
namespace {

// Exercises the wire types alone: text is parsed and written back with no conversion to the
// neutral reply between. `round_trip` returns the rewritten text and `failure` the reader's
// message, and both mark the opposite outcome with a prefix, so a wrong outcome shows as a
// readable mismatch. The `with_...` helpers wrap a fragment in a reply, which keeps the tables
// short and fixes the columns that the failure rows expect. The tests share only these helpers and
// can run in any order.
std::string round_trip(std::string_view body) {
  auto r = deserialize_create_chat_completion_response(body);
  // A refused body yields text that cannot equal an expected reply, so the row fails and prints
  // the reader's reason. Returning here also keeps the dereference below to successful results.
  if (!r.ok()) return "ERROR: " + r.error().to_string();
  // Writing follows the declared member order, not the input's, so input and output texts agree
  // only when the input already had that order and the written number forms.
  return create_chat_completion_response_to_text(*r);
}

// The counterpart of `round_trip`: here the error text is the wanted result and comes back without
// a prefix, ready to compare with a row's message.
std::string failure(std::string_view body) {
  auto r = deserialize_create_chat_completion_response(body);
  // A body that was read although a failure was expected comes back as "read: " plus its rewritten
  // text, which shows what the reader made of it. `NestingLimitCountsTheReplyObject` relies on
  // this exact six-character prefix to recognise success.
  if (r.ok()) return "read: " + create_chat_completion_response_to_text(*r);
  return r.error().to_string();
}

// Left open on purpose: the closing brace is added by `with_reply_members`. The text is 73
// characters long, so the first added member, with its comma, starts at column 74. Changing a
// value's length here moves the columns in the failure rows built on it.
constexpr std::string_view kHead = R"({"id":"x","choices":[],"created":1,"model":"m","object":"chat.completion")";

// A reply whose single choice holds `message` (text of an object).
std::string with_message(std::string_view message) {
  // The text before the message is 65 characters long, so the message begins at column 66. This is
  // why the empty message `{}` reports its absent role at column 67, its closing brace. Nothing
  // checks the fragment, which lets the failure rows pass broken text such as an object that never
  // closes.
  return R"({"id":"x","choices":[{"finish_reason":"stop","index":0,"message":)" + std::string(message) +
         R"(}],"created":1,"model":"m","object":"chat.completion"})";
}

// A reply whose single choice has the message {"role":"assistant"} and the given extra members.
std::string with_choice_members(std::string_view members) {
  // `members` must be empty or start with a comma, because it follows the finished message object
  // directly. The first added character stands at column 86. Since the added members come after
  // the message, a row with logprobs also checks that they are written back before it.
  return R"({"id":"x","choices":[{"finish_reason":"stop","index":0,"message":{"role":"assistant"})" +
         std::string(members) + R"(}],"created":1,"model":"m","object":"chat.completion"})";
}

// The same comma rule holds here: "" gives the smallest complete reply of 74 characters, and
// `,"usage":null` adds one member. The trailing text in the row `second_object` therefore starts
// with a space at column 75, and its brace is reported at column 76.
std::string with_reply_members(std::string_view members) { return std::string(kHead) + std::string(members) + "}"; }

// One text to read and the exact text to expect back. Both are owning strings because the helpers
// return temporaries, which would be gone before the loop runs if a row held only views.
struct RoundTrip {
  const char* name;
  std::string input;
  // Often differs from the input even though no value was lost: members are reordered, defaults
  // are filled in and numbers take their written form.
  std::string output;
};

// Optional members fall into two kinds. A null `usage` or `system_fingerprint` is the same as none
// and vanishes, while `service_tier` and `moderation` keep null apart from left out. Written order
// is id, choices, created, model, object, moderation, service_tier, system_fingerprint, usage,
// then unknown keys as they arrived.
TEST(ResponseReader, ReplyMembersRoundTrip) {
  // A repeated unknown key is accepted: provider arrives first as "p" and again after z as an
  // object, and it is written once, in its first place, with the later value. Its number 1.5e2
  // comes back as 150.0. Known keys are matched by exact case, so "ID" beside "id" is no duplicate
  // but an unknown key. The largest created, 18446744073709551615, would lose digits if it passed
  // through a double.
  const RoundTrip cases[] = {
      {"minimal_with_empty_choices", with_reply_members(""), with_reply_members("")},
      {"whitespace_around_and_declared_order",
       " \r\n\t{\"object\":\"list\",\"model\":\"other\",\"created\":0,\"choices\":[],\"id\":\"\"} \n",
       R"({"id":"","choices":[],"created":0,"model":"other","object":"list"})"},
      {"null_optionals_vanish", with_reply_members(R"(,"usage":null,"system_fingerprint":null)"),
       with_reply_members("")},
      {"null_three_states_stay", with_reply_members(R"(,"service_tier":null,"moderation":null)"),
       with_reply_members(R"(,"moderation":null,"service_tier":null)")},
      {"present_values_in_declared_order",
       with_reply_members(R"(,"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3},"system_fingerprint":"fp","service_tier":"default")"),
       with_reply_members(R"(,"service_tier":"default","system_fingerprint":"fp","usage":{"completion_tokens":2,"prompt_tokens":1,"total_tokens":3})")},
      {"unknown_keys_after_usage_last_value_first_place",
       with_reply_members(R"(,"provider":"p","usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3},"z":1,"provider":{"a":[1,-2,1.5e2]})"),
       with_reply_members(R"(,"usage":{"completion_tokens":2,"prompt_tokens":1,"total_tokens":3},"provider":{"a":[1,-2,150.0]},"z":1)")},
      {"case_differing_and_empty_keys_are_unknown", with_reply_members(R"(,"ID":"y","":0,"Usage":null)"),
       with_reply_members(R"(,"ID":"y","":0,"Usage":null)")},
      {"created_max_u64", R"({"id":"x","choices":[],"created":18446744073709551615,"model":"m","object":"o"})",
       R"({"id":"x","choices":[],"created":18446744073709551615,"model":"m","object":"o"})"},
  };
  // A mismatch does not stop the loop, and the name tells rows with nearly equal texts apart.
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.input), c.output) << c.name;
}

// Within a message, null `annotations` and `tool_calls` vanish but null `audio` and
// `function_call` stay, and `content` and `refusal` are always written. The message order is
// content, refusal, role, annotations, audio, function_call, tool_calls, then unknown keys.
// `reasoning_content` counts as unknown at this level, so it keeps its place of arrival among
// them.
TEST(ResponseReader, ChoiceAndMessageRoundTrip) {
  // An annotation holding a `url_citation` is read into declared members even when its type is
  // "other"; the ones without it, such as a file, are kept with their own key order. Content parts
  // are also kept as read here, and joining their texts is left to the later conversion. Content
  // sent as an object is already turned into text by the reader: name appears twice, so the text
  // has "É" at the first place, followed by age and tags. A choice without a message is filled in
  // when its finish_reason is "content_filter".
  const RoundTrip cases[] = {
      {"bare_message_gets_content_and_refusal_null", with_message(R"({"role":"assistant"})"),
       with_message(R"({"content":null,"refusal":null,"role":"assistant"})")},
      {"any_role_kept", with_message(R"({"role":""})"), with_message(R"({"content":null,"refusal":null,"role":""})")},
      {"null_lists_vanish_empty_lists_stay",
       with_message(R"({"role":"r","annotations":null,"tool_calls":null})"),
       with_message(R"({"content":null,"refusal":null,"role":"r"})")},
      {"empty_lists", with_message(R"({"role":"r","tool_calls":[],"annotations":[]})"),
       with_message(R"({"content":null,"refusal":null,"role":"r","annotations":[],"tool_calls":[]})")},
      {"audio_and_function_call_null_kept", with_message(R"({"function_call":null,"audio":null,"role":"r"})"),
       with_message(R"({"content":null,"refusal":null,"role":"r","audio":null,"function_call":null})")},
      {"full_message_in_declared_order",
       with_message(R"({"reasoning_content":"think","tool_calls":[{"id":"t","type":"function","function":{"name":"f","arguments":"{}"}}],)"
                    R"("function_call":{"name":"g","arguments":"[]","x":1},)"
                    R"("audio":{"transcript":"hi","expires_at":18446744073709551615,"data":"AA==","id":"au","k":true},)"
                    R"("annotations":[{"url_citation":{"url":"https://e.x/","title":"T","start_index":0,"end_index":4294967295,"c":1},"type":"other","a":2}],)"
                    R"("role":"assistant","refusal":"no","content":"yes","after":null})"),
       with_message(R"({"content":"yes","refusal":"no","role":"assistant",)"
                    R"("annotations":[{"type":"other","url_citation":{"end_index":4294967295,"start_index":0,"title":"T","url":"https://e.x/","c":1},"a":2}],)"
                    R"("audio":{"id":"au","data":"AA==","expires_at":18446744073709551615,"transcript":"hi","k":true},)"
                    R"("function_call":{"arguments":"[]","name":"g","x":1},)"
                    R"("tool_calls":[{"id":"t","type":"function","function":{"arguments":"{}","name":"f"}}],)"
                    R"("reasoning_content":"think","after":null})")},
      // Provider shapes: content parts, annotations of other kinds (any member order, no
      // "type" at all, a repeated member) and tool calls that leave parts out, as read.
      // A provider answering a structured-output request with the object itself: its compact
      // text (a repeated key once, at its first place, with its last value) is the content.
      {"content_object_becomes_its_text",
       with_message(R"({"role":"assistant","content":{ "name" : "Emily Wilson", "age":32, "tags":["a",{}], "name":"\u00c9"}})"),
       with_message(R"({"content":"{\"name\":\"É\",\"age\":32,\"tags\":[\"a\",{}]}","refusal":null,"role":"assistant"})")},
      {"content_parts_kept_as_read",
       with_message(R"({"role":"r","content":[{"type":"thinking","thinking":[{"type":"text","text":"t"}]},{"type":"text","text":"4"},1,null]})"),
       with_message(R"({"content":[{"type":"thinking","thinking":[{"type":"text","text":"t"}]},{"type":"text","text":"4"},1,null],"refusal":null,"role":"r"})")},
      {"annotations_of_other_kinds",
       with_message(R"({"role":"r","annotations":[{"a":1,"type":"file","file":{}},{"b":2},{"k":1,"k":2,"type":"t"},{"type":"t","z":0}]})"),
       with_message(R"({"content":null,"refusal":null,"role":"r","annotations":[{"a":1,"type":"file","file":{}},{"b":2},{"k":2,"type":"t"},{"type":"t","z":0}]})")},
      {"tool_call_without_type_or_arguments",
       with_message(R"({"role":"r","tool_calls":[{"id":"a","function":{"name":"f"},"index":0}]})"),
       with_message(R"({"content":null,"refusal":null,"role":"r","tool_calls":[{"id":"a","type":"function","function":{"arguments":"{}","name":"f"},"index":0}]})")},
      {"choice_members_in_order", with_choice_members(R"(,"x":[],"logprobs":null)"),
       R"({"id":"x","choices":[{"finish_reason":"stop","index":0,"logprobs":null,"message":{"content":null,"refusal":null,"role":"assistant"},"x":[]}],"created":1,"model":"m","object":"chat.completion"})"},
      // Replies that end without a finish reason, and one filtered on output without a message.
      {"finish_reason_null", R"({"id":"x","choices":[{"finish_reason":null,"index":0,"message":{"role":"assistant","content":"hi"}}],"created":1,"model":"m","object":"o"})",
       R"({"id":"x","choices":[{"finish_reason":null,"index":0,"message":{"content":"hi","refusal":null,"role":"assistant"}}],"created":1,"model":"m","object":"o"})"},
      {"finish_reason_missing", R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant"}}],"created":1,"model":"m","object":"o"})",
       R"({"id":"x","choices":[{"finish_reason":null,"index":0,"message":{"content":null,"refusal":null,"role":"assistant"}}],"created":1,"model":"m","object":"o"})"},
      {"filtered_without_message", R"({"id":"x","choices":[{"content_filter_results":{"hate":{"filtered":true}},"finish_reason":"content_filter","index":0}],"created":1,"model":"m","object":"o"})",
       R"({"id":"x","choices":[{"finish_reason":"content_filter","index":0,"message":{"content":null,"refusal":null,"role":"assistant"},"content_filter_results":{"hate":{"filtered":true}}}],"created":1,"model":"m","object":"o"})"},
  };
  // The comparison covers the complete reply, so a row about one member also notices a change in
  // the shell around it.
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.input), c.output) << c.name;
}

// The three main counts must be present but may be null, and null is written back. Counts inside
// the details objects are optional, so null there is dropped while 0 is kept. A details object
// that is null vanishes, but an empty one comes back as `{}`. The total is passed on without being
// compared: 2 and 3 with a total of 7 is read as sent.
TEST(ResponseReader, UsageRoundTrip) {
  // Places the usage value as the last member of an otherwise complete reply, so both columns of
  // the table use the same shell and differ in the usage text alone.
  auto usage = [](std::string_view u) { return with_reply_members(R"(,"usage":)" + std::string(u)); };
  // The two details objects know different counts. In the mixed row, completion details arrive as
  // thinking_tokens, reasoning_tokens, cached_tokens; only reasoning_tokens is known there, so it
  // moves to the front and the other two follow in arrival order. In the prompt details
  // cached_tokens is known and reasoning_tokens is the held member, written last. The same name
  // must not be treated as known in both. The total 4294967295 is the largest u32.
  const RoundTrip cases[] = {
      {"declared_order", usage(R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15})"),
       usage(R"({"completion_tokens":5,"prompt_tokens":10,"total_tokens":15})")},
      {"total_not_checked", usage(R"({"prompt_tokens":2,"completion_tokens":3,"total_tokens":7})"),
       usage(R"({"completion_tokens":3,"prompt_tokens":2,"total_tokens":7})")},
      {"details_null_count_dropped_zero_kept",
       usage(R"({"prompt_tokens":0,"completion_tokens":0,"total_tokens":4294967295,"prompt_tokens_details":{"cached_tokens":null,"audio_tokens":0}})"),
       usage(R"({"completion_tokens":0,"prompt_tokens":0,"total_tokens":4294967295,"prompt_tokens_details":{"audio_tokens":0}})")},
      {"empty_details_and_null_details",
       usage(R"({"prompt_tokens":1,"completion_tokens":1,"total_tokens":2,"prompt_tokens_details":{},"completion_tokens_details":null})"),
       usage(R"({"completion_tokens":1,"prompt_tokens":1,"total_tokens":2,"prompt_tokens_details":{}})")},
      {"known_counts_before_held_members_and_unknown_usage_keys_last",
       usage(R"({"cache_read_input_tokens":9,"completion_tokens_details":{"thinking_tokens":3,"reasoning_tokens":7,"cached_tokens":1},)"
             R"("prompt_tokens_details":{"reasoning_tokens":2,"cache_write_tokens":5,"cached_tokens":4,"audio_tokens":1},)"
             R"("total_tokens":3,"prompt_tokens":1,"completion_tokens":2,"accepted_prediction_tokens":1})"),
       usage(R"({"completion_tokens":2,"prompt_tokens":1,"total_tokens":3,)"
             R"("completion_tokens_details":{"reasoning_tokens":7,"thinking_tokens":3,"cached_tokens":1},)"
             R"("prompt_tokens_details":{"audio_tokens":1,"cache_write_tokens":5,"cached_tokens":4,"reasoning_tokens":2},)"
             R"("cache_read_input_tokens":9,"accepted_prediction_tokens":1})")},
      // Some providers send a count they do not know as null: it is written back as null.
      {"null_counts_kept_null",
       usage(R"({"completion_tokens":null,"prompt_tokens":26,"total_tokens":null,"prompt_tokens_details":{"cached_tokens":null}})"),
       usage(R"({"completion_tokens":null,"prompt_tokens":26,"total_tokens":null,"prompt_tokens_details":{}})")},
      {"all_completion_counts",
       usage(R"({"prompt_tokens":1,"completion_tokens":1,"total_tokens":2,"completion_tokens_details":{"rejected_prediction_tokens":4,"reasoning_tokens":3,"audio_tokens":2,"accepted_prediction_tokens":1}})"),
       usage(R"({"completion_tokens":1,"prompt_tokens":1,"total_tokens":2,"completion_tokens_details":{"accepted_prediction_tokens":1,"audio_tokens":2,"reasoning_tokens":3,"rejected_prediction_tokens":4}})")},
  };
  // Unlike the whole-chain tests, unknown usage keys keep their arrival order here, because no
  // conversion takes the details objects out.
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.input), c.output) << c.name;
}

// Null and left out differ inside logprobs as well: `{}` comes back as `{}`, and a null content
// stays null without a refusal being added. For a token's `bytes` the two are the same, since both
// are written as null, while an empty list stays a list.
TEST(ResponseReader, LogprobsRoundTrip) {
  // Puts logprobs after the message, the opposite of the written order, so the rows also check
  // that the choice is rearranged.
  auto in = [](std::string_view l) { return with_choice_members(R"(,"logprobs":)" + std::string(l)); };
  // Spells out the expected choice instead of reusing `in`, because logprobs now precede the
  // message and the message has gained its null content and refusal.
  auto out = [](std::string_view l) {
    return R"({"id":"x","choices":[{"finish_reason":"stop","index":0,"logprobs":)" + std::string(l) +
           R"(,"message":{"content":null,"refusal":null,"role":"assistant"}}],"created":1,"model":"m","object":"chat.completion"})";
  };
  // A logprob is a floating point value whatever form it arrived in: -1 becomes -1.0, and
  // -0.00000015 becomes -1.5e-7, while -0.00001 is still written without an exponent. Bytes are
  // tried at both ends of their range, 0 and 255. An entry inside a top_logprobs list has no such
  // list of its own, so a `top_logprobs` key there is an unknown key and may hold the number 1.
  const RoundTrip cases[] = {
      {"empty_object", in("{}"), out("{}")},
      {"content_null_refusal_absent", in(R"({"content":null})"), out(R"({"content":null})")},
      {"bytes_absent_and_null_written_null_integer_logprob_as_float",
       in(R"({"content":[{"token":"a","logprob":-1,"top_logprobs":[]},{"bytes":null,"token":"b","logprob":-0.00000015,"top_logprobs":[{"logprob":-0.00001,"token":"c","bytes":[0,255],"top_logprobs":1}]}],"refusal":[],"x":1})"),
       out(R"({"content":[{"token":"a","bytes":null,"logprob":-1.0,"top_logprobs":[]},{"token":"b","bytes":null,"logprob":-1.5e-7,"top_logprobs":[{"token":"c","bytes":[0,255],"logprob":-0.00001,"top_logprobs":1}]}],"refusal":[],"x":1})")},
      {"empty_bytes_and_unknown_keys_at_each_level",
       in(R"({"x":0,"content":[{"k":"v","token":"a","bytes":[],"logprob":0,"top_logprobs":[{"token":"t","logprob":2,"Token":"T"}]}]})"),
       out(R"({"content":[{"token":"a","bytes":[],"logprob":0.0,"top_logprobs":[{"token":"t","bytes":null,"logprob":2.0,"Token":"T"}],"k":"v"}],"x":0})")},
  };
  // Number text is part of this comparison, so a different choice between plain and exponent form
  // fails a row even when the value is equal.
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.input), c.output) << c.name;
}

// Input and output of a moderation can each take one of two forms: a list of results, or an error
// with code, message and type. The results form is tried first. Only if it does not fit is the
// error form tried, so the order of the attempts decides how a value with the members of both is
// written.
TEST(ResponseReader, ModerationRoundTrip) {
  // The value becomes the reply's last member, after object, which is also where the written order
  // puts moderation when no other optional member follows.
  auto mod = [](std::string_view m) { return with_reply_members(R"(,"moderation":)" + std::string(m)); };
  // Already in written order, so the same text can stand in the input and in the expected output.
  // As a `std::string` it also allows the literals around it to be joined with +.
  const std::string error_form = R"({"code":"c","message":"m","type":"t","param":null})";
  // Category maps are written sorted by key, unlike unknown members, and a repeated category keeps
  // its last value: violence 0 then 1 gives 1.0, hate true then false gives false. When both forms
  // fit, code and message end up as extras of the results form. When one score is the text "s",
  // the results form fails as a whole and the error form takes over, keeping model and results
  // untouched as extras, so nothing sent is lost.
  const RoundTrip cases[] = {
      {"error_form_with_param_after_type", mod(R"({"output":{"param":null,"type":"t","message":"m","code":"c"},"input":)" + error_form + R"(,"z":1})"),
       mod(R"({"input":)" + error_form + R"(,"output":)" + error_form + R"(,"z":1})")},
      {"results_form_wins_over_error_form_members",
       mod(R"({"input":{"code":"c","message":"m","type":"moderation","results":[],"model":"mm"},"output":)" + error_form + "}"),
       mod(R"({"input":{"model":"mm","results":[],"type":"moderation","code":"c","message":"m"},"output":)" + error_form + "}")},
      {"result_body_maps_sorted_repeats_keep_last_scores_as_floats",
       mod(R"({"input":{"model":"m","type":"t","results":[{"type":"bt","model":"bm","flagged":true,)"
           R"("category_scores":{"violence":0,"hate":0.25,"violence":1},"category_applied_input_types":{"hate":["text","image"],"self":[]},)"
           R"("categories":{"violence":false,"hate":true,"hate":false},"extra":"e"},{"categories":{},"category_applied_input_types":{},"category_scores":{},"flagged":false,"model":"","type":""}],"id":"i"},"output":)" + error_form + "}"),
       mod(R"({"input":{"model":"m","results":[{"categories":{"hate":false,"violence":false},"category_applied_input_types":{"hate":["text","image"],"self":[]},)"
           R"("category_scores":{"hate":0.25,"violence":1.0},"flagged":true,"model":"bm","type":"bt","extra":"e"},)"
           R"({"categories":{},"category_applied_input_types":{},"category_scores":{},"flagged":false,"model":"","type":""}],"type":"t","id":"i"},"output":)" + error_form + "}")},
      {"results_fail_error_form_takes_model_and_results_as_extras",
       mod(R"({"input":{"code":"c","message":"m","type":"t","model":"x","results":[{"categories":{},"category_applied_input_types":{},"category_scores":{"a":"s"},"flagged":false,"model":"","type":""}]},"output":)" + error_form + "}"),
       mod(R"({"input":{"code":"c","message":"m","type":"t","model":"x","results":[{"categories":{},"category_applied_input_types":{},"category_scores":{"a":"s"},"flagged":false,"model":"","type":""}]},"output":)" + error_form + "}")},
  };
  // A value read in the wrong form usually still holds the same members, so it is the changed key
  // order that reveals the mistake here.
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.input), c.output) << c.name;
}

// One body the reader must refuse, with the exact message. The input owns its text because most
// rows build it with a helper.
struct Failure {
  const char* name;
  std::string input;
  // Includes line and column, so a change in when the reader notices a problem fails the row even
  // if the wording stays the same.
  const char* message;
};

// Position depends on the kind of failure. An absent field is reported at the closing brace of its
// object, a wrong scalar at its last character, and a list where an object belongs just before its
// bracket. A value that fits no form is reported one column past its end: the tool call in
// `tool_call_unmatched` closes at column 101 and the message says 102.
TEST(ResponseReader, Failures) {
  // The usage value starts at column 83. For example, `{"total_tokens":1}` is 18 characters long,
  // so its closing brace, where the absent completion_tokens is reported, is column 100.
  auto usage = [](std::string_view u) { return with_reply_members(R"(,"usage":)" + std::string(u)); };
  // The first problem met ends the read, so `index_too_large` needs no created or model. If
  // several fields are absent, the first in declared order is named: id before model, and index
  // for an empty choice, because finish_reason may be left out. A key counts as seen even when its
  // value was null, so two null usages are a duplicate. The leniency has limits: a message
  // explicitly null is refused even when filtered, and the old-style function_call must have
  // arguments although a tool call's function need not.
  const Failure cases[] = {
      {"empty_body", "", "EOF while parsing a value at line 1 column 0"},
      {"blank_body", " \n ", "EOF while parsing a value at line 2 column 1"},
      {"list_body", "[]", "invalid type: sequence, expected struct CreateChatCompletionResponse at line 1 column 0"},
      {"string_body", "\"x\"", "invalid type: string \"x\", expected struct CreateChatCompletionResponse at line 1 column 3"},
      {"second_object", with_reply_members("") + " {}", "trailing characters at line 1 column 76"},
      {"missing_object", R"({"id":"x","choices":[],"created":1,"model":"m"})", "missing field `object` at line 1 column 47"},
      {"missing_id_and_model", R"({"choices":[],"created":1,"object":"o"})", "missing field `id` at line 1 column 39"},
      {"choices_null", R"({"id":"x","choices":null})", "invalid type: null, expected a sequence at line 1 column 24"},
      {"choice_null", R"({"id":"x","choices":[null]})", "invalid type: null, expected struct Choice at line 1 column 25"},
      {"choice_list", R"({"id":"x","choices":[[]]})", "invalid type: sequence, expected struct Choice at line 1 column 21"},
      {"choice_empty", R"({"id":"x","choices":[{}]})", "missing field `index` at line 1 column 23"},
      {"finish_reason_number", R"({"id":"x","choices":[{"finish_reason":1}]})",
       "invalid type: integer `1`, expected a string at line 1 column 39"},
      {"message_missing", R"({"id":"x","choices":[{"finish_reason":"stop","index":0}]})",
       "missing field `message` at line 1 column 55"},
      {"message_missing_without_finish_reason", R"({"id":"x","choices":[{"index":0},{"index":1}]})",
       "missing field `message` at line 1 column 32"},
      {"message_null_when_filtered", R"({"id":"x","choices":[{"finish_reason":"content_filter","index":0,"message":null}]})",
       "invalid type: null, expected struct ChatCompletionResponseMessage at line 1 column 79"},
      {"message_missing_in_second_choice",
       R"({"id":"x","choices":[{"finish_reason":"content_filter","index":0},{"finish_reason":"length","index":1}]})",
       "missing field `message` at line 1 column 102"},
      {"index_too_large", R"({"id":"x","choices":[{"index":4294967296}]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 40"},
      {"index_negative", R"({"id":"x","choices":[{"index":-1}]})", "invalid value: integer `-1`, expected u32 at line 1 column 32"},
      {"created_fraction", R"({"id":"x","created":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 23"},
      {"created_negative", R"({"id":"x","created":-5})", "invalid value: integer `-5`, expected u64 at line 1 column 22"},
      {"usage_twice_after_null", with_reply_members(R"(,"usage":null,"usage":null)"), "duplicate field `usage` at line 1 column 94"},
      {"usage_string", with_reply_members(R"(,"usage":"u")"), "invalid type: string \"u\", expected struct CompletionUsage at line 1 column 85"},
      {"usage_missing_total", usage(R"({"prompt_tokens":1,"completion_tokens":1})"), "missing field `total_tokens` at line 1 column 123"},
      {"usage_missing_two", usage(R"({"total_tokens":1})"), "missing field `completion_tokens` at line 1 column 100"},
      // A count sent as null is no count, but each of the three must be there.
      {"usage_null_counts_without_total", usage(R"({"completion_tokens":null,"prompt_tokens":null})"),
       "missing field `total_tokens` at line 1 column 129"},
      {"usage_total_false", usage(R"({"total_tokens":false})"), "invalid type: boolean `false`, expected u32 at line 1 column 103"},
      {"usage_prompt_fraction", usage(R"({"prompt_tokens":1.5})"), "invalid type: floating point `1.5`, expected u32 at line 1 column 102"},
      {"details_repeat", usage(R"({"completion_tokens_details":{"reasoning_tokens":1,"reasoning_tokens":2}})"),
       "duplicate field `reasoning_tokens` at line 1 column 151"},
      {"message_missing_role", with_message("{}"), "missing field `role` at line 1 column 67"},
      {"message_list", with_message("[]"), "invalid type: sequence, expected struct ChatCompletionResponseMessage at line 1 column 65"},
      {"content_number", with_message(R"({"content":5})"), "invalid type: integer `5`, expected a string at line 1 column 77"},
      {"content_boolean", with_message(R"({"content":true})"), "invalid type: boolean `true`, expected a string at line 1 column 80"},
      {"content_object_unterminated", with_message(R"({"content":{"a":1)"), "expected `,` or `}` at line 1 column 84"},
      {"content_twice", with_message(R"({"content":null,"content":"x"})"), "duplicate field `content` at line 1 column 90"},
      {"annotation_type_twice", with_message(R"({"role":"r","annotations":[{"type":"file","type":"file"}]})"),
       "duplicate field `type` at line 1 column 113"},
      {"annotation_type_number", with_message(R"({"role":"r","annotations":[{"type":1,"file":{}}]})"),
       "invalid type: integer `1`, expected a string at line 1 column 101"},
      {"annotation_citation_without_type", with_message(R"({"role":"r","annotations":[{"url_citation":{"end_index":0,"start_index":0,"title":"","url":""}}]})"),
       "missing field `type` at line 1 column 160"},
      {"annotation_null", with_message(R"({"role":"r","annotations":[null]})"),
       "invalid type: null, expected struct Annotation at line 1 column 96"},
      {"annotation_without_citation", with_message(R"({"role":"r","annotations":[{"type":"url_citation"}]})"),
       "missing field `url_citation` at line 1 column 115"},
      {"end_index_negative", with_message(R"({"role":"r","annotations":[{"type":"t","url_citation":{"end_index":-1}}]})"),
       "invalid value: integer `-1`, expected u32 at line 1 column 134"},
      {"audio_without_id_and_transcript", with_message(R"({"role":"r","audio":{"data":"","expires_at":0}})"),
       "missing field `id` at line 1 column 111"},
      {"function_call_without_arguments", with_message(R"({"role":"r","function_call":{}})"),
       "missing field `arguments` at line 1 column 95"},
      {"tool_call_unmatched", with_message(R"({"role":"r","tool_calls":[{"id":"a"}]})"),
       "data did not match any variant of untagged enum ChatCompletionMessageToolCallUnion at line 1 column 102"},
      {"logprobs_string", with_choice_members(R"(,"logprobs":"x")"),
       "invalid type: string \"x\", expected struct ChoiceLogprobs at line 1 column 100"},
      {"logprob_missing_top_logprobs", with_choice_members(R"(,"logprobs":{"content":[{"token":"a","logprob":0}]})"),
       "missing field `top_logprobs` at line 1 column 134"},
      {"logprob_byte_256", with_choice_members(R"(,"logprobs":{"content":[{"token":"a","bytes":[256]}]})"),
       "invalid value: integer `256`, expected u8 at line 1 column 134"},
      {"logprob_null", with_choice_members(R"(,"logprobs":{"content":[{"token":"a","logprob":null}]})"),
       "invalid type: null, expected f64 at line 1 column 136"},
      {"moderation_without_output", with_reply_members(R"(,"moderation":{"input":{"code":"c","message":"m","type":"t"}})"),
       "missing field `output` at line 1 column 134"},
      {"moderation_outcome_without_type", with_reply_members(R"(,"moderation":{"input":{"code":"c","message":"m"}})"),
       "data did not match any variant of untagged enum ModerationOutcome at line 1 column 123"},
      {"moderation_flagged_string",
       with_reply_members(R"(,"moderation":{"input":{"model":"m","type":"t","results":[{"categories":{},"category_applied_input_types":{},"category_scores":{},"flagged":"true","model":"","type":""}]}})"),
       "data did not match any variant of untagged enum ModerationOutcome at line 1 column 244"},
      {"too_deep", with_reply_members(R"(,"x":)" + std::string(127, '[') + std::string(127, ']')),
       "recursion limit exceeded at line 1 column 205"},
  };
  // If a body is accepted, the left side starts with "read: " and shows the rewritten reply, so a
  // reader that has become more lenient is easy to tell from one that reports another position.
  for (const auto& c : cases) EXPECT_EQ(failure(c.input), c.message) << c.name;
}

// Together with the row `too_deep` this fixes both sides of the limit. The reply object plus 126
// lists makes 127 levels and is read; one more list makes 128 and fails at column 205, the 127th
// opening bracket after 78 characters of text. Only the six-character prefix is compared, since
// the outcome matters here and the rewritten text would merely repeat the brackets.
TEST(ResponseReader, NestingLimitCountsTheReplyObject) {
  // The reply object is level 1: 126 more lists read, 127 more fail.
  EXPECT_EQ(failure(with_reply_members(R"(,"x":)" + std::string(126, '[') + std::string(126, ']'))).substr(0, 6), "read: ");
}

}  // namespace
}  // namespace sorvane::openai_compat
