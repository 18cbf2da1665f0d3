// Anthropic streams: each event's data text parsed (with the decode errors that end a stream),
// error events turned into upstream errors, and event sequences converted into neutral chunks,
// each chunk shown as one JSON line.
#include <gtest/gtest.h>
#include <malloc.h>

#include <string>
#include <utility>
#include <vector>

#include "fork_support.h"  // kUnderAddressSanitizer
#include "gateway/anthropic/api/messages/stream.h"
#include "gateway/anthropic/api/messages/stream_convert.h"

namespace sorvane::anthropic {
namespace {

// The event written back, or the error the stream ends with.
std::string parse(std::string_view data) {
  // The provider name given here is the one that appears in the error texts, as in "could not
  // decode anthropic response".
  auto e = parse_anthropic_stream_event("anthropic", data);
  // Compares the text alone; the error's kind is checked once, at the end of the test that uses
  // this helper.
  if (!e.ok()) return e.error().message();
  std::string out;
  // The writer puts `type` first, wherever the event had it, and the remaining keys after it.
  write_stream_event_json(out, *e);
  return out;
}

// Several rows fix an order of work. The `type` key is taken out before the payload is read, and
// the last key fills its place: `type,a,b` is written back as `type,b,a`, while `a,type,b` keeps
// `a,b`. A value that is no object is reported as lacking `type`, not as a wrong type. For an
// error event, a missing `type` can also mean the one inside its `error` object. Events of an
// unknown type, even an empty one, are kept whole and are not errors.
TEST(AnthropicStream, ParseEventData) {
  // The event object is level 1, so 127 arrays reach level 128, one more than the reader accepts.
  // The failing bracket is at 16 + 127 = 143, the column in the expected error.
  const std::string deep = R"({"type":"x","a":)" + std::string(127, '[') + std::string(127, ']') + "}";
  // One array fewer ends at level 127, the deepest that is accepted, and the event comes back
  // unchanged. Together the two texts pin the limit from both sides.
  const std::string deep_ok = R"({"type":"x","a":)" + std::string(126, '[') + std::string(126, ']') + "}";
  const struct {
    std::string data;
    std::string want;
  } cases[] = {
      {R"({"type":"ping"})", R"({"type":"ping"})"},
      {R"({"type":"ping","a":1,"b":2})", R"({"type":"ping","b":2,"a":1})"},
      {R"({"a":1,"type":"ping","b":2})", R"({"type":"ping","a":1,"b":2})"},
      {"[]", "could not decode anthropic response: missing field `type`"},
      {R"("ping")", "could not decode anthropic response: missing field `type`"},
      {R"({"kind":"ping"})", "could not decode anthropic response: missing field `type`"},
      {R"({"type":5})", "could not decode anthropic response: `type` must be a string naming the variant, found 5"},
      {R"({"type":"message_stop"} x)", "could not decode anthropic response: trailing characters at line 1 column 25"},
      {"{\"type\":\"message_stop\"} \t\r\n ", R"({"type":"message_stop"})"},
      {R"({"type":"content_block_stop"})", "could not decode anthropic response: missing field `index`"},
      // A payload error is reported before trailing characters.
      {R"({"type":"content_block_stop"} x)", "could not decode anthropic response: missing field `index`"},
      {R"({"type":"brand_new","type2":{"k":[]}})", R"({"type":"brand_new","type2":{"k":[]}})"},
      {R"({"type":"","x":1})", R"({"type":"","x":1})"},
      {R"({"type":"error","error":{"message":"m"}})", "could not decode anthropic response: missing field `type`"},
      {R"({"type":"error"})", "could not decode anthropic response: missing field `error`"},
      {R"({"type":"error","error":"x"})",
       "could not decode anthropic response: invalid type: string \"x\", expected struct ErrorBody"},
      {"hello", "could not decode anthropic response: expected value at line 1 column 1"},
      {R"({"type":"ping",})", "could not decode anthropic response: trailing comma at line 1 column 16"},
      {deep_ok, deep_ok},
      {deep, "could not decode anthropic response: recursion limit exceeded at line 1 column 143"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.data), c.want) << c.data;

  // Callers can tell errors apart by kind, which the texts above do not show, so one failing event
  // is checked for it here.
  auto e = parse_anthropic_stream_event("anthropic", "[]");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind(), ClientError::Kind::Decode);
}

// An error event parses successfully; it becomes an error only in the separate conversion call.
// The kind is chosen from the event's error type, and a type that is not known, such as
// `teapot_error`, falls back to UpstreamStatus.
TEST(AnthropicStream, ErrorEventsBecomeUpstreamErrors) {
  const struct {
    const char* data;
    ClientError::Kind kind;
  } cases[] = {
      {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", ClientError::Kind::Overloaded},
      {R"({"type":"error","error":{"type":"api_error","message":"Internal server error"}})",
       ClientError::Kind::UpstreamServer},
      {R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down","retry":1},"request_id":"req_9"})",
       ClientError::Kind::RateLimitExceeded},
      {R"({"type":"error","error":{"type":"teapot_error","message":"short and stout"}})", ClientError::Kind::UpstreamStatus},
  };
  for (const auto& c : cases) {
    auto e = parse_anthropic_stream_event("anthropic", c.data);
    ASSERT_TRUE(e.ok()) << c.data;
    // Points into the parsed result, so `e` has to stay alive and unmoved for the rest of the loop
    // body.
    const auto* event = std::get_if<ErrorEvent>(&*e);
    // A null pointer must end the test here, because the conversion below dereferences it.
    ASSERT_NE(event, nullptr);
    ClientError error = anthropic_error_event_to_error("anthropic", *event);
    EXPECT_EQ(error.kind(), c.kind) << c.data;
    // Points into `error`, which is why the error is kept in a named variable for the checks that
    // follow.
    const UpstreamError* up = error.upstream_error();
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(up->provider, "anthropic");
    // The event arrives inside the body of a stream that has already begun with a success status,
    // so the status says nothing about the failure. The kind has to come from the error type
    // instead.
    EXPECT_EQ(up->status, 200);
    EXPECT_EQ(up->error_type, event->error.type);
    EXPECT_EQ(up->message, event->error.message);
  }
  // The event's own keys reach the classifier as written (its top-level request id included).
  auto e = parse_anthropic_stream_event("anthropic", cases[2].data);
  // Depends on the third row staying the one with a `request_id`, which stands beside `error` and
  // not inside it. The temporary error lives until the comparison is finished, so reading through
  // its pointer is valid here.
  EXPECT_EQ(anthropic_error_event_to_error("anthropic", std::get<ErrorEvent>(*e)).upstream_error()->request_id, "req_9");
}

// ---- conversion ----------------------------------------------------------------------------

json::Value extras_value(const gateway::Extras& e) {
  json::Object x;
  for (const auto& entry : e) x.put(entry.name, entry.value);
  return json::Value(std::move(x));
}

// Null for an absent count, so that a count never reported differs from a reported zero.
json::Value count(const std::optional<std::uint64_t>& n) { return n ? json::Value(*n) : json::Value(); }

// Each kind of part gets a key of its own, so the expected line shows which alternative was chosen
// as well as its contents. That matters for `input_json_delta`, whose same fragment can become a
// tool part or an opaque one.
json::Value part_value(const gateway::GatewayDeltaPart& p) {
  json::Object o;
  if (const auto* t = std::get_if<gateway::DeltaText>(&p)) {
    o.put("text", json::Value(t->text));
  } else if (const auto* r = std::get_if<gateway::DeltaReasoning>(&p)) {
    o.put("reasoning", json::Value(r->text));
    o.put("provenance", json::Value(r->provenance));
  } else if (const auto* c = std::get_if<gateway::DeltaToolCall>(&p)) {
    auto opt = [](const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); };
    // The order is id, kind, name, arguments, index. Null marks a field the fragment does not
    // carry, as opposed to an empty string: the start of a tool block gives null arguments, while
    // a delta with an empty `partial_json` gives `""`. The index is that of the content block, so
    // a tool call that follows a text block has index 1 and not 0.
    o.put("tool", json::Value(json::Array{opt(c->id), opt(c->kind), opt(c->name), opt(c->arguments), json::Value(c->index)}));
  } else {
    // Opaque is the last alternative handled. `std::get` throws for any other, so a new kind of
    // part that is not added above fails loudly instead of being shown as opaque.
    o.put("opaque", std::get<gateway::DeltaOpaque>(p).json);
  }
  return json::Value(std::move(o));
}

// One chunk as JSON: id, model, then the choices (role, parts, finish, extras), usage and extras
// only when present.
std::string chunk_line(const gateway::GatewayChunk& c) {
  // Optional members are left out when absent, which keeps the expected lines short and still
  // strict: a role, finish or extras entry that should not be there adds a key and breaks the
  // comparison.
  json::Object o;
  o.put("id", json::Value(c.id));
  o.put("model", json::Value(c.model));
  json::Array choices;
  for (const gateway::GatewayChunkChoice& ch : c.choices) {
    json::Object x;
    // Only the chunk made from `message_start` is expected to carry a role; a role on a later
    // chunk would show up as an additional key.
    if (ch.role) x.put("role", json::Value(gateway::canonical_role_text(*ch.role)));
    json::Array parts;
    for (const auto& p : ch.parts) parts.push_back(part_value(p));
    // Put even when empty, since a choice without parts is a normal result: the start of a message
    // and a `message_delta` both give `"parts":[]`.
    x.put("parts", json::Value(std::move(parts)));
    // Shown as the enumerator's number, 0 for Stop, 1 for Length and 2 for ToolCalls in the rows
    // below. A null or missing stop reason gives no finish at all here, unlike a whole reply,
    // where it gives Other.
    if (ch.finish_reason) x.put("finish", json::Value(static_cast<std::uint64_t>(*ch.finish_reason)));
    if (ch.finish_reason_text) x.put("finish_text", json::Value(*ch.finish_reason_text));
    if (!ch.delta_extras.empty()) x.put("delta_extras", extras_value(ch.delta_extras));
    if (!ch.choice_extras.empty()) x.put("choice_extras", extras_value(ch.choice_extras));
    choices.push_back(json::Value(std::move(x)));
  }
  o.put("choices", json::Value(std::move(choices)));
  if (c.usage) {
    const auto& u = *c.usage;
    o.put("usage", json::Value(json::Array{count(u.input_tokens), count(u.output_tokens), count(u.total_tokens),
                                           count(u.reasoning_tokens), count(u.cached_tokens),
                                           count(u.cache_write_tokens)}));
    // The usage object as sent travels in the extras of the `message_delta` chunk. The neutral
    // usage comes later, with `message_stop`, and must not carry its leftovers a second time.
    EXPECT_TRUE(u.extras.empty());
  }
  if (!c.extras.empty()) o.put("extras", extras_value(c.extras));
  // Anthropic chunks keep no upstream payload and have no creation time.
  EXPECT_FALSE(c.upstream.has_value());
  EXPECT_FALSE(c.created.has_value());
  return json::to_text(json::Value(std::move(o)));
}

// Each event converted in order; "none" where an event gives no chunk.
std::vector<std::string> convert(const std::vector<std::string>& events, bool include_usage) {
  // One state serves the whole sequence. It carries the id and model from `message_start` to later
  // chunks, the counts to the end of the stream, and which indexes were started by blocks that are
  // not the caller's tool calls. A new state for each event would lose all of these.
  AnthropicStreamState state(include_usage);
  std::vector<std::string> lines;
  for (const std::string& data : events) {
    auto e = parse_anthropic_stream_event("anthropic", data);
    if (!e.ok()) {
      // A failed parse still adds one line, which keeps line i paired with event i for the caller.
      lines.push_back("bad test input: " + e.error().message());
      continue;
    }
    // The event is consumed, while the state is passed on to be updated. Events therefore have to
    // be converted in the order they are listed.
    std::optional<gateway::GatewayChunk> chunk = anthropic_event_to_gateway(std::move(e).value(), state);
    lines.push_back(chunk ? chunk_line(*chunk) : "none");
  }
  return lines;
}

// Pairs an event with the line expected for it, or with "none", so a stream reads in order in the
// tables.
struct Step {
  std::string event;
  std::string chunk;
};

// `include_usage` decides what `message_stop` gives: a last chunk with usage and no choices when
// true, nothing when false.
void expect_stream(const char* name, bool include_usage, const std::vector<Step>& steps) {
  std::vector<std::string> events;
  for (const Step& s : steps) events.push_back(s.event);
  // All events are converted before anything is compared, so a wrong chunk does not change what
  // the later events are given.
  std::vector<std::string> got = convert(events, include_usage);
  // Indexing is in range because the conversion returns exactly one line for each event. The
  // position in the message counts from 0.
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(got[i], steps[i].chunk) << name << ", event " << i;
}

// The final usage joins two events. The start gives 10 input and 7 cached tokens, and the
// `message_delta` gives only an output count of 3, which replaces the 1 reported at the start. The
// result is 10 + 7 = 17 input, 3 output and 20 in total. The tool block's empty `input` is not
// passed on as arguments, since its text arrives in the deltas and would otherwise follow a stray
// `{}`. Pings and block ends give no chunk.
TEST(AnthropicStream, TextAndToolUseWithUsage) {
  expect_stream(
      "text and tool use", true,
      {
          {R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","content":[],"model":"claude-x","stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":10,"cache_read_input_tokens":7,"output_tokens":1}},"m":1})",
           R"({"id":"msg_1","model":"claude-x","choices":[{"role":"assistant","parts":[]}],"extras":{"anthropic":{"message":)"
           R"({"id":"msg_1","type":"message","role":"assistant","content":[],"model":"claude-x","stop_reason":null,"stop_sequence":null,)"
           R"("usage":{"input_tokens":10,"output_tokens":1,"cache_read_input_tokens":7}},"m":1}}})"},
          {R"({"type":"ping"})", "none"},
          {R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
           R"({"id":"msg_1","model":"claude-x","choices":[{"parts":[{"text":""}],"delta_extras":{"anthropic":{"index":0,"content_block":{"type":"text","text":""}}}}]})"},
          {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})",
           R"({"id":"msg_1","model":"claude-x","choices":[{"parts":[{"text":"Hi"}],"delta_extras":{"anthropic":{"index":0,"delta":{"type":"text_delta","text":"Hi"}}}}]})"},
          {R"({"type":"content_block_stop","index":0})", "none"},
          {R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"get","input":{}},"e":true})",
           R"({"id":"msg_1","model":"claude-x","choices":[{"parts":[{"tool":["toolu_1","tool_use","get",null,1]}],)"
           R"("delta_extras":{"anthropic":{"index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"get","input":{}},"e":true}}}]})"},
          {R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})",
           R"({"id":"msg_1","model":"claude-x","choices":[{"parts":[{"tool":[null,null,null,"{\"a\":",1]}],)"
           R"("delta_extras":{"anthropic":{"index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}}}}]})"},
          {R"({"type":"content_block_stop","index":1})", "none"},
          {R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":3}})",
           R"({"id":"msg_1","model":"claude-x","choices":[{"parts":[],"finish":2,"finish_text":"tool_use","choice_extras":{"anthropic":{"stop_sequence":null}}}],)"
           R"("extras":{"anthropic":{"usage":{"output_tokens":3}}}})"},
          {R"({"type":"message_stop"})", R"({"id":"msg_1","model":"claude-x","choices":[],"usage":[17,3,20,null,7,null]})"},
      });
}

