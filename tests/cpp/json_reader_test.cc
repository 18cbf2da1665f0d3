/*
 * Tests the untyped JSON reader: which texts it accepts, what it makes of them, and the exact
 * message, line and column when it refuses. Most checks go through read_error, which folds success
 * and failure into one string so that tables of input and expected text can cover both. The
 * remaining tests look at the parsed Value itself, for number kinds, decoded strings and repeated
 * keys. The expected texts of accepted input also depend on to_text, so a change in the writer can
 * fail tests here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "json/reader.h"
#include "json/value.h"

namespace sorvane::json {
namespace {

// Accepted text comes back as "ok: " plus the value written out again. A text that should have
// been refused therefore shows up as a plain mismatch that names what was parsed.
std::string read_error(std::string_view text) {
  auto r = parse_value(text);
  if (r.ok()) return "ok: " + to_text(*r);
  return r.error().to_string();
}

TEST(JsonReader, SyntaxErrorsAndPositions) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\n\n  ", "EOF while parsing a value at line 3 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\"}", "expected `:` at line 1 column 5"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"trux", "expected ident at line 1 column 4"},
      {"fals", "EOF while parsing a value at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ea", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"1e99999999999", "number out of range at line 1 column 12"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"ab\xed\xa0\x80\" ", "invalid unicode code point at line 1 column 7"},  // encoded surrogate
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},          // overlong
      {"{\n\"a\": x}", "expected value at line 2 column 6"},
      {"[\r\n1,\r\n2 3]", "expected `,` or `]` at line 3 column 3"},
      // Only space, tab, line feed and carriage return are whitespace.
      {"\f1", "expected value at line 1 column 1"},
      {"1\f", "trailing characters at line 1 column 2"},
      {"\xc2\xa0" "1", "expected value at line 1 column 1"},
      {"\v[]", "expected value at line 1 column 1"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read_error(text), want) << "input: " << text;
}

// The expected side is the rewritten form, so `1E2` comes back as `100.0` and `\/` as a bare
// slash. A repeated key keeps its first place and takes its last value. Exponents too small for a
// double give zero, and a zero mantissa stays zero however large the exponent is, here with its
// sign kept, while `1e99999999999` is out of range.
TEST(JsonReader, AcceptedTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t\r\n[1, {\"a\" : null}]\n", "ok: [1,{\"a\":null}]"},
      {"\"\\u0000\\/\\b\\f\\n\\r\\t\\\"\\\\\"", "ok: \"\\u0000/\\b\\f\\n\\r\\t\\\"\\\\\""},
      {"\"\\ud83d\\ude00 \xc3\xa9\"", "ok: \"\xf0\x9f\x98\x80 \xc3\xa9\""},
      {"{\"a\":1,\"b\":2,\"a\":3}", "ok: {\"a\":3,\"b\":2}"},
      {"[]", "ok: []"},
      {"{}", "ok: {}"},
      {"1E2", "ok: 100.0"},
      {"0.1e-400", "ok: 0.0"},
      {"-0.0e99999999999", "ok: -0.0"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read_error(text), want) << "input: " << text;
}

// Strings are scanned many bytes at a time: every kind of byte that stops the scan, at every
// position of strings around the 8- and 16-byte steps, must be found where it is.
TEST(JsonReader, StringsAtEveryPosition) {
  // Lengths up to 40 cross several 8- and 16-byte steps and also leave tails of different sizes
  // after them.
  for (std::size_t len = 1; len <= 40; ++len) {
    for (std::size_t at = 0; at < len; ++at) {
      const std::string plain(len, 'a');
      // Swaps the single byte at `at` for the piece, so a piece of several bytes makes the string
      // longer than `len`.
      auto with = [&](std::string_view piece) {
        std::string t = plain;
        t.replace(at, 1, piece);
        return "\"" + t + "\"";
      };
      // Builds the expected result the same way, with the piece given in the form the writer
      // produces. That is why a line feed is expected as an escape, but the accented letter as its
      // two raw bytes.
      auto decoded = [&](std::string_view piece) {
        std::string t = plain;
        t.replace(at, 1, piece);
        return "ok: \"" + t + "\"";
      };
      const std::string where = "length " + std::to_string(len) + " at " + std::to_string(at);
      // The opening quote is column 1, so the byte at index 0 is column 2.
      const std::string column = std::to_string(at + 2);
      EXPECT_EQ(read_error(with("\\n")), decoded("\\n")) << where;
      EXPECT_EQ(read_error(with("\\u00e9")), decoded("\xc3\xa9")) << where;
      EXPECT_EQ(read_error(with("\xc3\xa9")), decoded("\xc3\xa9")) << where;
      EXPECT_EQ(read_error(with("\x01")),
                "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + column)
          << where;
      // The backslash stands at column `at + 2` and is accepted as the start of an escape. The
      // letter after it is what fails, one column later.
      EXPECT_EQ(read_error(with("\\q")), "invalid escape at line 1 column " + std::to_string(at + 3)) << where;
      // A byte that is not UTF-8 is found after the closing quote, wherever it is, also after an escape.
      const std::string end = std::to_string(len + 2);
      // The column does not depend on `at`: it is the `len` content bytes plus the two quotes, so
      // a string of length 1 reports column 3.
      EXPECT_EQ(read_error(with("\xff")), "invalid unicode code point at line 1 column " + end) << where;
      std::string escaped_then_bad = with("\xff");
      // Puts a tab escape right after the opening quote. Its two source bytes move the expected
      // column from `len + 2` to `len + 4`.
      escaped_then_bad.replace(0, 1, "\"\\t");
      EXPECT_EQ(read_error(escaped_then_bad), "invalid unicode code point at line 1 column " + std::to_string(len + 4))
          << where;
      // The string ends where its quote is, with more text after it.
      EXPECT_EQ(read_error("[" + with("\\\"") + ",\"b\"]"), "ok: [" + with("\\\"") + ",\"b\"]") << where;
    }
  }
}

// A long string with many escapes decodes to the text it was written from (the decoding buffer
// grows while the string is read).
TEST(JsonReader, LongStringsDecode) {
  // Even lines end in multi-byte characters and a backslash, odd lines in control characters and
  // quotes, so plain runs, raw UTF-8 and escapes keep alternating over about 200,000 bytes.
  std::string text;
  for (int i = 0; text.size() < 200000; ++i)
    text += "line " + std::to_string(i) + (i % 2 ? "\n\t\"q\"" : " \xe2\x80\x94 \xf0\x9f\x98\x80\\");
  auto v = parse_value(to_text(Value(text)));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->as_string(), text);
  // The escapes here are spelled out by hand, so this half does not lean on the writer. Each one
  // follows a plain run of 3000 bytes, and the last is a surrogate pair that has to be joined into
  // one four-byte character.
  auto escaped = parse_value("\"" + std::string(3000, 'x') + "\\u00e9" + std::string(3000, 'y') + "\\ud83d\\ude00\"");
  ASSERT_TRUE(escaped.ok());
  EXPECT_EQ(escaped->as_string(), std::string(3000, 'x') + "\xc3\xa9" + std::string(3000, 'y') + "\xf0\x9f\x98\x80");
}

// An integer without a sign is U64 while it fits, and a negative one is I64 while it fits. A
// fraction, an exponent, a value outside those ranges or `-0` makes it F64. The rows take the last
// value that fits and the first that does not, such as 18446744073709551615 and
// 18446744073709551616.
TEST(JsonReader, NumberKinds) {
  // Only the member that matches `kind` is compared. The others are filled with zero.
  struct Case {
    const char* text;
    NumberKind kind;
    std::uint64_t u;
    std::int64_t i;
    double d;
  };
  const Case cases[] = {
      {"0", NumberKind::U64, 0, 0, 0},
      {"18446744073709551615", NumberKind::U64, UINT64_MAX, 0, 0},
      {"-1", NumberKind::I64, 0, -1, 0},
      {"-9223372036854775808", NumberKind::I64, 0, INT64_MIN, 0},
      {"1.0", NumberKind::F64, 0, 0, 1.0},
      {"1e2", NumberKind::F64, 0, 0, 100.0},
      {"18446744073709551616", NumberKind::F64, 0, 0, 18446744073709551616.0},
      {"-9223372036854775809", NumberKind::F64, 0, 0, -9223372036854775809.0},
      {"-0", NumberKind::F64, 0, 0, -0.0},
      {"123456789012345678901234567890", NumberKind::F64, 0, 0, 123456789012345678901234567890.0},
      {"0.30000000000000004", NumberKind::F64, 0, 0, 0.30000000000000004},
      {"5e-324", NumberKind::F64, 0, 0, 5e-324},
  };
  for (const Case& c : cases) {
    auto r = parse_value(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    ASSERT_TRUE(r->is_number()) << c.text;
    EXPECT_EQ(r->number_kind(), c.kind) << c.text;
    switch (c.kind) {
      case NumberKind::U64: EXPECT_EQ(r->u64(), c.u) << c.text; break;
      case NumberKind::I64: EXPECT_EQ(r->i64(), c.i) << c.text; break;
      // Negative zero compares equal to zero, so the sign bit is checked separately.
      case NumberKind::F64:
        EXPECT_EQ(r->f64(), c.d) << c.text;
        EXPECT_EQ(std::signbit(r->f64()), std::signbit(c.d)) << c.text;
        break;
    }
  }
}

// Builds `depth` containers around the number 1. An object level opens with five bytes, `{"a":`,
// and an array level with one, which is what the expected columns of the limit test are worked out
// from.
std::string nested(int depth, char open, char close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open == '{' ? "{\"a\":" : "[";
  s += "1";
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

// 127 levels are accepted and the 128th is refused as soon as it opens. For arrays that is column
// 128. For objects, 127 * 5 = 635 bytes come first, so the brace is column 636. Arrays and objects
// count against the same limit, and the buffered reader keeps it too.
TEST(JsonReader, NestingLimit) {
  EXPECT_TRUE(parse_value(nested(127, '[', ']')).ok());
  EXPECT_EQ(read_error(nested(128, '[', ']')), "recursion limit exceeded at line 1 column 128");
  EXPECT_TRUE(parse_value(nested(127, '{', '}')).ok());
  // The 128th object opens at byte 127 * 5.
  EXPECT_EQ(read_error(nested(128, '{', '}')), "recursion limit exceeded at line 1 column 636");
  EXPECT_TRUE(parse_buffered(nested(127, '[', ']')).ok());
  EXPECT_FALSE(parse_buffered(nested(128, '{', '}')).ok());
}

// The size of 3 counts both `x` entries. Merging works at every depth, as the inner `k` shows, and
// keeps the last value, so `x` becomes 3 while `find` on the unmerged object gives 1. Code that
// wants the last value must merge before it looks a key up.
TEST(JsonReader, BufferedFormKeepsRepeatedKeys) {
  auto r = parse_buffered("{\"x\":1,\"y\":{\"k\":1,\"k\":2},\"x\":3}");
  ASSERT_TRUE(r.ok());
  const Object& o = r->as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_TRUE(o.has_repeated_keys());
  EXPECT_EQ(o.entry(0).key, "x");
  EXPECT_EQ(o.entry(2).key, "x");
  EXPECT_EQ(*o.find("x"), Value(1));  // lookups find the first occurrence
  EXPECT_EQ(to_text(*r), "{\"x\":1,\"y\":{\"k\":1,\"k\":2},\"x\":3}");
  EXPECT_EQ(to_text(merged_copy(*r)), "{\"x\":3,\"y\":{\"k\":2}}");
}

}  // namespace
}  // namespace sorvane::json
