// The server-sent-event decoder on an arbitrary body cut into arbitrary pieces. The first byte
// picks the terminator (none or "[DONE]") and, with the second, the sizes of the pieces. The
// events must not depend on where the body was cut: the pieces give the events, errors and end
// that the whole body gives in one piece, each event with its type.
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "http/sse.h"

using namespace sorvane;

namespace {

struct Decoded {
  std::vector<std::string> events;  // "type|text"; an error shows as "!" + its text
  bool done = false;
};

void drain(http::SseDecoder& decoder, Decoded& out) {
  for (;;) {
    auto next = decoder.next_event();
    if (!next) {
      out.events.push_back("!" + next.error().text());
      continue;
    }
    if (!*next) return;
    out.events.push_back(std::string(decoder.event_type()) + "|" + **next);
  }
}

void finish(http::SseDecoder& decoder, Decoded& out) {
  if (auto last = decoder.finish_event()) out.events.push_back(std::string(decoder.event_type()) + "|" + *last);
  out.done = decoder.done();
}

std::string describe(const Decoded& d) {
  std::string s = d.done ? "done;" : "open;";
  for (const std::string& e : d.events) s += " [" + e + "]";
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  const std::uint8_t mode = fuzz::take_byte(input);
  const std::uint8_t sizes = fuzz::take_byte(input);
  const std::optional<std::string> terminator =
      (mode & 1) ? std::optional<std::string>("[DONE]") : std::nullopt;
  const std::string_view body = input;

  Decoded whole;
  {
    http::SseDecoder decoder(terminator);
    decoder.append(body);
    drain(decoder, whole);
    finish(decoder, whole);
  }

  // Piece sizes cycle through four values of 1..8 bytes, or, for the larger mode values, 1..64.
  const std::size_t scale = (mode & 2) ? 8 : 1;
  const std::size_t cycle[4] = {((sizes & 3) + 1) * scale, (((sizes >> 2) & 3) + 1) * scale,
                                (((sizes >> 4) & 3) + 1) * scale, (((sizes >> 6) & 3) + 1) * scale};
  Decoded pieces;
  {
    http::SseDecoder decoder(terminator);
    std::size_t at = 0;
    for (std::size_t i = 0; at < body.size(); ++i) {
      const std::string_view piece = body.substr(at, cycle[i % 4]);
      at += piece.size();
      decoder.append(piece);
      drain(decoder, pieces);
      // Asking again once nothing is buffered changes nothing.
      if (mode & 4) drain(decoder, pieces);
    }
    finish(decoder, pieces);
  }
  fuzz::check(whole.events == pieces.events && whole.done == pieces.done,
              "the events depend on where the body was cut", "whole: " + describe(whole) + "\npieces: " + describe(pieces));
  return 0;
}