// Without a `message_start` the chunks have an empty id and model, and conversion carries on.
// Thinking text becomes reasoning, but its signature and redacted thinking stay opaque in a
// stream, although a whole reply turns redacted thinking into an encrypted reasoning block. A null
// stop reason sets no finish and is kept as null in the choice extras. An unknown event gives a
// chunk with no choices that holds the event in its extras, so it is not lost.
TEST(AnthropicStream, ThinkingOpaquePartsAndUnknownEvents) {
  expect_stream(
      "thinking without a message_start", false,
      {
          {R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})",
           R"({"id":"","model":"","choices":[{"parts":[{"reasoning":"","provenance":"anthropic"}],)"
           R"("delta_extras":{"anthropic":{"index":0,"content_block":{"type":"thinking","thinking":"","signature":""}}}}]})"},
          {R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Hmm"}})",
           R"({"id":"","model":"","choices":[{"parts":[{"reasoning":"Hmm","provenance":"anthropic"}],)"
           R"("delta_extras":{"anthropic":{"index":0,"delta":{"type":"thinking_delta","thinking":"Hmm"}}}}]})"},
          {R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sig"}})",
           R"({"id":"","model":"","choices":[{"parts":[{"opaque":{"type":"signature_delta","signature":"sig"}}],)"
           R"("delta_extras":{"anthropic":{"index":0,"delta":{"type":"signature_delta","signature":"sig"}}}}]})"},
          {R"({"type":"content_block_start","index":1,"content_block":{"type":"redacted_thinking","data":"enc"}})",
           R"({"id":"","model":"","choices":[{"parts":[{"opaque":{"type":"redacted_thinking","data":"enc"}}],)"
           R"("delta_extras":{"anthropic":{"index":1,"content_block":{"type":"redacted_thinking","data":"enc"}}}}]})"},
          {R"({"type":"content_block_delta","index":2,"delta":{"type":"citations_delta","citation":{"n":1}}})",
           R"({"id":"","model":"","choices":[{"parts":[{"opaque":{"type":"citations_delta","citation":{"n":1}}}],)"
           R"("delta_extras":{"anthropic":{"index":2,"delta":{"type":"citations_delta","citation":{"n":1}}}}}]})"},
          {R"({"type":"message_delta","delta":{"stop_reason":null,"x":1},"usage":{"output_tokens":5,"input_tokens":null},"e":2})",
           R"({"id":"","model":"","choices":[{"parts":[],"choice_extras":{"anthropic":{"stop_reason":null,"x":1}}}],)"
           R"("extras":{"anthropic":{"usage":{"output_tokens":5,"input_tokens":null},"e":2}}})"},
          {R"({"type":"message_stop"})", "none"},
          {R"({"type":"future_event","a":1})",
           R"({"id":"","model":"","choices":[],"extras":{"anthropic":{"event":{"type":"future_event","a":1}}}})"},
      });
}

