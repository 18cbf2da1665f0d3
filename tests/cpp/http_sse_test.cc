/*
 * Feeds server-sent event text to SseDecoder in chosen pieces and checks the payloads, errors and
 * event types that come out. Bytes go in through append, then next_event is called until it gives
 * an empty result, meaning that what has arrived yields no further event. finish_event comes last,
 * at the body's end, to close an event whose blank line is absent. The decoder carries partial
 * lines and gathered data from one append to the next, so each stream needs a decoder of its own.
 * The last test calls the UTF-8 check directly.
 */
#include <gtest/gtest.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "http/sse.h"

namespace sorvane::http {
namespace {

// Feeds `pieces` one by one, taking every event after each; an InvalidText shows as "!" + its text.
std::vector<std::string> decode(const std::vector<std::string>& pieces, std::optional<std::string> terminator = "[DONE]",
                                bool finish = false, std::size_t max_item = kMaxStreamItemBytes) {
  SseDecoder d(std::move(terminator), max_item);
  std::vector<std::string> out;
  for (const std::string& piece : pieces) {
    d.append(piece);
    for (;;) {
      auto r = d.next_event();
      if (!r.ok()) {
        out.push_back("!" + r.error().text());
        // Keeps asking after an error: a line of bad UTF-8 is consumed, so later lines can still
        // give events, and an overflow is reported once, then followed by empty results. An error
        // that repeated itself would keep this loop from ending.
        continue;
      }
      if (!*r) break;
      out.push_back(**r);
    }
  }
  // Must follow the loop above, since finish_event closes only what next_event has already read.
  if (finish)
    if (auto e = d.finish_event()) out.push_back(*e);
  return out;
}

using Events = std::vector<std::string>;

// Error indexes count bytes from the start of the line, field name included: "data: " fills 0 to
// 5, so a bad byte right after it is reported at 6. The CR of a CRLF still counts as part of the
// line when it is checked, so a lone \xc3 is incomplete before LF but invalid before CR LF.
TEST(HttpSse, EventTable) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    Events want;
    std::size_t max_item = kMaxStreamItemBytes;  // the limit on a line and on an event
  };
  // The line limit counts the field name but not the LF; the event limit counts the joined payload
  // with its inner LFs. Payloads of 8 and 7 bytes make 8 + 1 + 7 = 16 and pass, while 8 + 1 + 8 =
  // 17 fails although each line has only 14 bytes. In the row fed in pieces the open line grows to
  // 10, 15 and then 19 bytes, and a single error is wanted however much follows.
  const Case cases[] = {
      {"crlf line ends", {"data: {\"a\":1}\r\n\r\n"}, {"{\"a\":1}"}},
      {"no space after the colon", {"data:x\n\n"}, {"x"}},
      {"two spaces: one dropped, one trimmed", {"data:  x\n\n"}, {"x"}},
      {"data lines joined by LF", {"data: a\ndata: b\n\n"}, {"a\nb"}},
      {"an empty data line keeps its LF", {"data: a\ndata:\ndata: b\n\n"}, {"a\n\nb"}},
      {"event names play no part", {"event: message\ndata: x\nid: 7\nretry: 10\n\n"}, {"x"}},
      {"comment alone is no event", {": keep-alive\n\ndata: y\n\n"}, {"y"}},
      {"comment inside an event does not end it", {"data: a\n: keep-alive\ndata: b\n\n"}, {"a\nb"}},
      {"event line alone is no event", {"event: ping\n\ndata: y\n\n"}, {"y"}},
      {"blank payload is no event", {"data:    \n\ndata: y\n\n"}, {"y"}},
      {"terminator ends the stream", {"data: a\n\ndata: [DONE]\n\ndata: after\n\n"}, {"a"}},
      {"terminator between spaces", {"data:   [DONE]  \n\ndata: after\n\n"}, {}},
      {"terminator in lower case is an event", {"data: [done]\n\n"}, {"[done]"}},
      {"lone CR stays inside the line", {"data: a\rdata: b\n\n"}, {"a\rdata: b"}},
      {"data without colon ignored", {"data\ndata: x\n\n"}, {"x"}},
      {"leading space line ignored", {" data: z\ndata: x\n\n"}, {"x"}},
      {"other field names ignored", {"Data: no\ndatum: no\ndata: x\n\n"}, {"x"}},
      {"unicode white space trimmed", {"data: \xc2\xa0\xe3\x80\x80x y\xe2\x80\xa8\xe2\x80\x8a\n\n"}, {"x y"}},
      {"non-breaking characters inside kept", {"data: a\xc2\xa0\x62\n\n"}, {"a\xc2\xa0\x62"}},
      {"U+200B is not white space", {"data: \xe2\x80\x8bx\n\n"}, {"\xe2\x80\x8bx"}},
      {"pieces split anywhere", {"da", "ta: o", "ne\r", "\n\r", "\nda", "ta: two\n", "\n"}, {"one", "two"}},
      {"multi-byte character split across pieces", {"data: caf\xc3", "\xa9\n\n"}, {"caf\xc3\xa9"}},
      {"several events in one piece", {"data: 1\n\ndata: 2\n\ndata: 3\n\n"}, {"1", "2", "3"}},
      {"bytes without a final LF stay buffered", {"data: x\n\ndata: y"}, {"x"}},
      {"0xFF in a comment", {": abc\xff\n"}, {"!invalid utf-8 sequence of 1 bytes from index 5"}},
      {"truncated two-byte character", {"data: \xc3\n"}, {"!incomplete utf-8 byte sequence from index 6"}},
      {"two-byte lead then CR", {"data: \xc3\r\n"}, {"!invalid utf-8 sequence of 1 bytes from index 6"}},
      {"bad third byte", {"ab\xe2\x82x\n"}, {"!invalid utf-8 sequence of 2 bytes from index 2"}},
      {"bad fourth byte", {"\xf0\x9f\x98x\n"}, {"!invalid utf-8 sequence of 3 bytes from index 0"}},
      {"overlong", {"\xc0\xaf\n"}, {"!invalid utf-8 sequence of 1 bytes from index 0"}},
      {"surrogate", {"12345678\xed\xa0\x80\n"}, {"!invalid utf-8 sequence of 1 bytes from index 8"}},
      {"above U+10FFFF", {"\xf4\x90\x80\x80\n"}, {"!invalid utf-8 sequence of 1 bytes from index 0"}},
      {"truncated four-byte", {"\xf0\x9f\x98\n"}, {"!incomplete utf-8 byte sequence from index 0"}},
      {"four-byte cut by CR", {"\xf0\x9f\x98\r\n"}, {"!invalid utf-8 sequence of 3 bytes from index 0"}},
      {"the bad line is consumed and decoding goes on", {"data: a\n\xff\ndata: b\n\n"},
       {"!invalid utf-8 sequence of 1 bytes from index 0", "a\nb"}},
      // A limit of 16 bytes ("data: 0123456789" is exactly 16); after an overflow nothing more
      // is decoded.
      {"a line at the limit", {"data: 0123456789\n\n"}, {"0123456789"}, 16},
      {"a line one byte over, whole", {"data: 0123456789a\n\ndata: b\n\n"}, {"!a stream line is longer than the 16 bytes limit"}, 16},
      {"a line that never ends, in pieces", {"data: 0123", "45678", "9abc", "def\n\n"},
       {"!a stream line is longer than the 16 bytes limit"}, 16},
      {"a line ended in the piece that crosses", {"data: 0123456789", "\n\ndata: x\n\n"}, {"0123456789", "x"}, 16},
      {"an event at the limit", {"data: 01234567\ndata: 0123456\n\n"}, {"01234567\n0123456"}, 16},
      {"an event one byte over", {"data: 01234567\ndata: 01234567\n\ndata: x\n\n"},
       {"!a stream event is longer than the 16 bytes limit"}, 16},
      {"events before the error are delivered", {"data: a\n\ndata: 0123456789abcdef"},
       {"a", "!a stream line is longer than the 16 bytes limit"}, 16},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode(c.pieces, "[DONE]", false, c.max_item), c.want) << c.name;
  }
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((TooLong{TooLong::What::Event, kMaxStreamItemBytes}.text()), "a stream event is longer than the 64 MiB limit");
}

