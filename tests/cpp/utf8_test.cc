// The UTF-8 check shared by the JSON reader, the URL parser and the roster checks.
#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"

namespace sorvane {
namespace {

TEST(Utf8, SequencesAtTheirLimits) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"\x7f", true},
      {"\xc2\x80", true},              // smallest two-byte form
      {"\xc1\xbf", false},             // overlong
      {"\xdf\xbf", true},
      {"\xe0\xa0\x80", true},          // smallest three-byte form
      {"\xe0\x9f\xbf", false},         // overlong
      {"\xed\x9f\xbf", true},          // below the surrogates
      {"\xed\xa0\x80", false},         // a surrogate
      {"\xef\xbf\xbf", true},
      {"\xf0\x90\x80\x80", true},      // smallest four-byte form
      {"\xf0\x8f\xbf\xbf", false},     // overlong
      {"\xf4\x8f\xbf\xbf", true},      // U+10FFFF
      {"\xf4\x90\x80\x80", false},     // beyond U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\x80", false},                 // a continuation byte alone
      {"\xc3", false},                 // truncated
      {"\xe2\x82", false},
      {"\xf0\x9f\x98", false},
      {"\xe2\x28\xa1", false},         // a bad continuation byte
      {"\xc3\xa9\xe2\x80\x94\xf0\x9f\x98\x80", true},
  };
  for (const auto& [bytes, valid] : cases) {
    EXPECT_EQ(valid_utf8(bytes), valid) << "bytes of length " << bytes.size();
    // The same inside long ASCII runs, at every offset around the 8- and 16-byte steps.
    for (std::size_t before = 0; before <= 33; ++before) {
      std::string text = std::string(before, 'a') + bytes + std::string(40 - before, 'b');
      EXPECT_EQ(valid_utf8(text), valid) << "after " << before << " bytes";
    }
  }
}

}  // namespace
}  // namespace sorvane