// The choice between tool call and opaque is made from what the state remembers for the delta's
// index, because the delta itself does not name its block's kind. The order of the steps matters:
// index 1 is first marked by the server tool and its delta is opaque, then the `tool_use` start at
// 1 removes the mark, and the last delta at 1 becomes a tool call. Index 2 has no mark, so its
// delta is a tool call from the outset.
TEST(AnthropicStream, OnlyToolUseBlocksMakeToolCalls) {
  // A server-side tool (a block kind of its own) streams its input as input_json_delta too; that
  // input is no call of the caller's tools, so it stays an opaque part, like the block's start.
  // The caller's own tool_use block, started later at the same index, gets tool-call fragments.
  expect_stream(
      "a server tool's input", false,
      {
          {R"({"type":"content_block_start","index":1,"content_block":{"type":"server_tool_use","id":"srvtoolu_1","name":"web_search","input":{}}})",
           R"({"id":"","model":"","choices":[{"parts":[{"opaque":{"type":"server_tool_use","id":"srvtoolu_1","name":"web_search","input":{}}}],)"
           R"("delta_extras":{"anthropic":{"index":1,"content_block":{"type":"server_tool_use","id":"srvtoolu_1","name":"web_search","input":{}}}}}]})"},
          {R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"query\":\"x\"}"}})",
           R"({"id":"","model":"","choices":[{"parts":[{"opaque":{"type":"input_json_delta","partial_json":"{\"query\":\"x\"}"}}],)"
           R"("delta_extras":{"anthropic":{"index":1,"delta":{"type":"input_json_delta","partial_json":"{\"query\":\"x\"}"}}}}]})"},
          // A delta for an index no block was started at is still the caller's tool call.
          {R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{}"}})",
           R"({"id":"","model":"","choices":[{"parts":[{"tool":[null,null,null,"{}",2]}],)"
           R"("delta_extras":{"anthropic":{"index":2,"delta":{"type":"input_json_delta","partial_json":"{}"}}}}]})"},
          {R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"get","input":{}}})",
           R"({"id":"","model":"","choices":[{"parts":[{"tool":["toolu_1","tool_use","get",null,1]}],)"
           R"("delta_extras":{"anthropic":{"index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"get","input":{}}}}}]})"},
          {R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":""}})",
           R"({"id":"","model":"","choices":[{"parts":[{"tool":[null,null,null,"",1]}],)"
           R"("delta_extras":{"anthropic":{"index":1,"delta":{"type":"input_json_delta","partial_json":""}}}}]})"},
      });
}

