// The Anthropic wire types read from JSON values and written back: content blocks, sources,
// cache markers, stream-event payloads and the request's member types. Each case reads one JSON
// text (parsed first, as a stream event's data or a pass-through value is) and shows either the
// JSON written back or the reader's failure text.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "gateway/anthropic/api/messages/content.h"
#include "gateway/anthropic/api/messages/request.h"
#include "gateway/anthropic/api/messages/stream.h"

namespace sorvane::anthropic {
namespace {

// "ok: <JSON written back>" or the failure text. Reading a copy and reading a value taken over
// must agree, and so must the text writer and the value writer.
template <class T>
std::string round_trip(std::string_view text) {
  // A case whose input does not parse gets its own prefix, so a typo in a table shows up as a bad
  // input and can't pass for a reader's failure text.
  auto v = json::parse_value(text);
  if (!v.ok()) return "bad test input: " + v.error().to_string();
  // This read has to come before the next one: it gets the parsed value as an lvalue and leaves it
  // whole, while the next read moves the value out.
  auto copied = json::from_value<T>(*v);
  // From here on `v` is moved from and must not be read again; the checks below use just `copied`
  // and `taken`.
  auto taken = json::from_value<T>(std::move(v).value());
  // Once the two results agree on success or failure, testing `taken` alone is enough, and
  // `copied.error()` and `*copied` below are reached only when they exist.
  if (copied.ok() != taken.ok()) return "copy and take disagree";
  if (!taken.ok()) {
    // Both reads failed, so their messages must match too. Without this, a taking reader that met
    // bad members in another order could report a different field unnoticed.
    if (copied.error().to_string() != taken.error().to_string()) return "copy and take fail differently";
    return taken.error().to_string();
  }
  // One route writes the text straight from the typed object. The next builds a JSON value first
  // and prints that, so a member that one writer leaves out or puts in another place shows as a
  // difference.
  std::string as_text = json::to_text(*taken);
  std::string as_value = json::to_text(json::to_value(*taken));
  if (as_text != as_value) return "writers differ: " + as_text + " / " + as_value;
  // The two objects are compared through their text, so the types need no equality operator. The
  // order of unknown keys is compared as well: if one read kept `c,a,b` and the other `a,b,c`,
  // this would fail.
  if (json::to_text(*copied) != as_text) return "copy and take read differently";
  return "ok: " + as_text;
}

// One table row. `want` is the whole string that `round_trip` returns, either "ok: " and the JSON
// or the bare failure text, so a row can't pass on a partial match.
struct Case {
  const char* input;
  const char* want;
};

// The same text written back unchanged.
#define SAME(x) {x, "ok: " x}

// A known type is written as "type", then its own fields in a fixed order, then the unknown keys.
// A type the reader doesn't know, matched with case ("Text" is unknown), is kept whole with its
// keys where they stood, which is how a row shows which of the two paths it took.
TEST(AnthropicTypes, ContentBlocks) {
  // Null is not treated alike everywhere. `cache_control` and a document's `title` keep an
  // explicit null and write it back, a thinking block's `signature` drops it, and a tool_use
  // `input` takes null as a real value but fails when the key is absent. When several fields are
  // missing, the first in the type's order is named: `{"type":"tool_use"}` reports `id`, not
  // `name` or `input`.
  const Case cases[] = {
      SAME(R"({"type":"text","text":"hi"})"),
      {R"({"text":"hi","type":"text"})", R"(ok: {"type":"text","text":"hi"})"},
      // "type" is taken out by swap-removal: the last key moves into its place.
      {R"({"type":"text","a":1,"text":"hi","b":2,"c":3})", R"(ok: {"type":"text","text":"hi","c":3,"a":1,"b":2})"},
      SAME(R"({"type":"note","a":1,"text":"hi","b":2,"c":3})"),
      SAME(R"({"a":1,"type":"Text","text":"x"})"),
      SAME(R"({"type":""})"),
      {R"({"text":"hi"})", "missing field `type`"},
      {R"("text")", "missing field `type`"},
      {"5", "missing field `type`"},
      {"null", "missing field `type`"},
      {"[]", "missing field `type`"},
      {R"({"type":7})", "`type` must be a string naming the variant, found 7"},
      {R"({"type":null})", "`type` must be a string naming the variant, found null"},
      {R"({"type":{"a": 1}})", "`type` must be a string naming the variant, found {\"a\":1}"},
      {R"({"type":"text"})", "missing field `text`"},
      {R"({"type":"text","text":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"text","text":null})", "invalid type: null, expected a string"},
      SAME(R"({"type":"text","text":"hi","cache_control":null})"),
      {R"({"text":"","cache_control":{"type":"ephemeral","ttl":"1h"},"source":{"x":1},"z":2,"type":"text"})",
       R"(ok: {"type":"text","text":"","cache_control":{"type":"ephemeral","ttl":"1h"},"source":{"x":1},"z":2})"},
      // A thinking block has no cache marker: the key is an unknown key, read as is.
      SAME(R"({"type":"thinking","thinking":"t","cache_control":"anything"})"),
      {R"({"type":"thinking","thinking":"t","signature":null})", R"(ok: {"type":"thinking","thinking":"t"})"},
      SAME(R"({"type":"thinking","thinking":"t","signature":"s"})"),
      SAME(R"({"type":"redacted_thinking","data":"opaque"})"),
      {R"({"type":"redacted_thinking"})", "missing field `data`"},
      SAME(R"({"type":"tool_use","id":"t1","name":"f","input":null})"),
      SAME(R"({"type":"tool_use","id":"t1","name":"f","input":{"b":1,"a":[2]}})"),
      {R"({"type":"tool_use","id":"t1","name":"f"})", "missing field `input`"},
      {R"({"type":"tool_use"})", "missing field `id`"},
      // A wrong type wins over any missing key.
      {R"({"type":"tool_use","name":5})", "invalid type: integer `5`, expected a string"},
      SAME(R"({"type":"document","source":{"type":"url","url":"https://x/a.pdf"},"title":null})"),
      SAME(R"({"type":"document","source":{"type":"text","media_type":"text/plain","data":"abc"},"title":""})"),
      {R"({"type":"document","source":{"type":"url","url":"u"},"title":7})",
       "invalid type: integer `7`, expected a string"},
      {R"({"type":"image","k":1,"cache_control":{"type":"ephemeral"},"source":{"type":"base64","media_type":"image/png","data":"AA"}})",
       R"(ok: {"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA"},"cache_control":{"type":"ephemeral"},"k":1})"},
      {R"({"type":"image"})", "missing field `source`"},
      // Tool results: content and is_error read null as absent.
      {R"({"type":"tool_result","tool_use_id":"t","content":null,"is_error":null})",
       R"(ok: {"type":"tool_result","tool_use_id":"t"})"},
      SAME(R"({"type":"tool_result","tool_use_id":"t","content":"","is_error":false})"),
      SAME(R"({"type":"tool_result","tool_use_id":"t","content":[]})"),
      SAME(R"({"type":"tool_result","tool_use_id":"t","content":[{"type":"chart","type2":1}]})"),
      SAME(R"({"type":"tool_result","tool_use_id":"a","content":[{"type":"tool_result","tool_use_id":"b","content":[{"type":"text","text":"deep"}],"is_error":true,"cache_control":null}],"cache_control":{"type":"ephemeral"}})"),
      {R"({"type":"tool_result","tool_use_id":"t","content":[{"type":"text"}]})",
       "data did not match any variant of untagged enum ToolResultContent"},
      {R"({"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"ok"},{"text":"x"}]})",
       "data did not match any variant of untagged enum ToolResultContent"},
      {R"({"type":"tool_result","tool_use_id":"t","content":["bare"]})",
       "data did not match any variant of untagged enum ToolResultContent"},
      {R"({"type":"tool_result","tool_use_id":"t","content":{}})",
       "data did not match any variant of untagged enum ToolResultContent"},
      {R"({"type":"tool_result","tool_use_id":"t","content":5})",
       "data did not match any variant of untagged enum ToolResultContent"},
      {R"({"type":"tool_result","tool_use_id":"t","is_error":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"type":"tool_result"})", "missing field `tool_use_id`"},
  };
  // The expectation doesn't stop the loop, so one run reports each failing row, and the streamed
  // input tells which row it was.
  for (const auto& c : cases) EXPECT_EQ(round_trip<ContentBlock>(c.input), c.want) << c.input;
}

