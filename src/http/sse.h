// Server-sent-event decoder: splits a streamed body into the data texts of its events.
//
// Lines end at LF only (a CR before it is dropped, a lone CR stays in the line). Each line
// must be valid UTF-8. "data:" lines are gathered (one space after the colon dropped)
// and joined by LF; a blank line closes the event, whose text is trimmed of Unicode white
// space; an empty text is no event. An "event:" line names the event's type (the last one
// before the blank line counts), which `event_type` gives beside the text. Every other line
// (id, retry, comments, other fields) is ignored. With a terminator, an event whose text equals
// it ends the decoder, and nothing after it is looked at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace sorvane::http {

// A line that is not valid UTF-8.
struct InvalidText {
  std::size_t valid_prefix_len = 0;              // bytes from the line start that are valid
  std::optional<std::uint8_t> bad_sequence_len;  // 1 to 3; none when the line ends mid-character
  std::string text() const;
  friend bool operator==(const InvalidText&, const InvalidText&) = default;
};

// Checks `bytes` as UTF-8; the error gives where and how it fails.
std::optional<InvalidText> check_utf8(std::string_view bytes);

class SseDecoder {
 public:
  explicit SseDecoder(std::optional<std::string> terminator = std::nullopt) : terminator_(std::move(terminator)) {}

  // Adds a body piece to the bytes not yet split into lines.
  void append(std::string_view bytes);

  // The next event text, or none when no complete event is buffered (or the terminator was
  // seen), or the error of a line that is not UTF-8 (that line is consumed).
  Result<std::optional<std::string>, InvalidText> next_event();

  // Closes the event being gathered (at a blank line, or once the body has ended) and
  // returns its text, or none. Does not look at the buffered bytes.
  std::optional<std::string> finish_event();

  // True once the terminator has been seen; never cleared.
  bool done() const { return done_; }

  // The type named by the "event:" line of the event last returned; empty when it had none.
  std::string_view event_type() const { return last_type_; }

 private:
  std::string buffer_;
  std::size_t pos_ = 0;   // start of the unread bytes in buffer_
  std::size_t scan_ = 0;  // bytes before this offset hold no LF
  std::string data_;
  std::string type_;       // of the event being gathered
  std::string last_type_;  // of the event last returned
  std::optional<std::string> terminator_;
  bool done_ = false;
};

}  // namespace sorvane::http