TEST(AnthropicStream, BlocksOfAKindOfTheirOwnAreRememberedCompactly) {
  // A stream has no overall byte limit, and it remembers every index started by a block of a kind
  // of its own until it ends: a few bytes each. (Under AddressSanitizer the C library's counters do
  // not see the sanitizer's allocator, so the bound is measured in the ordinary build; the
  // sanitizer build walks fewer blocks, which it runs many times slower.)
  constexpr std::uint32_t kBlocks = testing::kUnderAddressSanitizer ? 20000 : 200000;
  // Built before the first measurement, so that whatever an empty state allocates is not counted
  // as growth.
  AnthropicStreamState state;
  // Both counters are needed. Large allocations are mapped separately and appear in `hblkhd` only,
  // so a big table in the state could be missed by reading `uordblks` alone.
  const std::size_t before = mallinfo2().uordblks + mallinfo2().hblkhd;
  // Indexes are 7 apart, so they never form a run of neighbours, and a store that is small only
  // for unbroken ranges would not pass. The largest is 199999 * 7 = 1399993, well within 32 bits.
  for (std::uint32_t i = 0; i < kBlocks; ++i) {
    auto event = parse_anthropic_stream_event(
        "anthropic", R"({"type":"content_block_start","index":)" + std::to_string(i * 7) +
                         R"(,"content_block":{"type":"server_tool_use","id":"s","name":"web_search","input":{}}})");
    ASSERT_TRUE(event.ok());
    // The returned chunk is dropped at once and the event goes out of scope with each round, so
    // what is still allocated after the loop belongs to the state.
    anthropic_event_to_gateway(std::move(event).value(), state);
  }
  // Has to be read while `state` is alive, since its memory is what is being measured.
  const std::size_t held = mallinfo2().uordblks + mallinfo2().hblkhd - before;
  // The limit is 24 bytes for each index, 4800000 bytes for 200000 blocks, with room for a
  // container's spare capacity. Keeping the block's id or name as a string for each index would be
  // likely to exceed it.
  EXPECT_LE(held, kBlocks * 24) << held / kBlocks << " bytes an index";
  // Every one of them is still known as such.
  auto delta = parse_anthropic_stream_event(
      "anthropic", R"({"type":"content_block_delta","index":)" + std::to_string((kBlocks - 1) * 7) +
                       R"(,"delta":{"type":"input_json_delta","partial_json":"{}"}})");
  ASSERT_TRUE(delta.ok());
  // Uses the last index that was started. An index that had been forgotten to save memory would be
  // treated like one never started and give a tool call.
  auto chunk = anthropic_event_to_gateway(std::move(delta).value(), state);
  ASSERT_TRUE(chunk.has_value());
  // Opaque proves that the mark is still held, so the memory bound above was not met by dropping
  // entries.
  EXPECT_TRUE(std::holds_alternative<gateway::DeltaOpaque>(chunk->choices[0].parts[0]));
}

