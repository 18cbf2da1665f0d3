// The limits on what an upstream may make the client hold. Every buffer fed by an upstream is
// bounded by one of these; beyond it reading stops.
#pragma once

#include <cstddef>
#include <string>

namespace sorvane::http {

// The most of a whole reply body that is read; a longer body fails the request.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;

// The longest line, and the longest event, of a streamed body; a longer one fails the stream.
inline constexpr std::size_t kMaxStreamItemBytes = std::size_t{64} << 20;

// The most of an error reply body that is read; the rest is dropped unread and the part read is
// taken for the whole body.
inline constexpr std::size_t kMaxErrorBodyBytes = std::size_t{1} << 20;

// Makes room in `buffer` for `more` bytes, where it never holds more than `most`. Once it outgrows
// 1 MiB it gets room for `most` at once: memory is committed only as it is written, and a buffer
// growing towards its limit is never copied into a larger one (which would hold the limit's
// worth twice). A `most` beyond 1 GiB is no limit of this kind: the buffer grows as usual.
inline void make_room(std::string& buffer, std::size_t more, std::size_t most) {
  const std::size_t needed = buffer.size() + more;
  if (needed <= buffer.capacity() || needed <= (std::size_t{1} << 20) || most < needed || most > (std::size_t{1} << 30))
    return;
  buffer.reserve(most);
}

// A limit as messages write it: "64 MiB", "1 KiB", or "100 bytes" when not a whole number of either.
inline std::string limit_text(std::size_t bytes) {
  if (bytes >= (std::size_t{1} << 20) && bytes % (std::size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace sorvane::http
