// Values held as text: a reader made with Containers::AsText keeps arrays and objects as their
// compact text. Whatever the text, that text is what the writer gives for the tree the other
// reader builds, a failure is the same failure at the same place, and opening the text gives the
// tree back one level at a time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/reader.h"
#include "json/schema.h"
#include "json/value.h"

namespace sorvane::json {
namespace {

std::string nested(int depth, std::string_view inner) {
  std::string s(static_cast<std::size_t>(depth), '[');
  s += inner;
  s.append(static_cast<std::size_t>(depth), ']');
  return s;
}

std::string many_keys(int n, bool repeat) {
  std::string s = "{";
  for (int i = 0; i < n; ++i) s += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  if (repeat) s += "\"k3\":{\"x\":[1,{\"y\":1,\"y\":2}]},\"k20\":\"again\",\"k3\":[3],";
  s += "\"last\":true}";
  return s;
}

// Texts that test every rule of the writer's layout.
std::vector<std::string> tricky_texts() {
  return {
      // repeated keys: first place, last value, at every level, also through escapes ("k\u0041" is "kA")
      R"({"a":1,"b":{"c":1,"c":2,"d":[1,{"e":1,"e":{"f":1,"f":2}}]},"a":3})",
      R"({"kA":1,"k\u0041":2,"x":{"kA":[1],"k\u0041":{"z":0}}})",
      R"([{"a":1,"a":2},{"a":[{"b":1,"b":{}}],"a":[]}])",
      R"({"a":{"x":1},"b":2,"a":{"y":[1,2,{"z":1,"z":2}]},"c":3,"b":[],"a":null})",
      many_keys(40, false),
      many_keys(40, true),
      // numbers of every kind
      "[0,1,-1,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809]",
      "[1.0,1e5,1E+5,1e-7,-0,-0.0,0e0,123.456e-2,1.7976931348623157e308,5e-324,2.5e-400,-2.5e-400,1e16,1e15]",
      "[0.1,0.000001,100000000000000000000,12345678901234567890123,3.14159265358979323846,-1e-5,9e15]",
      // escapes and unicode
      R"(["\u00e9\n\t\"\\\/\b\f\r\u0001\u001f\u007f\ud83d\ude00","héllo 😀 \u2028","",{"\n\u0000":"\u00E9"}])",
      R"({"quote\"key":"back\\slash","\u0022":"\u005c"})",
      // whitespace, literals, empty containers
      " { \"a\" : [ 1 , 2 , { } , [ ] ] ,\n\t\"b\" : null , \"c\" : true , \"d\" : false } ",
      "[]",
      "{}",
      "[[],{},[[]],[{}],{\"a\":{}}]",
      // deep nesting up to the limit (the outermost array or object is level 1)
      nested(127, ""),
      nested(125, R"({"a":1,"a":[2]})"),
  };
}

TEST(JsonHeldText, TextIsWhatTheTreeWriterWrites) {
  for (const std::string& in : tricky_texts()) {
    auto tree = parse_value(in);
    ASSERT_TRUE(tree.ok()) << in << ": " << tree.error().to_string();
    const std::string want = to_text(*tree);

    auto held = parse_value(in, Containers::AsText);
    ASSERT_TRUE(held.ok()) << in;
    ASSERT_TRUE(held->is_text()) << in;
    EXPECT_EQ(held->text(), want) << in;
    EXPECT_EQ(to_text(*held), want) << in;
    EXPECT_FALSE(held->text_may_repeat_keys()) << in;
    EXPECT_EQ(*held, *tree) << in;
    EXPECT_EQ(to_text(unpacked(*held)), want) << in;
    EXPECT_EQ(unpacked(*held), *tree) << in;
    // One level opened: the same text, the nested parts still held as text.
    EXPECT_EQ(to_text(open(*held)), want) << in;

    // The buffered form keeps repeated keys; merged, it is the same text again.
    auto buffered = parse_buffered(in);
    auto buffered_text = parse_buffered(in, Containers::AsText);
    ASSERT_TRUE(buffered.ok() && buffered_text.ok()) << in;
    EXPECT_EQ(buffered_text->text(), to_text(*buffered)) << in;
    EXPECT_EQ(to_text(merged_copy(*buffered_text)), want) << in;
    Value opened = open(*buffered_text);
    EXPECT_EQ(to_text(opened), to_text(*buffered)) << in;
    merge_repeated_keys(opened);
    EXPECT_EQ(to_text(opened), want) << in;
  }
}

