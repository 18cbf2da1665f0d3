// Anthropic whole replies: the body text read as a message (with the reader's failure texts and
// positions), and the message converted into the neutral reply, shown field by field as JSON.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "gateway/anthropic/api/messages/response.h"
#include "gateway/anthropic/api/messages/response_convert.h"
#include "gateway/anthropic/protocol.h"

namespace sorvane::anthropic {
namespace {

// "ok: <message written back>" or the read error with its position.
std::string read_reply(std::string_view body) {
  // Parsing and writing back are joined in one string so that a table row can expect either
  // outcome. On success the text comes from the message and not from the input, so white space is
  // gone and known members stand in the writer's order, whatever order the body had.
  auto m = message_from_reply_text(body);
  // Returns before the message is touched, since a failed result holds no message to write. The
  // text carries the position when the reader has one.
  if (!m.ok()) return m.error().to_string();
  return "ok: " + json::to_text(message_to_value(*m));
}

// A reply around `content` and `usage`, the other members fixed.
std::string reply(std::string_view content, std::string_view usage = R"({"input_tokens":1,"output_tokens":2})",
                  std::string_view more = "") {
  // The fixed text before `content` is 60 characters long, and a two-character content puts the
  // first character of `usage` at column 137. The expected columns count from there: with the
  // default usage the reply is 173 characters, so a comma put after it is reported at column 174.
  // Changing an id, the model name or any other fixed member here shifts the columns expected in
  // the table below.
  return R"({"id":"msg_1","type":"message","role":"assistant","content":)" + std::string(content) +
         R"(,"model":"claude-x","stop_reason":"end_turn","stop_sequence":null,"usage":)" + std::string(usage) +
         std::string(more) + "}";
}

// Builds a tool call whose input is `arrays` empty arrays, one inside the other, to probe the
// reader's depth limit. The reply object, the content array and the block object already use three
// levels, so 124 arrays reach level 127 and are read, while the 125th opens level 128 and is
// refused. That bracket is character 60 + 48 + 125 = 233, the column in the expected error.
std::string nested_input(int arrays) {
  return reply(R"([{"type":"tool_use","id":"t","name":"f","input":)" + std::string(arrays, '[') +
               std::string(arrays, ']') + "}]");
}

// The columns show when each check happens. In `{"id":"a","id":5}` the error is at 14, the end of
// the second key, so the repeat is noticed before its wrongly typed value is read. In `["x"]` the
// missing `type` is reported at 65, the closing bracket of the content, and not at the element. A
// count too big for 32 bits is reported at its last digit: 136 + 16 + 10 = 162. Unknown values for
// type, role and stop reason are no errors and come back as they were.
TEST(AnthropicReply, ReadFromBodyText) {
  const struct {
    std::string body;
    std::string want;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n\t", "EOF while parsing a value at line 2 column 1"},
      {"[]", "invalid type: sequence, expected struct Message at line 1 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {reply("[]") + " \r\n", "ok: " + reply("[]")},
      {reply("[]") + " {}", "trailing characters at line 1 column 175"},
      {reply("[]") + ",", "trailing characters at line 1 column 174"},
      {R"({"id":"a","id":5})", "duplicate field `id` at line 1 column 14"},
      {reply("[]", R"({"input_tokens":1,"input_tokens":1,"output_tokens":2})"),
       "duplicate field `input_tokens` at line 1 column 168"},
      // Inside a block the later value of a repeated key wins.
      {reply(R"([{"type":"text","text":"a","text":"b"}])"), "ok: " + reply(R"([{"type":"text","text":"b"}])")},
      {R"({"id":"a","role":"assistant","content":[],"model":"m"})", "missing field `type` at line 1 column 54"},
      {reply("[]", "{}"), "missing field `input_tokens` at line 1 column 138"},
      {R"({"id":"m","type":"message","role":"assistant","content":[],"model":"c","stop_reason":null,"usage":{"input_tokens":0,"output_tokens":0}})",
       R"(ok: {"id":"m","type":"message","role":"assistant","content":[],"model":"c","stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})"},
      {reply("null"), "invalid type: null, expected a sequence at line 1 column 64"},
      {reply(R"(["x"])"), "missing field `type` at line 1 column 65"},
      {R"({"id":"m","type":"note","role":"robot","content":[],"model":"c","stop_reason":"paused","stop_sequence":"##","usage":{"input_tokens":4294967295,"output_tokens":0}})",
       R"(ok: {"id":"m","type":"note","role":"robot","content":[],"model":"c","stop_reason":"paused","stop_sequence":"##","usage":{"input_tokens":4294967295,"output_tokens":0}})"},
      {reply("[]", R"({"input_tokens":4294967296,"output_tokens":0})"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 162"},
      {reply("[]", R"({"input_tokens":-1,"output_tokens":0})"), "invalid value: integer `-1`, expected u32 at line 1 column 154"},
      {reply("[]", R"({"input_tokens":1.0,"output_tokens":0})"),
       "invalid type: floating point `1.0`, expected u32 at line 1 column 155"},
      {reply("[]", R"({"input_tokens":"5","output_tokens":0})"), "invalid type: string \"5\", expected u32 at line 1 column 155"},
      // A count sent as null is no count, written back as null; each must be there all the same.
      {reply("[]", R"({"input_tokens":null,"output_tokens":null})"),
       "ok: " + reply("[]", R"({"input_tokens":null,"output_tokens":null})")},
      {reply("[]", R"({"input_tokens":null})"), "missing field `output_tokens` at line 1 column 157"},
      {reply("[]", R"({"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":null,"output_tokens_details":{"thinking_tokens":null}})"),
       "ok: " + reply("[]", R"({"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":null,"output_tokens_details":{"thinking_tokens":null}})")},
      {reply("[]", R"({"input_tokens":1,"output_tokens":2,"output_tokens_details":{}})"),
       "ok: " + reply("[]", R"({"input_tokens":1,"output_tokens":2,"output_tokens_details":{}})")},
      {reply("[]", R"({"input_tokens":1,"output_tokens":2,"output_tokens_details":5})"),
       "invalid type: integer `5`, expected struct OutputTokensDetails at line 1 column 197"},
      // Unknown keys at each level travel after the known members; a repeated one keeps its first
      // place and takes its later value.
      {R"({"x":1,"id":"m","usage":{"u":[1],"output_tokens":2,"input_tokens":1,"output_tokens_details":{"d":true,"thinking_tokens":3}},"type":"message","role":"assistant","content":[],"model":"c","x":2,"y":3})",
       R"(ok: {"id":"m","type":"message","role":"assistant","content":[],"model":"c","stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":2,"output_tokens_details":{"thinking_tokens":3,"d":true},"u":[1]},"x":2,"y":3})"},
      {nested_input(124), "ok: " + nested_input(124)},
      {nested_input(125), "recursion limit exceeded at line 1 column 233"},
  };
  // The body is printed on a mismatch because the rows have no names. A failing row does not stop
  // the rest.
  for (const auto& c : cases) EXPECT_EQ(read_reply(c.body), c.want) << c.body;

  // A message can also be read from an already parsed value. Such a value has no text behind it,
  // so the same type error must come without the "at line … column …" ending that the `[]` row
  // above expects.
  auto from_value = message_from_value(json::Value(json::Array()));
  // Must stop the test when it fails, since the next line asks the result for an error.
  ASSERT_FALSE(from_value.ok());
  EXPECT_EQ(from_value.error().to_string(), "invalid type: sequence, expected struct Message");
}

// The neutral reply as one JSON text: the choice, the usage, and every extras namespace.
std::string neutral_text(const gateway::GatewayResponse& r) {
  // Puts the members in a fixed order, so the comparison is a plain text one and a changed order
  // of blocks or extras fails as well as a changed value.
  json::Object o;
  // Each namespace becomes one key. An empty set of extras is shown as `{}` and not left out, so a
  // row also proves that nothing was stored there.
  auto extras = [](const gateway::Extras& e) {
    json::Object x;
    for (const auto& entry : e) x.put(entry.name, entry.value);
    return json::Value(std::move(x));
  };
  // Keeps an absent count (null) apart from a count of zero. The rows depend on it: cache counts
  // sent as null give `null,null` at the end of the usage array, and those sent as 0 give `0,0`.
  auto count = [](const std::optional<std::uint64_t>& n) { return n ? json::Value(*n) : json::Value(); };
  o.put("id", json::Value(r.id));
  o.put("model", json::Value(r.model));
  o.put("created", r.created ? json::Value(*r.created) : json::Value());
  // Only the first choice is shown in full. The number of choices is printed as well, so an
  // additional one would still fail the comparison. With no choice at all, `at` throws instead of
  // reading past the end.
  const gateway::GatewayChoice& c = r.choices.at(0);
  json::Array blocks;
  for (const auto& b : c.content) blocks.push_back(gateway::gateway_content_block_to_value(b));
  o.put("choices", json::Value(static_cast<std::uint64_t>(r.choices.size())));
  o.put("role", json::Value(gateway::canonical_role_text(c.role)));
  o.put("content", json::Value(std::move(blocks)));
  // Shown as the enumerator's number: the rows expect 0 for Stop, 2 for ToolCalls and 4 for Other.
  // Reordering FinishReason therefore changes the expected texts here, though not the conversion.
  // A reply without a stop reason still has a finish, 4, with an empty text beside it.
  o.put("finish", c.finish_reason ? json::Value(static_cast<std::uint64_t>(*c.finish_reason)) : json::Value());
  o.put("finish_text", json::Value(c.finish_reason_text));
  o.put("message_extras", extras(c.message_extras));
  o.put("choice_extras", extras(c.choice_extras));
  const gateway::GatewayUsage& u = *r.usage;
  // The order is input, output, total, reasoning, cached, cache write. The neutral input includes
  // the cached parts: 10 plain, 5 written to the cache and 7 read from it give 22, and with 3
  // output tokens the total is 25, hence `[22,3,25,12,7,5]`. The 12 thinking tokens are part of
  // the output and are not added again.
  o.put("usage", json::Value(json::Array{count(u.input_tokens), count(u.output_tokens), count(u.total_tokens),
                                         count(u.reasoning_tokens), count(u.cached_tokens),
                                         count(u.cache_write_tokens)}));
  // Holds what the neutral counts cannot give back. When cache counts raise the input from 10 to
  // 22, the original 10 is kept here; when they are zero or null the input is unchanged and no
  // such entry appears. The details lose `thinking_tokens` once it has become the reasoning count,
  // but keep it when it is null.
  o.put("usage_extras", extras(u.extras));
  o.put("extras", extras(r.extras));
  return json::to_text(json::Value(std::move(o)));
}

std::string convert(std::string_view body) {
  auto m = message_from_reply_text(body);
  // This text matches no expected value, so a mistyped body fails its own row with the reason.
  if (!m.ok()) return "bad test input: " + m.error().to_string();
  // Must be taken before the message is moved into the conversion on the next line, because the
  // check below compares it with the copy stored in the reply.
  std::string written = json::to_text(message_to_value(*m));
  gateway::GatewayResponse r = anthropic_message_to_gateway(std::move(m).value());
  // The whole message is kept beside the neutral reply.
  EXPECT_TRUE(r.upstream && r.upstream->protocol == kProtocol);
  // Skipped when nothing was stored, so that the failed expectation above is reported without
  // reading an empty optional. Comparing texts also checks the order of the members.
  if (r.upstream) EXPECT_EQ(json::to_text(r.upstream->json), written);
  return neutral_text(r);
}

// The content appears twice in each result: as neutral blocks and, unchanged, in the message
// extras. That second copy is needed because the first loses detail: a null title is dropped, a
// tool result's plain string "42" becomes a list with one text block, and tool input becomes JSON
// text, so the string `s` turns into `"\"s\""`. Blocks and sources of a kind with no neutral form
// pass through as they came. A role other than user or assistant becomes user, with the original
// text in the extras; a real user role leaves no such entry.
TEST(AnthropicReply, ConvertedToTheNeutralReply) {
  // Written back unchanged, as the message extras' "content".
  const std::string every_block =
      R"([{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA"},"cache_control":{"type":"ephemeral","ttl":"1h"}},)"
      R"({"type":"image","source":{"type":"text","media_type":"text/plain","data":"x"}},)"
      R"({"type":"document","source":{"type":"url","url":"https://x/a.pdf"},"title":null,"cache_control":null},)"
      R"({"type":"document","source":{"type":"file","file_id":"file_1"},"title":"T"},)"
      R"({"type":"document","source":{"type":"s3","key":"k"}},)"
      R"({"type":"tool_use","id":"t","name":"f","input":["a"]},{"type":"tool_use","id":"t2","name":"g","input":"s"},)"
      R"({"type":"tool_result","tool_use_id":"t","content":"42"},{"type":"tool_result","tool_use_id":"t2","is_error":true},)"
      R"({"type":"tool_result","tool_use_id":"t3","content":[{"type":"text","text":"in","cache_control":{"type":"ephemeral"}},{"type":"server_tool_use","id":"s"}]},)"
      R"({"type":"thinking","thinking":"hm"},{"type":"redacted_thinking","data":"enc"},{"type":"web_search_result","u":1,"type2":"x"}])";
  const struct {
    const char* name;
    // Written through the same reader as real replies, so the rows cover reading and converting
    // together.
    std::string body;
    std::string want;
  } cases[] = {
      {"text, thinking and a tool call",
       R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x","stop_reason":"tool_use","stop_sequence":null,"content":[)"
       R"({"type":"thinking","thinking":"Let me look.","signature":"sig"},{"type":"text","text":"Checking."},)"
       R"({"type":"tool_use","id":"toolu_1","name":"get_weather","input":{"city":"Lisbon","n":[1,2.5]}}],)"
       R"("usage":{"input_tokens":10,"output_tokens":3}})",
       R"({"id":"msg_1","model":"claude-x","created":null,"choices":1,"role":"assistant","content":[)"
       R"({"type":"reasoning","detail":{"kind":"text","text":"Let me look.","signature":"sig"},"provenance":"anthropic"},)"
       R"({"type":"text","text":"Checking."},{"type":"tool_call","id":"toolu_1","name":"get_weather","arguments":"{\"city\":\"Lisbon\",\"n\":[1,2.5]}"}],)"
       R"("finish":2,"finish_text":"tool_use","message_extras":{"anthropic":{"content":[)"
       R"({"type":"thinking","thinking":"Let me look.","signature":"sig"},{"type":"text","text":"Checking."},)"
       R"({"type":"tool_use","id":"toolu_1","name":"get_weather","input":{"city":"Lisbon","n":[1,2.5]}}]}},"choice_extras":{},)"
       R"("usage":[10,3,13,null,null,null],"usage_extras":{},"extras":{"anthropic":{"type":"message","stop_sequence":null}}})"},

