// The JSON form of the neutral content blocks: tag first, variant keys in order, absent
// optional keys left out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/types/content.h"
#include "json/reader.h"
#include "json/value.h"

namespace sorvane::gateway {
namespace {

// Goes through the JSON value to its compact text. Comparing text and not values makes the order
// of keys part of each check.
std::string text_of(const ContentBlock& b) { return json::to_text(gateway_content_block_to_value(b)); }

// One row: a label for failure output, the block, and the exact text it must give.
struct BlockCase {
  const char* name;
  ContentBlock block;
  const char* json;
};

// Absent and empty are kept apart. No cache hint leaves `cache` out, but a hint without a ttl
// writes `"cache":{}`. An empty media type is still written as "", since that field is not
// optional. `is_error` appears just when it is true, whereas an empty `content` is written as
// `[]`.
TEST(ContentBlockJson, EveryVariant) {
  // Tool call arguments are a string that happens to hold JSON, so their quotes and backslashes
  // are escaped once more instead of being nested as an object. Tool results do nest, and the
  // inner blocks follow the same rules as the outer ones. Opaque blocks are written as they were
  // parsed, with no tag added: `z` stays ahead of `type`, `1.0` keeps its fraction, and a bare 5
  // is written as `5`.
  const std::vector<BlockCase> cases = {
      {"text", TextBlock{"hi", std::nullopt}, R"({"type":"text","text":"hi"})"},
      {"text with hint without ttl", TextBlock{"hi", CacheHint{}}, R"({"type":"text","text":"hi","cache":{}})"},
      {"text with ttl", TextBlock{"hi", CacheHint{"5m"}}, R"({"type":"text","text":"hi","cache":{"ttl":"5m"}})"},
      {"image url", ImageBlock{UrlSource{"https://x/a.png"}, std::nullopt, std::nullopt},
       R"({"type":"image","source":{"kind":"url","url":"https://x/a.png"}})"},
      {"image base64 detail cache", ImageBlock{Base64Source{"image/png", "AAA"}, "low", CacheHint{"1h"}},
       R"({"type":"image","source":{"kind":"base64","media_type":"image/png","data":"AAA"},"detail":"low","cache":{"ttl":"1h"}})"},
      {"audio with format", AudioBlock{Base64Source{"audio/wav", "UklG"}, "wav"},
       R"({"type":"audio","source":{"kind":"base64","media_type":"audio/wav","data":"UklG"},"format":"wav"})"},
      {"audio url without format", AudioBlock{UrlSource{"u"}, std::nullopt},
       R"({"type":"audio","source":{"kind":"url","url":"u"}})"},
      {"document empty media type", DocumentBlock{Base64Source{"", "JVBE"}, std::nullopt, std::nullopt},
       R"({"type":"document","source":{"kind":"base64","media_type":"","data":"JVBE"}})"},
      {"document file title cache", DocumentBlock{ProviderFileSource{"file-1"}, "a.pdf", CacheHint{}},
       R"({"type":"document","source":{"kind":"provider_file","id":"file-1"},"title":"a.pdf","cache":{}})"},
      {"tool call arguments stay text", ToolCallBlock{"c1", "f", R"({"a":"\"q\""})"},
       R"({"type":"tool_call","id":"c1","name":"f","arguments":"{\"a\":\"\\\"q\\\"\"}"})"},
      {"tool result, not an error, empty", ToolResultBlock{"c1", {}, false},
       R"({"type":"tool_result","call_id":"c1","content":[]})"},
      {"tool result error, nested",
       ToolResultBlock{"c1", {TextBlock{"a", std::nullopt}, ToolResultBlock{"c2", {TextBlock{"b", CacheHint{}}}, true}}, true},
       R"({"type":"tool_result","call_id":"c1","content":[{"type":"text","text":"a"},{"type":"tool_result","call_id":"c2","content":[{"type":"text","text":"b","cache":{}}],"is_error":true}],"is_error":true})"},
      {"reasoning text without signature", ReasoningBlock{ReasoningText{"t", std::nullopt}, std::nullopt, std::nullopt},
       R"({"type":"reasoning","detail":{"kind":"text","text":"t"}})"},
      {"reasoning text signature provenance id", ReasoningBlock{ReasoningText{"t", "sig"}, "anthropic", "r1"},
       R"({"type":"reasoning","detail":{"kind":"text","text":"t","signature":"sig"},"provenance":"anthropic","id":"r1"})"},
      {"reasoning summary", ReasoningBlock{ReasoningSummary{"s"}, std::nullopt, std::nullopt},
       R"({"type":"reasoning","detail":{"kind":"summary","summary":"s"}})"},
      {"reasoning encrypted", ReasoningBlock{ReasoningEncrypted{"xx"}, std::nullopt, "r2"},
       R"({"type":"reasoning","detail":{"kind":"encrypted","data":"xx"},"id":"r2"})"},
      {"opaque object with its own type", OpaqueBlock{*json::parse_value(R"({"z":1,"type":"refusal","a":[1.0,-2]})")},
       R"({"z":1,"type":"refusal","a":[1.0,-2]})"},
      {"opaque scalar", OpaqueBlock{json::Value(5)}, "5"},
  };
  for (const BlockCase& c : cases) EXPECT_EQ(text_of(c.block), c.json) << c.name;
}

// A tool result holds further blocks, so a copy has to reach the nested content as well as the
// outer block.
TEST(ContentBlockJson, CopiesCompareEqual) {
  ContentBlock a = ToolResultBlock{"c", {TextBlock{"x", std::nullopt}, OpaqueBlock{json::Value("y")}}, false};
  ContentBlock b = a;
  EXPECT_EQ(a, b);
  // Changes the copy alone, which then holds three blocks against two in `a`. If both shared one
  // list, they would still compare equal and the next check would fail.
  std::get<ToolResultBlock>(b).content.push_back(TextBlock{"z", std::nullopt});
  EXPECT_FALSE(a == b);
}

}  // namespace
}  // namespace sorvane::gateway