TEST(HttpSse, WithoutATerminatorTheWordIsAnEvent) {
  EXPECT_EQ(decode({"data: [DONE]\n\ndata: x\n\n"}, std::nullopt), (Events{"[DONE]", "x"}));
}

TEST(HttpSse, TheTerminatorFinishesTheDecoderForGood) {
  SseDecoder d("[DONE]");
  // One event follows the terminator in the same piece and another comes in a later append;
  // neither may come out.
  d.append("data: [DONE]\n\ndata: later\n\n");
  auto r = d.next_event();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_TRUE(d.done());
  d.append("data: more\n\n");
  r = d.next_event();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
}

TEST(HttpSse, FinishEventClosesAnEventWithoutItsBlankLine) {
  // The last event's blank line never came: the reader closes it at the body's end.
  EXPECT_EQ(decode({"data: a\n\ndata: last\n"}, "[DONE]", true), (Events{"a", "last"}));
  // A data line without its LF was never read, so there is nothing to close.
  EXPECT_EQ(decode({"data: a\n\ndata: last"}, "[DONE]", true), (Events{"a"}));
  // The terminator without its blank line still ends the stream.
  SseDecoder d("[DONE]");
  d.append("data: [DONE]\n");
  // This call reads the terminator line, but the line takes effect only when its event ends, so
  // done() stays false until finish_event, which then returns nothing rather than the word itself.
  ASSERT_FALSE(*d.next_event());
  EXPECT_FALSE(d.done());
  EXPECT_EQ(d.finish_event(), std::nullopt);
  EXPECT_TRUE(d.done());
}

