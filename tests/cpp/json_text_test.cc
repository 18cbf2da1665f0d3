/*
 * Checks the functions that append JSON text for doubles, strings and integers to a caller's
 * buffer. Doubles and integers are compared with literal text. Strings are also compared with a
 * plain byte-by-byte escaper defined here, over many lengths and positions, with some of the calls
 * appending after text that must survive.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/text.h"

namespace sorvane::json {
namespace {

std::string dbl(double d) {
  std::string s;
  append_double(s, d);
  return s;
}

TEST(JsonText, DoubleLayout) {
  // The pairs sit on both sides of each layout switch: 0.00001 stays positional while 0.000001
  // becomes 1e-6, and 1e15 is written out while 1e16 becomes 1e+16. Positional whole numbers keep
  // a ".0", and NaN and the infinities become null.
  const std::pair<double, const char*> cases[] = {
      {2, "2.0"},           {0.1, "0.1"},          {100, "100.0"},          {0.00001, "0.00001"},
      {0.000001, "1e-6"},   {1e15, "1000000000000000.0"}, {1e16, "1e+16"}, {1e21, "1e+21"},
      {-0.0, "-0.0"},       {0.0, "0.0"},          {5e-324, "5e-324"},      {-0.25, "-0.25"},
      {123.456, "123.456"}, {1.5e-7, "1.5e-7"},    {2.5e100, "2.5e+100"},   {-1.0, "-1.0"},
      {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"}, {0.00012, "0.00012"}, {-1e-6, "-1e-6"},
  };
  for (auto& [d, want] : cases) EXPECT_EQ(dbl(d), want) << d;
}

TEST(JsonText, StringEscaping) {
  std::string s;
  // The length is explicit because the last of the 18 bytes is a NUL, which would otherwise end
  // the literal at 17.
  append_string(s, std::string_view("a\"b\\c\td\x01/\x7f\xc3\xa9\b\f\n\r\x1f\0", 18));
  EXPECT_EQ(s, "\"a\\\"b\\\\c\\td\\u0001/\x7f\xc3\xa9\\b\\f\\n\\r\\u001f\\u0000\"");
}

// The escaping rule, one byte at a time: what the many-bytes-at-a-time writer must match.
std::string escaped_one_by_one(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    // Where char is signed, a byte such as 0xc3 is negative and would pass the c < 0x20 test
    // below, so UTF-8 text would be escaped.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

// Every byte that needs escaping, at every position of strings around the 8- and 16-byte steps,
// alone and next to bytes beyond ASCII; and long strings with many escapes, appended after text
// already in the buffer.
TEST(JsonText, StringEscapingAtEveryPosition) {
  const std::string specials[] = {"\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\x01\"", "\xc3\xa9\t"};
  for (std::size_t len = 0; len <= 40; ++len) {
    const std::string plain(len, 'a');
    std::string s;
    append_string(s, plain);
    EXPECT_EQ(s, escaped_one_by_one(plain));
    for (std::size_t at = 0; at < len; ++at) {
      for (const std::string& special : specials) {
        std::string text = plain;
        // One 'a' gives way to one to three bytes, so a length of 40 yields texts of up to 42
        // bytes.
        text.replace(at, 1, special);
        std::string out = "prefix";
        append_string(out, text);
        EXPECT_EQ(out, "prefix" + escaped_one_by_one(text)) << "length " << len << " at " << at;
      }
    }
  }
  std::string text;
  for (int i = 0; text.size() < 100000; ++i) text += "run " + std::to_string(i) + (i % 3 ? "\"\n" : "\x02\\\xe2\x80\x94");
  std::string out = "[";
  append_string(out, text);
  EXPECT_EQ(out, "[" + escaped_one_by_one(text));
}

TEST(JsonText, Integers) {
  std::string s;
  append_u64(s, std::numeric_limits<std::uint64_t>::max());
  s += ' ';
  append_u64(s, 0);
  s += ' ';
  append_i64(s, -42);
  EXPECT_EQ(s, "18446744073709551615 0 -42");
}

}  // namespace
}  // namespace sorvane::json