// The three streams differ in where the counts come from: both events, the `message_delta` alone,
// or no usage asked for. They also cover how a role is carried over.
TEST(AnthropicStream, UsageAndRoles) {
  // Counts in the last `message_delta` replace those from the start instead of being added: 12
  // input and 3 cache-write tokens give 15, the 10 from the start is not used, and with 4 output
  // tokens the total is 19. The earlier delta's output count of 1 is not added either. The unknown
  // role `robot` becomes user, with its original text in the delta extras. An empty delta still
  // gives a chunk, with one choice that has no parts and no finish.
  expect_stream(
      "a delta's own counts win; only the last message_delta's usage is reported", true,
      {
          {R"({"type":"message_start","message":{"id":"m","type":"message","role":"robot","content":[],"model":"c","usage":{"input_tokens":10,"cache_creation_input_tokens":null,"output_tokens":0}}})",
           R"({"id":"m","model":"c","choices":[{"role":"user","parts":[],"delta_extras":{"anthropic":{"role":"robot"}}}],"extras":{"anthropic":{"message":)"
           R"({"id":"m","type":"message","role":"robot","content":[],"model":"c","stop_reason":null,"stop_sequence":null,)"
           R"("usage":{"input_tokens":10,"output_tokens":0,"cache_creation_input_tokens":null}}}}})"},
          {R"({"type":"message_delta","delta":{},"usage":{"output_tokens":1}})",
           R"({"id":"m","model":"c","choices":[{"parts":[]}],"extras":{"anthropic":{"usage":{"output_tokens":1}}}})"},
          {R"({"type":"message_delta","delta":{"stop_reason":"max_tokens","stop_sequence":"##"},"usage":{"output_tokens":4,"input_tokens":12,"cache_creation_input_tokens":3}})",
           R"({"id":"m","model":"c","choices":[{"parts":[],"finish":1,"finish_text":"max_tokens","choice_extras":{"anthropic":{"stop_sequence":"##"}}}],)"
           R"("extras":{"anthropic":{"usage":{"output_tokens":4,"input_tokens":12,"cache_creation_input_tokens":3}}}})"},
          {R"({"type":"message_stop"})", R"({"id":"m","model":"c","choices":[],"usage":[15,4,19,null,null,3]})"},
      });

  // With no input count known, the input and the total both stay null instead of counting the
  // input as zero and giving a total of 2. A usage chunk is still sent, because the output count
  // was reported.
  expect_stream(
      "no message_start: the usage has the output count alone", true,
      {
          {R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":2}})",
           R"({"id":"","model":"","choices":[{"parts":[],"finish":0,"finish_text":"end_turn"}],"extras":{"anthropic":{"usage":{"output_tokens":2}}}})"},
          {R"({"type":"message_stop"})", R"({"id":"","model":"","choices":[],"usage":[null,2,null,null,null,null]})"},
      });

  // The role sent is already the neutral one, so there is no original text to keep and no delta
  // extras appear, in contrast to `robot` above. The `message_delta` still shows its raw usage in
  // the extras, as that does not depend on `include_usage`; only the chunk at `message_stop` is
  // left out.
  expect_stream(
      "a user role keeps no role text", false,
      {
          {R"({"type":"message_start","message":{"id":"m","type":"message","role":"user","content":[],"model":"c","usage":{"input_tokens":1,"output_tokens":0}}})",
           R"({"id":"m","model":"c","choices":[{"role":"user","parts":[]}],"extras":{"anthropic":{"message":)"
           R"({"id":"m","type":"message","role":"user","content":[],"model":"c","stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":0}}}}})"},
          {R"({"type":"message_delta","delta":{},"usage":{"output_tokens":1}})",
           R"({"id":"m","model":"c","choices":[{"parts":[]}],"extras":{"anthropic":{"usage":{"output_tokens":1}}}})"},
          {R"({"type":"message_stop"})", "none"},
      });
}

}  // namespace
}  // namespace sorvane::anthropic