TEST(HttpSse, LongStreamsInSmallPieces) {
  std::string body;
  for (int i = 0; i < 2000; ++i) body += "data: {\"n\":" + std::to_string(i) + "}\r\n\r\n";
  body += "data: [DONE]\n\n";
  SseDecoder d("[DONE]");
  int seen = 0;
  // The events are 17 to 20 bytes long, never a multiple of 7, so the cuts drift through field
  // name, number and line ends, between CR and LF too.
  for (std::size_t i = 0; i < body.size(); i += 7) {
    d.append(std::string_view(body).substr(i, 7));
    while (auto r = d.next_event()) {
      ASSERT_TRUE(r.ok());
      if (!*r) break;
      EXPECT_EQ(**r, "{\"n\":" + std::to_string(seen) + "}");
      ++seen;
    }
  }
  EXPECT_EQ(seen, 2000);
  EXPECT_TRUE(d.done());
}

TEST(HttpSse, ALargeEventsRoomIsGivenBackOnceItIsRead) {
  // A stream may wait minutes before its next event is asked for, and thousands may be open: the
  // room a large event needed is not kept once it is read, whatever follows it (nothing, the start
  // of the next event, or the next event whole). (The C library's counters do not see
  // AddressSanitizer's allocator: there this checks nothing.)
  const std::string large = "data: \"" + std::string(2 << 20, 'x') + "\"\n\n";
  for (std::string after : {std::string(), std::string("data: {\"next\""), std::string("data: {\"next\"}\n\n")}) {
    SCOPED_TRACE(after);
    // Large blocks may be mapped outside the heap, where uordblks misses them, so hblkhd is added.
    const std::size_t before = mallinfo2().uordblks + mallinfo2().hblkhd;
    SseDecoder d("[DONE]");
    for (std::size_t i = 0; i < large.size(); i += 16384) d.append(std::string_view(large).substr(i, 16384));
    d.append(after);
    {
      // The event lives only in this block: its own 2 MiB must be freed before the measurement
      // below, which is meant to show what the decoder holds.
      auto event = d.next_event();
      ASSERT_TRUE(event.ok() && *event);
      // The 8 bytes left out are "data: " and the two LFs; the quotes belong to the payload.
      EXPECT_EQ(event->value().size(), large.size() - 8);
    }
    const std::size_t held = mallinfo2().uordblks + mallinfo2().hblkhd - before;
    EXPECT_LT(held, std::size_t{64} << 10);
    if (after.empty()) continue;
    // Completes the half-sent event; where the next event was already whole, this is just a stray
    // line behind it.
    d.append("}\n\n");
    EXPECT_EQ(d.next_event().value(), std::optional<std::string>("{\"next\"}"));
  }
}

TEST(HttpSse, EachEventCarriesItsEventType) {
  SseDecoder d("[DONE]");
  d.append("event: error\ndata: a\n\ndata: b\n\nevent: x\nevent:y\ndata: c\n\nevent: lost\n\ndata: d\n\n");
  // The last event line wins (y over x), and a type lasts only until the next blank line: b has
  // none after error, and "lost", which had no data, does not pass to d.
  const std::pair<const char*, const char*> want[] = {{"a", "error"}, {"b", ""}, {"c", "y"}, {"d", ""}};
  for (const auto& [text, type] : want) {
    auto r = d.next_event();
    ASSERT_TRUE(r.ok() && *r);
    EXPECT_EQ(**r, text);
    EXPECT_EQ(d.event_type(), type) << text;
  }
  // An event closed at the body's end keeps its type too.
  d.append("event: error\ndata: e\n");
  // Reads both lines without ending the event, which leaves finish_event something to close.
  ASSERT_FALSE(*d.next_event());
  EXPECT_EQ(d.finish_event(), "e");
  EXPECT_EQ(d.event_type(), "error");
}

TEST(HttpSse, Utf8CheckerAcceptsValidText) {
  // Covers characters of one to four bytes and the edges of the valid ranges: U+FFFF, U+10FFFF,
  // and U+D7FF just below the surrogates.
  for (std::string_view s : {"", "plain ascii longer than eight bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
                             "\xef\xbf\xbf\xf4\x8f\xbf\xbf\xed\x9f\xbf"})
    EXPECT_EQ(check_utf8(s), std::nullopt) << s;
}

}  // namespace
}  // namespace sorvane::http
