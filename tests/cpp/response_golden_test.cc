// Whole replies end to end: an upstream 2xx body is read, converted into the neutral reply and
// rendered as the caller's reply text, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "gateway/openai_compat/api/chat_completions/response_convert.h"
#include "gateway/openai_compat/api/chat_completions/response_render.h"

namespace sorvane::openai_compat {
namespace {

// Runs one upstream body through the whole chain and returns the caller's text, so a complete
// reply can be compared as a string. The body is parsed into the wire type, turned into the
// neutral reply, rendered for `provider` and written out. A body that cannot be parsed skips the
// later steps and comes back as "ERROR: " plus the reader's message. The tables below feed this
// helper: two check successful replies, one checks the reader's messages. The helper itself keeps
// nothing between calls, so rows can be added or moved freely.
std::string caller_text(std::string_view body, std::string_view provider = "deepseek") {
  auto reply = deserialize_create_chat_completion_response(body);
  // The failure becomes text, so tests compare it like a reply, and a body that unexpectedly fails
  // shows its reason in the assertion output. A written reply begins with `{`, so the prefix
  // cannot be mistaken for one. This check has to come before `value()` below, which needs a
  // successful result.
  if (!reply.ok()) return "ERROR: " + reply.error().to_string();
  // The parsed reply is handed over as an rvalue, so `reply` must not be read after this line.
  // From here on only the neutral reply exists: a member it does not carry, in its own fields or
  // among its leftovers, cannot appear in the caller's text.
  gateway::GatewayResponse neutral = openai_response_to_gateway(std::move(reply).value());
  // Rendering takes the provider name beside the neutral reply. No test here passes one, so the
  // expected texts describe rendering under the default name.
  return create_chat_completion_response_to_text(render_openai_response(neutral, provider));
}

// One row: an upstream body and the exact text the caller must receive. The comparison is on
// bytes, so key order, number form and the difference between a null and a left-out key all count.
// A reply that is equal as JSON but ordered otherwise fails.
struct Golden {
  const char* name;
  // An owning string, because several rows join literals with the temporary returned by
  // `one_choice`. A view of such a sum would dangle once the row is built.
  std::string body;
  // Written in the caller's order, not the upstream's: id, choices, created, model, object, then
  // the optional members, with unknown keys last.
  std::string reply;
};

// One choice holding `message`, finishing with "stop".
std::string one_choice(std::string_view message) {
  // The array brackets are part of the result, so it goes straight after `"choices":` and the row
  // closes the reply object itself. `message` is inserted as it is and must be a complete JSON
  // object: `{}` gives `[{"index":0,"finish_reason":"stop","message":{}}]`. Here index stands
  // before finish_reason, while the expected texts have them the other way round, so rows built
  // with it check that reordering too.
  return R"([{"index":0,"finish_reason":"stop","message":)" + std::string(message) + "}]";
}

// Null is not treated alike for all members, and the rows pin which is which. `service_tier`,
// `moderation`, `logprobs`, `audio` and `function_call` sent as null come back as null, while a
// null `usage` or `system_fingerprint` disappears. The message's `content` and `refusal` are
// written as null even when the upstream left them out. An empty `tool_calls` or `annotations`
// list stays a list, and empty text stays "" instead of becoming null. A new optional member needs
// rows for null, left out and empty, since these can give three different results.
TEST(ResponseGolden, UpstreamBodyToCallerReply) {
  // Leftover order follows from removal that moves the last entry into the gap. In the reply row
  // the leftovers start as object, system_fingerprint, provider, x_extra. Taking object puts
  // x_extra first; taking system_fingerprint then puts provider second. In the row with non-text
  // reasoning, refusal, annotations, K, reasoning_content becomes reasoning_content, annotations,
  // K and then reasoning_content, K. An erase that shifts entries down, or the same takings in
  // another order, would give other bytes.
  const Golden cases[] = {
      {"plain_text_reply",
       R"({"id":"c1","object":"chat.completion","created":1700000000,"model":"deepseek-chat","choices":)" +
           one_choice(R"({"role":"assistant","content":"Hello!"})") +
           R"(,"usage":{"prompt_tokens":9,"completion_tokens":3,"total_tokens":12}})",
       R"({"id":"c1","choices":[{"finish_reason":"stop","index":0,"message":{"content":"Hello!","refusal":null,"role":"assistant"}}],)"
       R"("created":1700000000,"model":"deepseek-chat","object":"chat.completion","usage":{"completion_tokens":3,"prompt_tokens":9,"total_tokens":12}})"},

      // Reply level: "object" then "system_fingerprint" are taken out, each time the last
      // leftover moving into the freed place, so two unknown keys come back reversed.
      {"reply_leftovers_in_removal_order",
       R"({"id":"c1","object":"chat.completion","created":7,"model":"m","system_fingerprint":"fp","provider":"P","choices":[],"x_extra":{"b":2,"a":1.0}})",
       R"({"id":"c1","choices":[],"created":7,"model":"m","object":"chat.completion","system_fingerprint":"fp","x_extra":{"b":2,"a":1.0},"provider":"P"})"},

      {"service_tier_null_kept_fingerprint_null_dropped",
       R"({"id":"c","choices":[],"created":0,"model":"m","object":"o","service_tier":null,"system_fingerprint":null,"K":true})",
       R"({"id":"c","choices":[],"created":0,"model":"m","object":"o","service_tier":null,"K":true})"},

      {"service_tier_text_and_no_usage",
       R"({"id":"c","choices":[],"created":0,"model":"m","object":"o","service_tier":"default","usage":null})",
       R"({"id":"c","choices":[],"created":0,"model":"m","object":"o","service_tier":"default"})"},

      // Usage: counts in declared order, details restored with their own unknown keys, and the
      // usage's unknown keys reordered by taking the details keys out.
      {"usage_with_both_details_and_unknown_keys",
       R"({"id":"c","choices":[],"created":0,"model":"m","object":"o","usage":{"prompt_tokens":10,"completion_tokens":20,"total_tokens":30,)"
       R"("prompt_tokens_details":{"cached_tokens":3,"audio_tokens":1,"px":1},"completion_tokens_details":{"reasoning_tokens":5,"accepted_prediction_tokens":2,"cx":2},)"
       R"("u1":1,"u2":2}})",
       R"({"id":"c","choices":[],"created":0,"model":"m","object":"o","usage":{"completion_tokens":20,"prompt_tokens":10,"total_tokens":30,)"
       R"("completion_tokens_details":{"accepted_prediction_tokens":2,"reasoning_tokens":5,"cx":2},)"
       R"("prompt_tokens_details":{"audio_tokens":1,"cached_tokens":3,"px":1},"u2":2,"u1":1}})"},

      {"usage_empty_details_and_cache_write",
       R"({"id":"c","choices":[],"created":0,"model":"m","object":"o","usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2,)"
       R"("prompt_tokens_details":{"cache_write_tokens":8},"completion_tokens_details":{}}})",
       R"({"id":"c","choices":[],"created":0,"model":"m","object":"o","usage":{"completion_tokens":1,"prompt_tokens":1,"total_tokens":2,)"
       R"("completion_tokens_details":{},"prompt_tokens_details":{"cache_write_tokens":8}}})"},

      // Choice level: "index" then "logprobs" are taken out of index, logprobs, c1, c2.
      {"logprobs_and_choice_leftovers",
       R"({"id":"c","object":"o","created":0,"model":"m","choices":[{"c1":1,"index":0,"finish_reason":"length","c2":2,)"
       R"("logprobs":{"content":[{"token":"Hi","logprob":-1,"top_logprobs":[{"token":"Hi","logprob":-0.00000015,"bytes":[72,105]}]}],"refusal":null,"lx":[]},)"
       R"("message":{"role":"assistant","content":"Hi"}}]})",
       R"({"id":"c","choices":[{"finish_reason":"length","index":0,)"
       R"("logprobs":{"content":[{"token":"Hi","bytes":null,"logprob":-1.0,"top_logprobs":[{"token":"Hi","bytes":[72,105],"logprob":-1.5e-7}]}],"refusal":null,"lx":[]},)"
       R"("message":{"content":"Hi","refusal":null,"role":"assistant"},"c2":2,"c1":1}],"created":0,"model":"m","object":"o"})"},

      {"logprobs_null_kept",
       R"({"id":"c","object":"o","created":0,"model":"m","choices":[{"index":3,"finish_reason":"stop","logprobs":null,"message":{"role":"assistant"}}]})",
       R"({"id":"c","choices":[{"finish_reason":"stop","index":3,"logprobs":null,"message":{"content":null,"refusal":null,"role":"assistant"}}],"created":0,"model":"m","object":"o"})"},

      // Message level: every pass-through part comes back; the leftovers are reordered by the
      // takings of "refusal", "annotations", "audio" and "function_call".
      {"full_message",
       R"({"id":"c","object":"chat.completion","created":1,"model":"m","choices":)" +
           one_choice(
               R"({"role":"assistant","content":"Hello","refusal":"nope","reasoning_content":"think",)"
               R"("annotations":[{"type":"url_citation","url_citation":{"url":"https://x.test/a?b=1","title":"T \"q\"","start_index":0,"end_index":5,"cx":1},"ax":2}],)"
               R"("audio":{"id":"a","data":"ZGF0YQ==","expires_at":1700000000,"transcript":"t"},)"
               R"("function_call":{"name":"f","arguments":"{}"},)"
               R"("tool_calls":[{"id":"call_1","type":"function","function":{"name":"get","arguments":"{\"a\":1}"}},)"
               R"({"id":"call_2","type":"custom","custom":{"name":"c","input":"raw"}},)"
               R"({"index":0,"id":"call_3","type":"function","function":{"name":"g","arguments":""}}],"m1":1})") +
           "}",
       R"({"id":"c","choices":[{"finish_reason":"stop","index":0,"message":{"content":"Hello","refusal":"nope","role":"assistant",)"
       R"("annotations":[{"type":"url_citation","url_citation":{"end_index":5,"start_index":0,"title":"T \"q\"","url":"https://x.test/a?b=1","cx":1},"ax":2}],)"
       R"("audio":{"id":"a","data":"ZGF0YQ==","expires_at":1700000000,"transcript":"t"},)"
       R"("function_call":{"arguments":"{}","name":"f"},)"
       R"("tool_calls":[{"id":"call_1","type":"function","function":{"arguments":"{\"a\":1}","name":"get"}},)"
       R"({"id":"call_2","type":"custom","custom":{"input":"raw","name":"c"}},)"
       R"({"id":"call_3","type":"function","function":{"arguments":"","name":"g"},"index":0}],)"
       R"("m1":1,"reasoning_content":"think"}}],"created":1,"model":"m","object":"chat.completion"})"},

      {"audio_and_function_call_null_empty_tool_calls_developer_role",
       R"({"id":"c","object":"o","created":0,"model":"m","choices":)" +
           one_choice(R"({"role":"developer","content":null,"audio":null,"function_call":null,"tool_calls":[],"refusal":null})") + "}",
       R"({"id":"c","choices":[{"finish_reason":"stop","index":0,"message":{"content":null,"refusal":null,"role":"developer","audio":null,"function_call":null,"tool_calls":[]}}],"created":0,"model":"m","object":"o"})"},

      {"empty_reasoning_and_empty_content",
       R"({"id":"c","object":"o","created":0,"model":"m","choices":)" +
           one_choice(R"({"role":"assistant","content":"","reasoning_content":""})") + "}",
       R"({"id":"c","choices":[{"finish_reason":"stop","index":0,"message":{"content":"","refusal":null,"role":"assistant","reasoning_content":""}}],"created":0,"model":"m","object":"o"})"},

      {"refusal_with_reasoning_and_unknown_key_example_order",
       R"({"id":"c","object":"o","created":0,"model":"m","choices":)" +
           one_choice(R"({"role":"assistant","refusal":"I can't","annotations":[],"K":0,"reasoning_content":{"not":"text"}})") + "}",
       R"({"id":"c","choices":[{"finish_reason":"stop","index":0,"message":{"content":null,"refusal":"I can't","role":"assistant","annotations":[],"reasoning_content":{"not":"text"},"K":0}}],"created":0,"model":"m","object":"o"})"},

      {"finish_reasons_kept_as_sent",
       R"({"id":"c","object":"o","created":0,"model":"m","choices":[)"
       R"({"index":0,"finish_reason":"STOP","message":{"role":"assistant"}},)"
       R"({"index":1,"finish_reason":"tool_calls","message":{"role":"assistant"}},)"
       R"({"index":2,"finish_reason":"","message":{"role":"assistant"}}]})",
       R"({"id":"c","choices":[)"
       R"({"finish_reason":"STOP","index":0,"message":{"content":null,"refusal":null,"role":"assistant"}},)"
       R"({"finish_reason":"tool_calls","index":1,"message":{"content":null,"refusal":null,"role":"assistant"}},)"
       R"({"finish_reason":"","index":2,"message":{"content":null,"refusal":null,"role":"assistant"}}],"created":0,"model":"m","object":"o"})"},

      // Replies without a finish reason (null or left out): the caller's is null, in its place.
      {"finish_reason_null_and_missing",
       R"({"id":"c","object":"o","created":0,"model":"m","choices":[)"
       R"({"index":0,"finish_reason":null,"logprobs":null,"message":{"role":"assistant","content":"a","reasoning_content":"r"},"native_finish_reason":null},)"
       R"({"index":1,"message":{"role":"assistant","content":"b"}}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3},"provider":"Nebius"})",
       R"({"id":"c","choices":[)"
       R"({"finish_reason":null,"index":0,"logprobs":null,"message":{"content":"a","refusal":null,"role":"assistant","reasoning_content":"r"},"native_finish_reason":null},)"
       R"({"finish_reason":null,"index":1,"message":{"content":"b","refusal":null,"role":"assistant"}}],)"
       R"("created":0,"model":"m","object":"o","usage":{"completion_tokens":2,"prompt_tokens":1,"total_tokens":3},"provider":"Nebius"})"},

      // A reply filtered on output comes without a message: the caller gets an assistant message
      // without content; the filter's results stay where they were.
      {"filtered_without_message",
       R"({"id":"c","object":"o","created":0,"model":"m","prompt_filter_results":[{"prompt_index":0,"content_filter_results":{}}],"choices":[)"
       R"({"content_filter_results":{"violence":{"filtered":true,"severity":"high"}},"finish_reason":"content_filter","index":0,"logprobs":null}],)"
       R"("usage":{"prompt_tokens":1,"completion_tokens":0,"total_tokens":1}})",
       R"({"id":"c","choices":[)"
       R"({"finish_reason":"content_filter","index":0,"logprobs":null,"message":{"content":null,"refusal":null,"role":"assistant"},)"
       R"("content_filter_results":{"violence":{"filtered":true,"severity":"high"}}}],)"
       R"("created":0,"model":"m","object":"o","usage":{"completion_tokens":0,"prompt_tokens":1,"total_tokens":1},"prompt_filter_results":[{"prompt_index":0,"content_filter_results":{}}]})"},

      {"moderation_both_outcome_forms",
       R"({"id":"c","choices":[],"created":0,"model":"m","object":"o","moderation":{"mx":1,)"
       R"("input":{"model":"omni","results":[{"flagged":false,"categories":{"violence":false,"hate":false},"category_applied_input_types":{"hate":["text"],"violence":[]},)"
       R"("category_scores":{"violence":0,"hate":0.5},"model":"omni","type":"x","bx":null}],"type":"results","code":"c"},)"
       R"("output":{"code":"c","message":"m","type":"error","param":null}}})",
       R"({"id":"c","choices":[],"created":0,"model":"m","object":"o","moderation":{)"
       R"("input":{"model":"omni","results":[{"categories":{"hate":false,"violence":false},"category_applied_input_types":{"hate":["text"],"violence":[]},)"
       R"("category_scores":{"hate":0.5,"violence":0.0},"flagged":false,"model":"omni","type":"x","bx":null}],"type":"results","code":"c"},)"
       R"("output":{"code":"c","message":"m","type":"error","param":null},"mx":1}})"},

      {"moderation_null_kept",
       R"({"id":"c","choices":[],"created":0,"model":"m","object":"o","moderation":null})",
       R"({"id":"c","choices":[],"created":0,"model":"m","object":"o","moderation":null})"},
  };
  // EXPECT lets the remaining rows run after a mismatch, so one run shows how far a change in key
  // order reaches. The row name is printed because two long texts alone do not say which rule
  // broke.
  for (const auto& c : cases) EXPECT_EQ(caller_text(c.body), c.reply) << c.name;
}