TEST(AnthropicTypes, SourcesAndCacheMarkers) {
  // The source's type picks the required fields, and `media_type` is looked for before `data`, so
  // a bare base64 source names `media_type`. In the file row, removing "type" moves `file_id` to
  // the front and leaves `x` as the one unknown key, written last. "Base64" matches no known type,
  // so its `data` stays ahead of "type".
  const Case sources[] = {
      SAME(R"({"type":"base64","media_type":"image/png","data":"AAAA"})"),
      SAME(R"({"type":"text","media_type":"text/plain","data":"plain words"})"),
      SAME(R"({"type":"url","url":""})"),
      {R"({"type":"file","x":[1],"file_id":"f"})", R"(ok: {"type":"file","file_id":"f","x":[1]})"},
      {R"({"type":"base64","data":"AA"})", "missing field `media_type`"},
      {R"({"type":"base64"})", "missing field `media_type`"},
      {R"({"type":"base64","media_type":5,"data":"AA"})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"url"})", "missing field `url`"},
      {R"({"type":"file"})", "missing field `file_id`"},
      SAME(R"({"data":"AA","type":"Base64"})"),
      SAME(R"({"type":"image","url":"u"})"),
      SAME(R"({"type":""})"),
      {"null", "missing field `type`"},
      {R"("url")", "missing field `type`"},
      {"[]", "missing field `type`"},
  };
  for (const auto& c : sources) EXPECT_EQ(round_trip<Source>(c.input), c.want) << c.input;

  // A marker's "type" is a required string but does not choose a variant: "x" is read like
  // "ephemeral", and its keys are still put in the order type, ttl, unknown keys. A null `ttl` is
  // dropped on writing, unlike a null marker inside a block, which is kept.
  const Case markers[] = {
      SAME(R"({"type":"ephemeral"})"),
      {R"({"type":"ephemeral","ttl":null})", R"(ok: {"type":"ephemeral"})"},
      {R"({"k":true,"ttl":"5m","type":"x"})", R"(ok: {"type":"x","ttl":"5m","k":true})"},
      {"{}", "missing field `type`"},
      {R"({"ttl":"5m"})", "missing field `type`"},
      {R"({"type":"ephemeral","ttl":3})", "invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : markers) EXPECT_EQ(round_trip<CacheControl>(c.input), c.want) << c.input;

  // Calls the marker reader directly, since it reports in another way than the other readers here:
  // a bool result, with the marker and the error text filled in through references. The lambda
  // folds the three outcomes (failure, null, marker) into one string.
  auto text_of = [](std::string_view text) -> std::string {
    json::ThreeState<CacheControl> marker;
    std::string err;
    // The parse result is dereferenced unchecked, so the texts passed to this lambda must be valid
    // JSON.
    if (!cache_control_from_value(*json::parse_value(text), marker, err)) return err;
    // Null is a successful read that holds no marker, so it has to be ruled out before `*marker`
    // is used.
    if (marker.is_null()) return "null";
    return json::to_text(*marker);
  };
  EXPECT_EQ(text_of("null"), "null");
  EXPECT_EQ(text_of(R"({"type":"ephemeral"})"), R"({"type":"ephemeral"})");
  // A marker is a plain struct, so a value of the wrong kind is named as such. A tagged type such
  // as `Source` answers the same kind of input with "missing field `type`".
  EXPECT_EQ(text_of(R"("ephemeral")"), "invalid type: string \"ephemeral\", expected struct CacheControl");
  EXPECT_EQ(text_of("[]"), "invalid type: sequence, expected struct CacheControl");
}

TEST(AnthropicTypes, BlockListsAndTheirWriters) {
  // The three blocks cover a known type, an unknown type kept whole, and a known type whose source
  // is unknown, so raw keeping is tested at both levels of one list.
  auto list = json::from_value<std::vector<ContentBlock>>(*json::parse_value(
      R"([{"type":"text","text":"a"},{"type":"note","n":1},{"type":"image","source":{"type":"weird","q":1}}])"));
  ASSERT_TRUE(list.ok());
  // This stops the test on a wrong size, because `(*list)[1]` is indexed below.
  ASSERT_EQ(list->size(), 3u);
  std::string text;
  write_content_blocks_json(text, *list);
  EXPECT_EQ(text, R"([{"type":"text","text":"a"},{"type":"note","n":1},{"type":"image","source":{"type":"weird","q":1}}])");
  // The list's value writer must agree with its text writer, so `text` from above serves as the
  // expected result.
  EXPECT_EQ(json::to_text(serialize_content_block_list_value(*list)), text);
  // The second block has the unknown type "note", so this shows that the single-block writer also
  // gives back a raw block unchanged.
  EXPECT_EQ(json::to_text(content_block_to_value((*list)[1])), R"({"type":"note","n":1})");

  using Blocks = std::vector<ContentBlock>;
  EXPECT_TRUE(json::from_value<Blocks>(json::Value(json::Array())).ok());
  // The first bad block fails the whole list, and its message comes up as it is, with no index or
  // list context added. The tool lists in `RequestMembers` behave differently.
  EXPECT_EQ(json::from_value<Blocks>(*json::parse_value(R"([{"type":"text","text":"a"},{"text":"b"}])")).error().to_string(),
            "missing field `type`");
  EXPECT_EQ(json::from_value<Blocks>(json::Value("x")).error().to_string(),
            "invalid type: string \"x\", expected a sequence");
  // A list read from a value it does not own (an untagged union's buffered input, which keeps a
  // repeated key) reads each block from a merged copy: the later value of a repeated key wins,
  // in the block, its source and its cache marker.
  auto buffered = json::parse_buffered(
      R"([{"type":"text","text":"a","text":"b","cache_control":{"type":"x","type":"y"}},)"
      R"({"type":"image","source":{"type":"url","url":"a","url":"b"}}])");
  ASSERT_TRUE(buffered.ok());
  // `*buffered` is passed as an lvalue, so the reader can't take it over and has to go through the
  // copying path. Moving it here would leave that path untested.
  auto merged = json::from_value<Blocks>(*buffered);
  ASSERT_TRUE(merged.ok()) << merged.error().to_string();
  EXPECT_EQ(json::to_text(*merged),
            R"([{"type":"text","text":"b","cache_control":{"type":"y"}},{"type":"image","source":{"type":"url","url":"b"}}])");
}

// Payload types nest, and each level keeps its own unknown keys: an event, its delta and its usage
// each write theirs after their known fields. An event of an unknown type such as "brand_new" is
// kept whole, without checks on its members.
TEST(AnthropicTypes, StreamEventPayloads) {
  // An index must fit in 32 unsigned bits: 4294967295 is read, while 4294967296 and -1 are an
  // "invalid value" and 1.5, "0" and null are an "invalid type". Counts in `usage` are looser, as
  // null is read and written back, yet a missing `output_tokens` fails. A null `delta` gives
  // "missing field `type`" in content_block_delta, where it is a tagged type, but "expected struct
  // MessageDelta" in message_delta, where it is a struct.
  const Case events[] = {
      SAME(R"({"type":"ping"})"),
      {R"({"type":"ping","a":1,"b":2})", R"(ok: {"type":"ping","b":2,"a":1})"},
      SAME(R"({"type":"message_stop","k":null})"),
      SAME(R"({"type":"content_block_stop","index":0,"message":"kept"})"),
      {R"({"type":"content_block_stop"})", "missing field `index`"},
      {R"({"type":"content_block_stop","index":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"content_block_stop","index":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"content_block_stop","index":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"type":"content_block_stop","index":"0"})", "invalid type: string \"0\", expected u32"},
      {R"({"type":"content_block_stop","index":null})", "invalid type: null, expected u32"},
      SAME(R"({"type":"content_block_stop","index":4294967295})"),
      SAME(R"({"type":"message_delta","delta":{"stop_reason":null},"usage":{"output_tokens":3}})"),
      SAME(R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null,"d":1},"usage":{"output_tokens":3,"input_tokens":null,"cache_creation_input_tokens":7,"cache_read_input_tokens":0,"u":1}})"),
      {R"({"type":"message_delta","usage":{"input_tokens":7,"output_tokens":3},"delta":{}})",
       R"(ok: {"type":"message_delta","delta":{},"usage":{"output_tokens":3,"input_tokens":7}})"},
      {R"({"type":"message_delta","delta":{},"usage":{}})", "missing field `output_tokens`"},
      SAME(R"({"type":"message_delta","delta":{},"usage":{"output_tokens":null}})"),  // a count sent as null
      {R"({"type":"message_delta","delta":{},"usage":{"output_tokens":"1"}})", "invalid type: string \"1\", expected u32"},
      {R"({"type":"message_delta"})", "missing field `delta`"},
      {R"({"type":"message_delta","delta":{}})", "missing field `usage`"},
      {R"({"type":"message_delta","delta":null,"usage":{"output_tokens":1}})",
       "invalid type: null, expected struct MessageDelta"},
      {R"({"type":"message_delta","delta":{},"usage":[]})", "invalid type: sequence, expected struct MessageDeltaUsage"},
      {R"({"type":"message_delta","delta":{"stop_reason":1},"usage":{"output_tokens":1}})",
       "invalid type: integer `1`, expected a string"},
      SAME(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})"),
      SAME(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a"}})"),
      SAME(R"({"type":"content_block_delta","index":2,"delta":{"type":"thinking_delta","thinking":"hm"}})"),
      SAME(R"({"type":"content_block_delta","index":2,"delta":{"type":"signature_delta","signature":"sig"}})"),
      SAME(R"({"type":"content_block_delta","index":0,"delta":{"z":1,"type":"citations_delta","c":[]}})"),
      // K2, the last key, moves into the place the delta's "type" held.
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x","K1":1,"K2":2}})",
       R"(ok: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x","K2":2,"K1":1}})"},
      {R"({"type":"content_block_delta","index":0,"delta":{"text":"x","K1":1,"K2":2,"type":"text_delta"}})",
       R"(ok: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x","K1":1,"K2":2}})"},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta"}})", "missing field `text`"},
      {R"({"type":"content_block_delta","index":0,"delta":null})", "missing field `type`"},
      {R"({"type":"content_block_delta","index":0,"delta":{}})", "missing field `type`"},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":5}})",
       "`type` must be a string naming the variant, found 5"},
      SAME(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","name":"f","input":{}}})"),
      {R"({"type":"content_block_start"})", "missing field `index`"},
      {R"({"type":"content_block_start","index":0,"content_block":{"text":""}})", "missing field `type`"},
      SAME(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded","b":1},"e":2})"),
      {R"({"type":"error","error":{"type":"api_error"}})", "missing field `message`"},
      {R"({"type":"error","error":{}})", "missing field `type`"},
      {R"({"type":"error"})", "missing field `error`"},
      {R"({"type":"error","error":null})", "invalid type: null, expected struct ErrorBody"},
      {R"({"type":"message_start","message":5})", "invalid type: integer `5`, expected struct Message"},
      {R"({"type":"message_start","message":{"id":"m"}})", "missing field `type`"},
      SAME(R"({"type":"message_start","message":{"id":"m","type":"message","role":"assistant","content":[],"model":"c","stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":0}}})"),
      SAME(R"({"type":"brand_new","x":{"y":[1,2]}})"),
  };
  for (const auto& c : events) EXPECT_EQ(round_trip<MessageStreamEvent>(c.input), c.want) << c.input;

  // Here "type" sits between two other keys. An unknown delta must keep that order; if "type" were
  // taken out and written first, the text would begin with it.
  auto delta = json::from_value<ContentBlockDelta>(*json::parse_value(R"({"a":1,"type":"unknown_delta","b":2})"));
  ASSERT_TRUE(delta.ok());
  EXPECT_EQ(json::to_text(content_block_delta_to_value(*delta)), R"({"a":1,"type":"unknown_delta","b":2})");
}

