// Server-sent-event decoder: splits a streamed body into the data texts of its events.
//
// Lines end at LF only (a CR before it is dropped, a lone CR stays in the line). Each line
// must be valid UTF-8. "data:" lines are gathered (one space after the colon dropped)
// and joined by LF; a blank line closes the event, whose text is trimmed of Unicode white
// space; an empty text is no event. An "event:" line names the event's type (the last one
// before the blank line counts), which `event_type` gives beside the text. Every other line
// (id, retry, comments, other fields) is ignored. With a terminator, an event whose text equals
// it ends the decoder, and nothing after it is looked at. A line, and an event's data, are bounded
// (64 MiB by default): one that grows beyond that is an error, however it arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "http/limits.h"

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

// A line, or the data of an event, longer than the decoder's limit.
struct TooLong {
  enum class What { Line, Event };
  What what = What::Line;
  std::size_t limit = 0;
  std::string text() const;  // "a stream line is longer than the 64 MiB limit"
  friend bool operator==(const TooLong&, const TooLong&) = default;
};

// Why the decoder cannot go on.
struct SseError {
  std::variant<InvalidText, TooLong> cause;
  std::string text() const;
};

class SseDecoder {
 public:
  // `max_item_bytes` bounds a line (its bytes before the LF) and an event's gathered data.
  explicit SseDecoder(std::optional<std::string> terminator = std::nullopt,
                      std::size_t max_item_bytes = kMaxStreamItemBytes)
      : terminator_(std::move(terminator)), max_item_(max_item_bytes) {}

  // Adds a body piece to the bytes not yet split into lines.
  void append(std::string_view bytes);

  // The next event text, or none when no complete event is buffered (or the terminator was
  // seen), or the error of a line that is not UTF-8 (that line is consumed), or of a line or an
  // event beyond the limit (met as soon as the buffered bytes show it, before its end arrives;
  // the buffered bytes are dropped, and every later call returns none).
  Result<std::optional<std::string>, SseError> next_event();

  // Closes the event being gathered (at a blank line, or once the body has ended) and
  // returns its text, or none. Does not look at the buffered bytes.
  std::optional<std::string> finish_event();

  // True once the terminator has been seen; never cleared.
  bool done() const { return done_; }

  // The type named by the "event:" line of the event last returned; empty when it had none.
  std::string_view event_type() const { return last_type_; }

  // The room a drained buffer keeps (a larger one gives back all but its unread bytes).
  static constexpr std::size_t kKeptRoom = 16 * 1024;

 private:
  void keep_only_unread();

  std::string buffer_;
  std::size_t pos_ = 0;   // start of the unread bytes in buffer_
  std::size_t scan_ = 0;  // bytes before this offset hold no LF
  std::string data_;
  std::string type_;       // of the event being gathered
  std::string last_type_;  // of the event last returned
  std::optional<std::string> terminator_;
  std::size_t max_item_;
  bool done_ = false;
  bool overflowed_ = false;  // a line or event went beyond max_item_: nothing more is decoded
  bool line_overflow_ = false;  // append refused bytes of a line beyond max_item_; not yet reported
};

}  // namespace sorvane::http