// Shapes that providers send beside the usual ones: each is read, not refused, and reaches the
// caller in the usual shape.
TEST(ResponseGolden, ProviderShapes) {
  // Wraps a message as an upstream reply. The shell is the same for all rows of the table, so a
  // difference between rows comes from how the message was read, converted or rendered.
  auto reply = [](std::string_view message) {
    return R"({"id":"c","object":"chat.completion","created":1,"model":"m","choices":)" + one_choice(message) + "}";
  };
  // The matching shell in the caller's order: finish_reason before index, and created, model and
  // object after the choices. It has to change together with `reply` above; an id or model altered
  // in one of them alone fails the whole table.
  auto caller = [](std::string_view message) {
    return R"({"id":"c","choices":[{"finish_reason":"stop","index":0,"message":)" + std::string(message) +
           R"(}],"created":1,"model":"m","object":"chat.completion"})";
  };
  // Left-out and null tool call arguments both become "{}", but arguments sent as an empty string
  // stay empty, as call_3 in the previous test shows. The reader supplies this default and the
  // left-out "type", so conversion and rendering see an ordinary function call.
  const struct {
    const char* name;
    // List content is split by part type: "See " and "the doc." join to "See the doc.", while the
    // thinking text "cite it" goes to reasoning_content. If the list has no text part, the content
    // is null; if it has one holding "", the content is "". Code that joins the parts must
    // therefore remember whether it saw a text part, not only whether the result is empty.
    const char* upstream_message;
    // Holds `content` and `refusal` even where the upstream message has neither, because the
    // caller's message is written with both. Tool calls follow the caller's order too: id, type,
    // function with arguments before name, then unknown members such as index.
    const char* caller_message;
  } cases[] = {
      // A tool call without "type": a function call. With an unknown member ("index") it comes
      // back whole, with "type" added; without, it is a plain tool call.
      {"tool_call_without_type",
       R"({"role":"assistant","content":"","tool_calls":[{"id":"hY8Kay6xf","function":{"name":"get_file","arguments":"{}"},"index":0},{"function":{"arguments":"{\"p\":1}","name":"g"},"id":"b"}]})",
       R"({"content":"","refusal":null,"role":"assistant","tool_calls":[{"id":"hY8Kay6xf","type":"function","function":{"arguments":"{}","name":"get_file"},"index":0},)"
       R"({"id":"b","type":"function","function":{"arguments":"{\"p\":1}","name":"g"}}]})"},
      {"function_without_arguments",
       R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"find_education_content"}}]})",
       R"({"content":null,"refusal":null,"role":"assistant","tool_calls":[{"id":"call_1","type":"function","function":{"arguments":"{}","name":"find_education_content"}}]})"},
      {"tool_call_without_type_and_arguments",
       R"({"role":"assistant","tool_calls":[{"id":"a","function":{"name":"now","arguments":null}}]})",
       R"({"content":null,"refusal":null,"role":"assistant","tool_calls":[{"id":"a","type":"function","function":{"arguments":"{}","name":"now"}}]})"},
      // Content as a list of parts: the text parts are the content, the texts inside the thinking
      // parts the reasoning (placed as a reply's reasoning always is, after the other keys).
      {"content_parts_thinking_and_text",
       R"({"role":"assistant","content":[{"type":"thinking","thinking":[{"type":"text","text":"2 and 2 "},{"type":"text","text":"make 4."}]},{"type":"text","text":"4"}],"k":1})",
       R"({"content":"4","refusal":null,"role":"assistant","k":1,"reasoning_content":"2 and 2 make 4."})"},
      // Texts join without a separator; a part of another kind (and a non-text member of a
      // thinking list) has no place in the caller's message.
      {"content_parts_mixed",
       R"({"role":"assistant","content":[{"type":"text","text":"See "},{"type":"reference","reference_ids":[1]},{"type":"text","text":"the doc."},)"
       R"({"type":"thinking","thinking":[{"type":"reference","reference_ids":[2]},{"type":"text","text":"cite it"}]}]})",
       R"({"content":"See the doc.","refusal":null,"role":"assistant","reasoning_content":"cite it"})"},
      {"content_parts_thinking_only",
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"only thought"}]})",
       R"({"content":null,"refusal":null,"role":"assistant","reasoning_content":"only thought"})"},
      {"content_parts_empty", R"({"role":"assistant","content":[]})", R"({"content":null,"refusal":null,"role":"assistant"})"},
      // A provider's own reasoning_content stays; the thinking parts then add nothing.
      {"content_parts_beside_reasoning_content_and_tool_call",
       R"({"role":"assistant","reasoning_content":"own","content":[{"type":"thinking","thinking":[{"type":"text","text":"t"}]},{"type":"text","text":""}],)"
       R"("tool_calls":[{"id":"x","function":{"name":"f","arguments":"{}"}}]})",
       R"({"content":"","refusal":null,"role":"assistant","tool_calls":[{"id":"x","type":"function","function":{"arguments":"{}","name":"f"}}],"reasoning_content":"own"})"},
      // An annotation of another kind comes back as sent (member order included) beside a
      // citation, which is written in its declared order.
      {"annotation_of_another_kind",
       R"({"role":"assistant","content":"ok","annotations":[{"file":{"hash":"h1","name":"a.pdf","content":[{"type":"text","text":"p1"}]},"type":"file"},)"
       R"({"url_citation":{"url":"https://x.test/","title":"T","start_index":0,"end_index":2},"type":"url_citation"},{"type":"file_path","file_path":{"file_id":"f"},"x":null}]})",
       R"({"content":"ok","refusal":null,"role":"assistant","annotations":[{"file":{"hash":"h1","name":"a.pdf","content":[{"type":"text","text":"p1"}]},"type":"file"},)"
       R"({"type":"url_citation","url_citation":{"end_index":2,"start_index":0,"title":"T","url":"https://x.test/"}},{"type":"file_path","file_path":{"file_id":"f"},"x":null}]})"},
      // Structured output sent as the object itself: the caller's content is its compact text.
      {"content_object",
       R"({"role":"assistant","content":{"name":"Emily Wilson","age":32,"address":{"city":"Lyon"}}})",
       R"({"content":"{\"name\":\"Emily Wilson\",\"age\":32,\"address\":{\"city\":\"Lyon\"}}","refusal":null,"role":"assistant"})"},
  };
  // The usage check after the loop stands apart because the two shells vary only the message. Its
  // key order can be traced: the usage leftovers start as completion_tokens_details,
  // prompt_tokens_details, a, b. Taking the completion details moves b to the front, taking the
  // prompt details moves a into second place, and the result is b, a. A null count inside a
  // details object is dropped, which leaves `{}`, whereas a null among the three main counts is
  // kept.
  for (const auto& c : cases) EXPECT_EQ(caller_text(reply(c.upstream_message)), caller(c.caller_message)) << c.name;

  // Counts a provider does not know, sent as null, reach the caller as null; the others as sent,
  // the unknown keys as any usage's (taking the details objects out moves the last key up).
  EXPECT_EQ(caller_text(R"({"id":"c","object":"chat.completion","created":1,"model":"m","choices":[],)"
                        R"("usage":{"completion_tokens":null,"prompt_tokens":26,"total_tokens":null,"a":1,"b":2,)"
                        R"("prompt_tokens_details":{"cached_tokens":null},"completion_tokens_details":{"reasoning_tokens":null}}})"),
            R"({"id":"c","choices":[],"created":1,"model":"m","object":"chat.completion",)"
            R"("usage":{"completion_tokens":null,"prompt_tokens":26,"total_tokens":null,)"
            R"("completion_tokens_details":{},"prompt_tokens_details":{},"b":2,"a":1}})");
}