TEST(JsonHeldText, OpeningKeepsRepeatedKeysOfTheBufferedForm) {
  auto buffered = parse_buffered(R"({"a":1,"b":{"c":1,"c":2},"a":[1]})", Containers::AsText);
  ASSERT_TRUE(buffered.ok());
  EXPECT_TRUE(buffered->text_may_repeat_keys());
  Value top = open(*buffered);
  const Object& o = top.as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_TRUE(o.has_repeated_keys());
  EXPECT_EQ(o.entry(0).key, "a");
  EXPECT_EQ(o.entry(2).key, "a");
  EXPECT_EQ(to_text(o.entry(2).value), "[1]");
  Value inner = open(o.entry(1).value);
  EXPECT_TRUE(inner.as_object().has_repeated_keys());
  EXPECT_EQ(to_text(inner), R"({"c":1,"c":2})");
  EXPECT_EQ(to_text(merged_copy(o.entry(1).value)), R"({"c":2})");
}

TEST(JsonHeldText, ScalarsAreReadAsValues) {
  for (const char* in : {"null", "true", "0", "-1", "1.5", "\"x\\n\""}) {
    auto tree = parse_value(in);
    auto held = parse_value(in, Containers::AsText);
    ASSERT_TRUE(tree.ok() && held.ok()) << in;
    EXPECT_FALSE(held->is_text()) << in;
    EXPECT_EQ(*held, *tree) << in;
  }
}

// Every failure of the tree reader is the text reader's too, with its position.
TEST(JsonHeldText, FailuresAreTheSame) {
  const std::vector<std::string> texts = {
      "[1,]", "{\"a\":1,}", "{\"a\" 1}", "[1 2]", "{\"a\":tru}", "[\"\\x\"]", "[01]", "{\"a\":\"\\ud800\"}",
      "[1e400]", "[\"a\x01\"]", "[", "{\"a\":", "{\"a\":1", "[1,2", "{1:2}", "[\"\\ud800\\u0041\"]",
      "{\"a\":[1,{\"b\":}]}", "[-]", "[1.]", "[1e]", "[\"\xff\"]", "{\"a\":1}x", "[] []",
      nested(128, ""), nested(200, "1"), "[" + nested(127, "") + "]",
      // deeper inside, across lines (the column counts from the last line feed)
      "{\n\"a\": [1,\n  2,,3]}", "[\"abc", "{\"a\"}", "{\"a\":1 \"b\":2}", "[nul]", "{\"a\":1,\"a\":}",
      "{\"a\":[{\"b\":1,}]}", "[[\n[\"x\\u12\"]]]", "{\"k\":{\"k\":{\"k\":[1,2 3]}}}",
  };
  for (const std::string& in : texts) {
    auto tree = parse_value(in);
    auto held = parse_value(in, Containers::AsText);
    ASSERT_FALSE(tree.ok()) << in;
    ASSERT_FALSE(held.ok()) << in;
    EXPECT_EQ(held.error().to_string(), tree.error().to_string()) << in;
    auto buffered = parse_buffered(in, Containers::AsText);
    ASSERT_FALSE(buffered.ok()) << in;
    EXPECT_EQ(buffered.error().to_string(), tree.error().to_string()) << in;
  }
}

TEST(JsonHeldText, CopiesShareOneBuffer) {
  auto held = parse_value(R"({"a":[1,2,3],"b":{"c":"d"}})", Containers::AsText);
  ASSERT_TRUE(held.ok());
  const TextBlock* block = held->text_ref().block;
  EXPECT_EQ(block->refs.load(), 1u);
  {
    Value copy = *held;
    EXPECT_EQ(copy.text_ref().block, block);
    EXPECT_EQ(block->refs.load(), 2u);
    Value opened = open(copy);  // its two members refer to their parts of the same buffer
    EXPECT_EQ(block->refs.load(), 4u);
    EXPECT_EQ(opened.as_object().find("a")->text(), "[1,2,3]");
    EXPECT_EQ(opened.as_object().find("b")->text_ref().block, block);
    Value merged = merged_copy(copy);  // nothing to merge: shared
    EXPECT_EQ(merged.text_ref().block, block);
    Value moved = std::move(copy);
    EXPECT_EQ(block->refs.load(), 5u);
  }
  EXPECT_EQ(block->refs.load(), 1u);
}

