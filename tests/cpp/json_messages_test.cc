/*
 * Pins the exact wording of JSON error messages, from the small pieces up to whole read failures.
 * One test parses short texts and compares how the value found is described, another calls the
 * message templates directly, and the last runs one table of typed reads. That table goes through
 * both from_text and from_value, so the two paths have to fail with the same words and differ only
 * in the position that the text path adds at the end.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/messages.h"
#include "json/reader.h"
#include "json/schema.h"

namespace sorvane::json {
namespace {

// Some rows sit on both sides of the switch to exponent form: 1e15 is written out with a trailing
// `.0` while 1e16 keeps its exponent, and 0.00001 is written out while 1.5e-7 is not. `-0` is
// described as floating point, since an integer cannot carry its sign.
TEST(JsonMessages, FoundValueDescriptions) {
  const std::pair<const char*, const char*> cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-5", "integer `-5`"},
      {"5.0", "floating point `5.0`"},
      {"-0", "floating point `-0.0`"},
      {"1e16", "floating point `1e16`"},
      {"1e15", "floating point `1000000000000000.0`"},
      {"0.00001", "floating point `0.00001`"},
      {"1.5e-7", "floating point `1.5e-7`"},
      {"123.456", "floating point `123.456`"},
      {"[]", "sequence"},
      {"{}", "map"},
      {"\"x\"", "string \"x\""},
      {"\"a\\\"b\\\\c\\n\\t\\r\\u0000\\u0001\\u007f\"", "string \"a\\\"b\\\\c\\n\\t\\r\\0\\u{1}\\u{7f}\""},
      {"\"it's \xc3\xa9 \\u200b\\u0085\"", "string \"it's \xc3\xa9 \\u{200b}\\u{85}\""},
  };
  for (auto [text, want] : cases) {
    auto v = parse_value(text);
    ASSERT_TRUE(v.ok()) << text;
    EXPECT_EQ(describe(*v), want) << text;
  }
}

// The same three names are passed throughout and the count argument decides how many of them are
// used. This covers the four wordings: a list after "one of", two names joined by "or", a single
// bare name, and no fields at all.
TEST(JsonMessages, Templates) {
  const std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(unknown_field("k", three, 3), "unknown field `k`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(unknown_field("k", three, 2), "unknown field `k`, expected `a` or `b`");
  EXPECT_EQ(unknown_field("k", three, 1), "unknown field `k`, expected `a`");
  EXPECT_EQ(unknown_field("k", three, 0), "unknown field `k`, there are no fields");
  EXPECT_EQ(invalid_length(2, "struct X with 3 elements"), "invalid length 2, expected struct X with 3 elements");
  EXPECT_EQ(no_variant_matched("U"), "data did not match any variant of untagged enum U");
}

// What each basic member type says when given every other kind of value.
TEST(JsonMessages, TypedFailuresFromTextAndValues) {
  // Plain function pointers let rows for different target types share one array.
  struct Case {
    const char* text;
    std::string (*read_text)(std::string_view);
    std::string (*read_value)(const Value&);
    const char* want;
  };
  // The Tag argument carries T into the generic lambda. The unary plus turns the captureless inner
  // lambda into a function pointer, so the result has the same type whatever T is.
  auto text_of = [](auto tag) {
    using T = typename decltype(tag)::type;
    return +[](std::string_view t) {
      auto r = from_text<T>(t);
      return r.ok() ? std::string("ok") : r.error().to_string();
    };
  };
  auto value_of = [](auto tag) {
    using T = typename decltype(tag)::type;
    return +[](const Value& v) {
      auto r = from_value<T>(v);
      return r.ok() ? std::string("ok") : r.error().to_string();
    };
  };
  const Case cases[] = {
      {"\"x\"", text_of(Tag<std::uint32_t>{}), value_of(Tag<std::uint32_t>{}), "invalid type: string \"x\", expected u32"},
      {"4294967296", text_of(Tag<std::uint32_t>{}), value_of(Tag<std::uint32_t>{}),
       "invalid value: integer `4294967296`, expected u32"},
      {"-1", text_of(Tag<std::uint64_t>{}), value_of(Tag<std::uint64_t>{}), "invalid value: integer `-1`, expected u64"},
      {"256", text_of(Tag<std::uint8_t>{}), value_of(Tag<std::uint8_t>{}), "invalid value: integer `256`, expected u8"},
      {"9223372036854775808", text_of(Tag<std::int64_t>{}), value_of(Tag<std::int64_t>{}),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"1.5", text_of(Tag<std::int64_t>{}), value_of(Tag<std::int64_t>{}), "invalid type: floating point `1.5`, expected i64"},
      {"5", text_of(Tag<std::string>{}), value_of(Tag<std::string>{}), "invalid type: integer `5`, expected a string"},
      {"{}", text_of(Tag<std::string>{}), value_of(Tag<std::string>{}), "invalid type: map, expected a string"},
      {"null", text_of(Tag<bool>{}), value_of(Tag<bool>{}), "invalid type: null, expected a boolean"},
      {"[]", text_of(Tag<double>{}), value_of(Tag<double>{}), "invalid type: sequence, expected f64"},
      {"\"1\"", text_of(Tag<std::vector<int64_t>>{}), value_of(Tag<std::vector<int64_t>>{}),
       "invalid type: string \"1\", expected a sequence"},
      {"[1]", text_of(Tag<Object>{}), value_of(Tag<Object>{}), "invalid type: sequence, expected a map"},
      {"-7", text_of(Tag<double>{}), value_of(Tag<double>{}), "ok"},
      {"null", text_of(Tag<Value>{}), value_of(Tag<Value>{}), "ok"},
  };
  for (const Case& c : cases) {
    std::string from_text_result = c.read_text(c.text);
    // Text failures carry a position after the value; value failures carry none.
    EXPECT_EQ(from_text_result.substr(0, std::string(c.want).size()), c.want) << c.text;
    // A scalar is consumed before its type is refused, so the column equals the text length: `256`
    // gives 3. An array or object is refused before its opening bracket is counted, which gives
    // column 0.
    if (std::string(c.want) != "ok")
      EXPECT_EQ(from_text_result.substr(std::string(c.want).size()),
                std::string(" at line 1 column ") + (c.text[0] == '[' || c.text[0] == '{' ? "0" : std::to_string(std::string(c.text).size())))
          << c.text;
    // The parse result is dereferenced unchecked, so a text added to the table must be valid JSON.
    EXPECT_EQ(c.read_value(*parse_value(c.text)), c.want) << c.text;
  }
}

}  // namespace
}  // namespace sorvane::json