// A refused body never reaches conversion, because `caller_text` returns early; the rows check
// that message and position arrive unchanged. Reading stops at the first problem. The row with two
// usage keys also lacks choices and created, yet only the duplicate is reported, since absent
// fields are noticed when the object closes.
TEST(ResponseGolden, ReaderFailuresReachTheCaller) {
  // The columns can be checked by counting. In the row without a message, the choice opens at
  // column 22 and its closing brace is column 55, where the absent field is reported. In the next
  // row created, model and object are all absent, and the first in declared order is named at the
  // final brace, column 86. The index 4294967296 is one more than a u32 can hold and is reported
  // at its last digit, column 63.
  const struct {
    const char* body;
    // The text without the "ERROR: " prefix, which the loop adds. Column 0 means nothing on the
    // line had been consumed, as for the empty body and for a list, which is refused before its
    // bracket is taken.
    const char* message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[{}]", "invalid type: sequence, expected struct CreateChatCompletionResponse at line 1 column 0"},
      {"null", "invalid type: null, expected struct CreateChatCompletionResponse at line 1 column 4"},
      {R"({"id":"x","choices":[{"finish_reason":"stop","index":0}]})", "missing field `message` at line 1 column 55"},
      {R"({"id":"x","choices":[{"finish_reason":null,"index":0,"message":{"role":"assistant"}}]})",
       "missing field `created` at line 1 column 86"},
      {R"({"id":"x","choices":[{"finish_reason":"stop","index":4294967296}]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 63"},
      {R"({"id":"x","usage":null,"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})",
       "duplicate field `usage` at line 1 column 30"},
  };
  // The first operand must be a `std::string`, since two C strings cannot be joined with +. The
  // body serves as the row's label, so these rows carry no name.
  for (const auto& c : cases) EXPECT_EQ(caller_text(c.body), std::string("ERROR: ") + c.message) << c.body;
}

}  // namespace
}  // namespace sorvane::openai_compat
