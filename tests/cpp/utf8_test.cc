// The UTF-8 check shared by the JSON reader, the URL parser and the roster checks; the decoding of
// a long reply's text into UTF-16 for the Python str made of it; stripping white space as Python's
// `str.strip()` does (a secret's masked forms).
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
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

std::string encode(char32_t c) {
  if (c < 0x80) return std::string(1, static_cast<char>(c));
  if (c < 0x800) return {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
  if (c < 0x10000)
    return {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
            static_cast<char>(0x80 | (c & 0x3F))};
  return {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
          static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
}

TEST(StripSpace, RemovesExactlyWhatPythonsStripRemoves) {
  // The characters of Python's str.isspace(), as `[c for c in range(0x110000) if chr(c).isspace()]` lists them.
  const std::set<char32_t> spaces = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,   0x1F,   0x20,
                                     0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                                     0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  int stripped = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string around = encode(c) + "key" + encode(c);
    const std::string_view expected = spaces.contains(c) ? std::string_view("key") : std::string_view(around);
    ASSERT_EQ(strip_space(around), expected) << "U+" << std::hex << static_cast<std::uint32_t>(c);
    stripped += spaces.contains(c);
  }
  EXPECT_EQ(stripped, 29);
}

TEST(StripSpace, StopsAtWhatIsNotWhiteSpaceOrNotUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"\xc2\xa0\xe3\x80\x80", ""},
      {" \xc2\xa0\xe3\x80\x80sk-key\xe2\x80\xaf\t", "sk-key"},  // mixed, both ends
      {"sk key\xc2\xa0key", "sk key\xc2\xa0key"},                // spaces inside stay
      {"\xc2\xa0\xffsk-key\xc2\xa0", "\xffsk-key"},              // an invalid byte ends the trimming
      {"\xc0\xa0sk-key", "\xc0\xa0sk-key"},                      // an overlong blank is no blank
      {"sk-key\xe3\x80", "sk-key\xe3\x80"},                      // a truncated sequence at the end
      {"sk-key\x80\x80\x80\xa0", "sk-key\x80\x80\x80\xa0"},      // continuation bytes alone
      {"sk-key\xc3\xa9\xc2\xa0", "sk-key\xc3\xa9"},              // a letter before the space stays
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(strip_space(text), expected) << ::testing::PrintToString(text);
}

}  // namespace
}  // namespace sorvane