TEST(AnthropicTypes, RequestMembers) {
  // The same two keys tell the paths apart: `a,b` after "auto" come back as `b,a`, because
  // removing "type" moves the last key forward, while after "Auto" nothing is removed and nothing
  // moves. A null `disable_parallel_tool_use` is dropped, but false is kept.
  const Case choices[] = {
      {R"({"type":"tool","name":"f","disable_parallel_tool_use":true,"k":1})",
       R"(ok: {"type":"tool","name":"f","disable_parallel_tool_use":true,"k":1})"},
      {R"({"k":1,"type":"auto"})", R"(ok: {"type":"auto","k":1})"},
      {R"({"type":"auto","a":1,"b":2})", R"(ok: {"type":"auto","b":2,"a":1})"},
      SAME(R"({"type":"Auto","a":1})"),
      SAME(R"({"a":1,"type":""})"),
      {R"({"type":"auto","disable_parallel_tool_use":null})", R"(ok: {"type":"auto"})"},
      SAME(R"({"type":"any","disable_parallel_tool_use":false})"),
      SAME(R"({"type":"none"})"),
      {R"({"type":"auto","disable_parallel_tool_use":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"type":"tool"})", "missing field `name`"},
      {R"("auto")", "missing field `type`"},
      {"{}", "missing field `type`"},
  };
  for (const auto& c : choices) EXPECT_EQ(round_trip<ToolChoice>(c.input), c.want) << c.input;
  // The text alone can't prove that "any" was recognised, since `{"type":"any"}` would look the
  // same if it had been kept raw. The variant index settles it.
  auto any = tool_choice_from_value(*json::parse_value(R"({"type":"any"})"));
  ASSERT_TRUE(any.ok());
  EXPECT_EQ(any->index(), ToolChoice::kAny);

  // `budget_tokens` is checked for type and 32-bit range but has no lower limit here, so 0 is
  // read. The check belongs to the "enabled" type: under the unknown type "sometimes", the string
  // "lots" passes through untouched.
  const Case thinking[] = {
      SAME(R"({"type":"enabled","budget_tokens":1024})"),
      SAME(R"({"type":"enabled","budget_tokens":0,"display":"omitted"})"),
      SAME(R"({"type":"enabled","budget_tokens":4294967295})"),
      {R"({"type":"enabled","budget_tokens":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"enabled","budget_tokens":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"enabled","budget_tokens":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"type":"enabled"})", "missing field `budget_tokens`"},
      {R"({"type":"adaptive","display":null})", R"(ok: {"type":"adaptive"})"},
      SAME(R"({"type":"disabled","why":"cost"})"),
      SAME(R"({"type":"sometimes","budget_tokens":"lots"})"),
  };
  for (const auto& c : thinking) EXPECT_EQ(round_trip<ThinkingConfig>(c.input), c.want) << c.input;

  // An entry that can't be read as a custom tool is kept raw and does not fail the list, so 5 and
  // a tool without `input_schema` both survive. In the first row, `description` moving ahead of
  // `input_schema` shows that this entry was read into a typed tool. The list itself fails only
  // when the value is not an array, as with `{}`.
  const Case tools[] = {
      {R"([{"name":"f","input_schema":{"type":"object"},"description":"d","strict":false,"x":1},5,{"name":"g"}])",
       R"(ok: [{"name":"f","description":"d","input_schema":{"type":"object"},"strict":false,"x":1},5,{"name":"g"}])"},
      SAME(R"([{"name":"f","input_schema":null,"cache_control":null}])"),
      SAME(R"([{"name":"f","input_schema":{},"cache_control":{"type":"ephemeral","ttl":"1h"}}])"),
      // A custom tool whose field has the wrong type is kept raw.
      SAME(R"([{"name":"f","input_schema":{},"strict":"yes"},{"type":"bash_20250124","name":"bash"}])"),
      SAME("[]"),
      {"{}", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : tools) EXPECT_EQ(round_trip<std::vector<Tool>>(c.input), c.want) << c.input;

  // Each member is optional, so `{}` is valid, and a null `format` or `schema` is dropped on
  // writing. A `format` that is present must be an object with a "type".
  const Case outputs[] = {
      {R"({"format":null,"effort":"high"})", R"(ok: {"effort":"high"})"},
      {R"({"format":{"type":"json_schema","schema":null}})", R"(ok: {"format":{"type":"json_schema"}})"},
      SAME(R"({"format":{"type":"json_schema","schema":{"type":"object"},"f":1},"effort":"low","c":2})"),
      SAME("{}"),
      {R"({"format":{}})", "missing field `type`"},
      {R"({"format":"json"})", "invalid type: string \"json\", expected struct OutputFormat"},
      {R"({"effort":1})", "invalid type: integer `1`, expected a string"},
      {"[]", "invalid type: sequence, expected struct OutputConfig"},
  };
  for (const auto& c : outputs) EXPECT_EQ(round_trip<OutputConfig>(c.input), c.want) << c.input;

  // Content is either a string or a list of blocks. When neither fits, the union's own message
  // replaces the inner one: `{"type":"text"}` read alone says "missing field `text`", but inside
  // this list the cause is lost.
  const Case contents[] = {
      SAME(R"("hi")"),
      SAME("[]"),
      SAME(R"([{"type":"text","text":"a"},{"type":"search_result","q":1}])"),
      {"5", "data did not match any variant of untagged enum MessageContent"},
      {R"([{"type":"text"}])", "data did not match any variant of untagged enum MessageContent"},
      {"null", "data did not match any variant of untagged enum MessageContent"},
  };
  for (const auto& c : contents) EXPECT_EQ(round_trip<MessageContent>(c.input), c.want) << c.input;
  EXPECT_EQ(system_prompt_from_value(json::Value(5)).error().to_string(),
            "data did not match any variant of untagged enum SystemPrompt");
  // A list is the right shape for a system prompt, yet one block without its `text` rejects it
  // with the same message as the number 5 above.
  EXPECT_EQ(system_prompt_from_value(*json::parse_value(R"([{"type":"text"}])")).error().to_string(),
            "data did not match any variant of untagged enum SystemPrompt");
}

// Tests just the writing direction: requests are built in memory and compared with the exact body
// text, so member order, number format and escaping all count.
TEST(AnthropicTypes, RequestBodyText) {
  MessagesRequest r;
  r.model = "m";
  r.messages.push_back(RequestMessage{"user", MessageContent(std::string("hi")), {}});
  r.max_tokens = 16;
  // Members that were never set leave no key behind, not even a null, so the smallest body has
  // three keys.
  EXPECT_EQ(serialize_messages_request(r), R"({"model":"m","messages":[{"role":"user","content":"hi"}],"max_tokens":16})");

  // Every member, in the body's order, each with its own unknown keys last.
  r.messages.front().extra_fields.put("name", json::Value("ana"));
  // The prompt is given as a block list, so it is written as an array. The marker's empty `ttl`
  // leaves no key.
  r.system = SystemPrompt(std::vector<ContentBlock>{TextBlock{"sys", CacheControl{"ephemeral", std::nullopt, {}}, {}}});
  r.temperature = 0.5;
  // A whole number in a floating-point member keeps its decimal part: the body has `1.0`, not `1`.
  r.top_p = 1.0;
  // The second sequence holds real quotes and a line feed, which must come out as `\"` and `\n`
  // for the body to stay valid JSON.
  r.stop_sequences = std::vector<std::string>{"END", "\"q\"\n"};
  // False is written, because a member that was set differs from one left unset.
  r.stream = false;
  // The custom tool shows both kinds of emptiness: `description` and `strict` are unset and
  // vanish, while the marker is an explicit null and is written as `"cache_control":null`. The
  // second entry is a raw value and goes out as it is.
  r.tools = std::vector<Tool>{CustomTool{"f", std::nullopt, json::Value(json::Object()), std::nullopt,
                                         json::ThreeState<CacheControl>::null(), {}},
                              json::Value("raw")};
  ToolChoice choice;
  // The cast reaches the variant underneath `ToolChoice`, where `emplace` picks the alternative by
  // its index constant, the same kind of constant that `index()` is compared with in
  // `RequestMembers`.
  static_cast<ToolChoice::variant&>(choice).emplace<ToolChoice::kTool>(ToolChoiceTool{"f", true, {}});
  r.tool_choice = choice;
  r.thinking = ThinkingConfig(ThinkingEnabled{1024, std::nullopt, {}});
  // A config with nothing set is still a set member, so the body gets `"output_config":{}`.
  r.output_config = OutputConfig{};
  // Unknown keys are not compared with the known ones. The body then carries "model" twice, "m" at
  // the start and "again" near the end, and a reader that lets the later key win would see
  // "again".
  r.extra_fields.put("model", json::Value("again"));
  r.extra_fields.put("top_k", json::Value(40));
  // The expected text fixes the whole order: the known members in the writer's sequence, then the
  // extra keys in the order they were put.
  EXPECT_EQ(serialize_messages_request(r),
            R"({"model":"m","messages":[{"role":"user","content":"hi","name":"ana"}],"max_tokens":16,)"
            R"("system":[{"type":"text","text":"sys","cache_control":{"type":"ephemeral"}}],"temperature":0.5,"top_p":1.0,)"
            R"("stop_sequences":["END","\"q\"\n"],"stream":false,"tools":[{"name":"f","input_schema":{},"cache_control":null},"raw"],)"
            R"("tool_choice":{"type":"tool","name":"f","disable_parallel_tool_use":true},)"
            R"("thinking":{"type":"enabled","budget_tokens":1024},"output_config":{},"model":"again","top_k":40})");
}

#undef SAME

}  // namespace
}  // namespace sorvane::anthropic