      {"cache counts, details and unknown keys at every level",
       R"({"id":"m","type":"message","role":"assistant","content":[],"model":"c","stop_reason":"stop_sequence","stop_sequence":"##","r1":1,)"
       R"("usage":{"input_tokens":10,"cache_creation_input_tokens":5,"cache_read_input_tokens":7,"output_tokens":3,)"
       R"("output_tokens_details":{"thinking_tokens":12,"a":1,"b":2},"service_tier":"standard"},"r2":[2]})",
       R"({"id":"m","model":"c","created":null,"choices":1,"role":"assistant","content":[],"finish":0,"finish_text":"stop_sequence",)"
       R"("message_extras":{"anthropic":{"content":[]}},"choice_extras":{},"usage":[22,3,25,12,7,5],)"
       R"("usage_extras":{"anthropic":{"output_tokens_details":{"b":2,"a":1},"service_tier":"standard","input_tokens":10}},)"
       R"("extras":{"anthropic":{"type":"message","stop_sequence":"##","r1":1,"r2":[2]}}})"},

      {"cache counts null, details null, no stop reason, another role",
       R"({"id":"m","type":"message","role":"robot","content":[],"model":"c",)"
       R"("usage":{"input_tokens":10,"output_tokens":3,"cache_creation_input_tokens":null,"cache_read_input_tokens":null,"output_tokens_details":null}})",
       R"({"id":"m","model":"c","created":null,"choices":1,"role":"user","content":[],"finish":4,"finish_text":"",)"
       R"("message_extras":{"anthropic":{"role":"robot","content":[]}},"choice_extras":{},"usage":[10,3,13,null,null,null],)"
       R"("usage_extras":{"anthropic":{"cache_creation_input_tokens":null,"cache_read_input_tokens":null,"output_tokens_details":null}},)"
       R"("extras":{"anthropic":{"type":"message","stop_sequence":null}}})"},

      {"cache counts of zero, a null thinking count, a user role, an unlisted stop reason",
       R"({"id":"m","type":"message","role":"user","content":[],"model":"c","stop_reason":"pause_turn",)"
       R"("usage":{"input_tokens":10,"output_tokens":3,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens_details":{"thinking_tokens":null}}})",
       R"({"id":"m","model":"c","created":null,"choices":1,"role":"user","content":[],"finish":4,"finish_text":"pause_turn",)"
       R"("message_extras":{"anthropic":{"content":[]}},"choice_extras":{},"usage":[10,3,13,null,0,0],)"
       R"("usage_extras":{"anthropic":{"output_tokens_details":{"thinking_tokens":null}}},)"
       R"("extras":{"anthropic":{"type":"message","stop_sequence":null}}})"},

      {"every block kind",
       reply(every_block),
       R"({"id":"msg_1","model":"claude-x","created":null,"choices":1,"role":"assistant","content":[)"
       R"({"type":"image","source":{"kind":"base64","media_type":"image/png","data":"AA"},"cache":{"ttl":"1h"}},)"
       R"({"type":"image","source":{"type":"text","media_type":"text/plain","data":"x"}},)"
       R"({"type":"document","source":{"kind":"url","url":"https://x/a.pdf"}},)"
       R"({"type":"document","source":{"kind":"provider_file","id":"file_1"},"title":"T"},)"
       R"({"type":"document","source":{"type":"s3","key":"k"}},)"
       R"({"type":"tool_call","id":"t","name":"f","arguments":"[\"a\"]"},{"type":"tool_call","id":"t2","name":"g","arguments":"\"s\""},)"
       R"({"type":"tool_result","call_id":"t","content":[{"type":"text","text":"42"}]},{"type":"tool_result","call_id":"t2","content":[],"is_error":true},)"
       R"({"type":"tool_result","call_id":"t3","content":[{"type":"text","text":"in","cache":{}},{"type":"server_tool_use","id":"s"}]},)"
       R"({"type":"reasoning","detail":{"kind":"text","text":"hm"},"provenance":"anthropic"},)"
       R"({"type":"reasoning","detail":{"kind":"encrypted","data":"enc"},"provenance":"anthropic"},)"
       R"({"type":"web_search_result","u":1,"type2":"x"}],)"
       R"("finish":0,"finish_text":"end_turn","message_extras":{"anthropic":{"content":)" + every_block + R"(}},)"
       R"("choice_extras":{},"usage":[1,2,3,null,null,null],"usage_extras":{},"extras":{"anthropic":{"type":"message","stop_sequence":null}}})"},
  };
  // The name identifies the row on a mismatch, as these bodies are too long to tell apart quickly.
  for (const auto& c : cases) EXPECT_EQ(convert(c.body), c.want) << c.name;
}

// The match is exact, including case, so `End_turn` is Other. An empty text and no text at all are
// Other too, not Stop, so a caller cannot take a missing reason for a normal end.
TEST(AnthropicReply, StopReasons) {
  using gateway::FinishReason;
  const std::pair<std::optional<std::string_view>, FinishReason> cases[] = {
      {"end_turn", FinishReason::Stop},
      {"stop_sequence", FinishReason::Stop},
      {"max_tokens", FinishReason::Length},
      {"model_context_window_exceeded", FinishReason::Length},
      {"tool_use", FinishReason::ToolCalls},
      {"refusal", FinishReason::ContentFilter},
      {"End_turn", FinishReason::Other},
      {"", FinishReason::Other},
      {std::nullopt, FinishReason::Other},
  };
  // The parser gets the optional itself, so the row without a text tests the absent case. The
  // substitute text is used only in the failure output.
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_anthropic_stop_reason(text), want) << text.value_or("(none)");
}

}  // namespace
}  // namespace sorvane::anthropic
