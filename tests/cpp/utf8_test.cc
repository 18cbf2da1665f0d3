// The UTF-8 check shared by the JSON reader, the URL parser and the roster checks, and the decoding
// of a long reply's text into UTF-16 for the Python str made of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
    // The same inside long ASCII runs, at every offset around the 8- and 16-byte steps; the
    // decoder refuses exactly what the check refuses.
    for (std::size_t before = 0; before <= 33; ++before) {
      std::string text = std::string(before, 'a') + bytes + std::string(40 - before, 'b');
      EXPECT_EQ(valid_utf8(text), valid) << "after " << before << " bytes";
      std::vector<char16_t> out(text.size());
      EXPECT_EQ(utf8_to_utf16(text, out.data()) <= text.size(), valid) << "after " << before << " bytes";
    }
  }
}

TEST(Utf8, DecodesEveryLengthOfSequenceAmidAsciiRuns) {
  const std::pair<std::string, std::u16string> cases[] = {
      {"\x7f", u"\x7f"},
      {"\xc2\x80", u"\x80"},
      {"\xc3\xa9", u"\xe9"},
      {"\xdf\xbf", u"\x7ff"},
      {"\xe0\xa0\x80", u"\x800"},
      {"\xe2\x80\x94", u"\x2014"},
      {"\xef\xbf\xbf", u"\xffff"},
      {"\xf0\x90\x80\x80", u"\xd800\xdc00"},
      {"\xf0\x9f\x98\x80", u"\xd83d\xde00"},
      {"\xf4\x8f\xbf\xbf", u"\xdbff\xdfff"},
      {"\xc3\xa9\xe2\x80\x94\xf0\x9f\x98\x80", u"\xe9\x2014\xd83d\xde00"},
  };
  for (const auto& [bytes, points] : cases) {
    for (std::size_t before = 0; before <= 33; ++before) {
      const std::string text = std::string(before, 'a') + bytes + std::string(40 - before, 'b');
      const std::u16string want = std::u16string(before, u'a') + points + std::u16string(40 - before, u'b');
      std::vector<char16_t> out(text.size());
      const std::size_t n = utf8_to_utf16(text, out.data());
      ASSERT_LE(n, text.size()) << "after " << before << " bytes";
      EXPECT_EQ(std::u16string(out.data(), n), want) << "after " << before << " bytes";
      EXPECT_EQ(ascii_prefix(text), bytes[0] & 0x80 ? before : text.size()) << "after " << before << " bytes";
    }
  }
  std::vector<char16_t> none(1);
  EXPECT_EQ(utf8_to_utf16("", none.data()), 0u);
  EXPECT_EQ(ascii_prefix(""), 0u);
}

}  // namespace
}  // namespace sorvane
