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
  append_string(s, std::string_view("a\"b\\c\td\x01/\x7f\xc3\xa9\b\f\n\r\x1f\0", 18));
  EXPECT_EQ(s, "\"a\\\"b\\\\c\\td\\u0001/\x7f\xc3\xa9\\b\\f\\n\\r\\u001f\\u0000\"");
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