TEST(JsonHeldText, ManyTinyValuesCostTheirBytes) {
  std::string in = "[";
  for (int i = 0; i < 100000; ++i) in += i ? ",{}" : "{}";
  in += "]";
  auto held = parse_value(in, Containers::AsText);
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(held->text().size(), in.size());
  EXPECT_EQ(held->text_ref().block->size, in.size());
}

TEST(JsonHeldText, EqualityIsAsData) {
  auto a = parse_value(R"({"x":[1,{"y":2}],"z":-0.0})", Containers::AsText);
  auto b = parse_value(R"({"z":0.0,"x":[1,{"y":2}]})", Containers::AsText);
  auto c = parse_value(R"({"x":[1,{"y":3}],"z":0.0})", Containers::AsText);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(*a, *b);  // key order and the sign of zero do not count
  EXPECT_NE(*a, *c);
  EXPECT_EQ(*a, *parse_value(R"({"x":[1,{"y":2}],"z":0.0})"));
  EXPECT_NE(*parse_value("[1]", Containers::AsText), *parse_value("{}", Containers::AsText));
  EXPECT_NE(*parse_value("[1]", Containers::AsText), Value(1));
}

// Typed readers descend into values held as text: a struct read from a value held as text is the
// struct read from the tree, failures included.
struct Inner {
  std::uint32_t n = 0;
  Object extra_fields;
};
constexpr auto json_schema(Tag<Inner>) {
  return object<Inner>("struct Inner", required("n", &Inner::n), extras(&Inner::extra_fields));
}

TEST(JsonHeldText, TypedReadersOpenWhatIsHeldAsText) {
  const std::pair<std::string, std::string> cases[] = {
      {R"([{"n":1,"x":[{}]},{"n":2}])", R"(ok: [{"n":1,"x":[{}]},{"n":2}])"},
      {R"([{"n":1,"n":2}])", "duplicate field `n`"},
      {R"([{"x":1}])", "missing field `n`"},
      {R"([{"n":-1}])", "invalid value: integer `-1`, expected u32"},
      {R"({"n":1})", "invalid type: map, expected a sequence"},
      {R"([[1]])", "invalid type: sequence, expected struct Inner"},
  };
  for (const auto& [in, want] : cases) {
    for (auto parse : {parse_buffered, parse_value}) {
      auto tree = parse(in, Containers::AsValues);
      auto held = parse(in, Containers::AsText);
      ASSERT_TRUE(tree.ok() && held.ok()) << in;
      auto from_tree = from_value<std::vector<Inner>>(*tree);
      auto from_held = from_value<std::vector<Inner>>(*held);
      std::string got = from_held.ok() ? "ok: " + to_text(to_value(*from_held)) : from_held.error().to_string();
      std::string tree_got = from_tree.ok() ? "ok: " + to_text(to_value(*from_tree)) : from_tree.error().to_string();
      if (parse == parse_value && in == R"([{"n":1,"n":2}])") {
        EXPECT_EQ(got, R"(ok: [{"n":2}])") << in;  // merged when read as a value
      } else {
        EXPECT_EQ(got, want) << in;
      }
      EXPECT_EQ(got, tree_got) << in;
    }
  }
}

TEST(JsonHeldText, LimitedListsFailAtTheFirstElementBeyondTheLimit) {
  using Three = LimitedListCodec<Value, 3, "a list is longer than the 3-element limit">;
  auto read = [](std::string_view in) {
    Reader r(in, Containers::AsText);
    std::vector<Value> out;
    if (!Three::read(r, out) || !r.finish_text()) return r.error().to_string();
    return "ok: " + std::to_string(out.size());
  };
  EXPECT_EQ(read("[1,[2],{}]"), "ok: 3");
  EXPECT_EQ(read("[1, [2], {}, 4]"), "a list is longer than the 3-element limit at line 1 column 13");
  EXPECT_EQ(read("[1,2,3,]"), "trailing comma at line 1 column 8");
}

}  // namespace
}  // namespace sorvane::json
