#include "http/sse.h"

#include <cstring>

#include "base/utf8.h"

namespace sorvane::http {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the Unicode White_Space character that starts at `s[i]`, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && left >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (left >= 3) {
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;                   // U+1680
    if (c == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
      return 3;                                                                // U+2000..200A, 2028, 2029, 202F
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;                   // U+205F
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;                   // U+3000
  }
  return 0;
}

// Length of the Unicode White_Space character that ends `s` (valid UTF-8), or 0.
std::size_t space_before_end(std::string_view s) {
  const std::size_t n = s.size();
  if (n == 0) return 0;
  const unsigned char last = static_cast<unsigned char>(s[n - 1]);
  if (last < 0x80) return (last == ' ' || (last >= 0x09 && last <= 0x0D)) ? 1 : 0;
  for (std::size_t len : {2u, 3u})
    if (n >= len && space_at(s, n - len) == len) return len;
  return 0;
}

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t k;
  while (!s.empty() && (k = space_at(s, 0)) > 0) s.remove_prefix(k);
  while ((k = space_before_end(s)) > 0) s.remove_suffix(k);
  return s;
}

}  // namespace

std::string InvalidText::text() const {
  if (bad_sequence_len)
    return "invalid utf-8 sequence of " + std::to_string(*bad_sequence_len) + " bytes from index " +
           std::to_string(valid_prefix_len);
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_prefix_len);
}

std::string TooLong::text() const {
  return std::string(what == What::Line ? "a stream line" : "a stream event") + " is longer than the " +
         limit_text(limit) + " limit";
}

std::string SseError::text() const {
  return std::visit([](const auto& cause) { return cause.text(); }, cause);
}

std::optional<InvalidText> check_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    auto bad = [&](std::uint8_t len) { return InvalidText{start, len}; };
    auto incomplete = [&] { return InvalidText{start, std::nullopt}; };
    const Utf8Lead lead = utf8_lead(c);
    if (lead.follow == 0) return bad(1);
    const std::size_t width = lead.follow + 1u;
    if (i + 1 >= n) return incomplete();
    if (p[i + 1] < lead.lo || p[i + 1] > lead.hi) return bad(1);
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return incomplete();
      if (!is_continuation(p[i + k])) return bad(static_cast<std::uint8_t>(k));
    }
    i += width;
  }
  return std::nullopt;
}

void SseDecoder::append(std::string_view bytes) {
  if (overflowed_) return;  // nothing more is read
  if (pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = scan_ = 0;
  } else if (pos_ > 0 && (pos_ >= buffer_.size() / 2 || buffer_.size() + bytes.size() > buffer_.capacity())) {
    // Drop the consumed front before it grows: at most the unread half moves, or what would
    // have been copied anyway.
    buffer_.erase(0, pos_);
    scan_ -= pos_;
    pos_ = 0;
  }
  if (scan_ == buffer_.size() && buffer_.size() - pos_ + bytes.size() > max_item_ &&
      std::memchr(bytes.data(), '\n', bytes.size()) == nullptr) {
    // The unread bytes hold no line end and cannot end a line within the limit: refuse them now
    // rather than hold them (next_event reports it).
    line_overflow_ = true;
    return;
  }
  make_room(buffer_, bytes.size(), pos_ + max_item_ + bytes.size());
  buffer_.append(bytes);
}

Result<std::optional<std::string>, SseError> SseDecoder::next_event() {
  const auto too_long = [this](TooLong::What what) {
    overflowed_ = true;
    line_overflow_ = false;
    std::string().swap(buffer_);  // gives the memory back
    std::string().swap(data_);
    pos_ = scan_ = 0;
    return err(SseError{TooLong{what, max_item_}});
  };
  if (line_overflow_) return too_long(TooLong::What::Line);
  while (!done_ && !overflowed_) {
    const char* base = buffer_.data();
    const void* lf = scan_ < buffer_.size() ? std::memchr(base + scan_, '\n', buffer_.size() - scan_) : nullptr;
    if (!lf) {
      scan_ = buffer_.size();
      // A line that cannot end within the limit is refused now, not once it has all arrived.
      if (buffer_.size() - pos_ > max_item_) return too_long(TooLong::What::Line);
      keep_only_unread();
      return std::optional<std::string>();
    }
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(lf) - base);
    std::string_view line(base + pos_, end - pos_);
    pos_ = scan_ = end + 1;  // `line` stays valid until the next append
    if (line.size() > max_item_) return too_long(TooLong::What::Line);
    if (auto bad = check_utf8(line)) return err(SseError{*bad});
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      if (auto event = finish_event()) {
        keep_only_unread();
        return event;
      }
      continue;
    }
    if (line.size() >= 5 && line.substr(0, 5) == "data:") {
      std::string_view payload = line.substr(5);
      if (!payload.empty() && payload.front() == ' ') payload.remove_prefix(1);
      if ((data_.empty() ? 0 : data_.size() + 1) + payload.size() > max_item_) return too_long(TooLong::What::Event);
      make_room(data_, payload.size() + 1, max_item_);
      if (!data_.empty()) data_ += '\n';
      data_ += payload;
    } else if (line.size() >= 6 && line.substr(0, 6) == "event:") {
      std::string_view name = line.substr(6);
      if (!name.empty() && name.front() == ' ') name.remove_prefix(1);
      type_.assign(name);
    }
  }
  return std::optional<std::string>();
}

// A stream may wait minutes before its next event is asked for: a buffer that grew for a large one
// keeps only the few bytes still unread, not its room.
void SseDecoder::keep_only_unread() {
  const std::size_t unread = buffer_.size() - pos_;
  if (buffer_.capacity() <= kKeptRoom || unread > kKeptRoom) return;
  std::string rest(std::string_view(buffer_).substr(pos_));
  buffer_.swap(rest);
  scan_ -= pos_;
  pos_ = 0;
}

std::optional<std::string> SseDecoder::finish_event() {
  std::string data = std::move(data_);
  data_.clear();
  last_type_.swap(type_);
  type_.clear();
  std::string_view text = trim_unicode_space(data);
  if (text.empty()) return std::nullopt;
  if (terminator_ && text == *terminator_) {
    done_ = true;
    return std::nullopt;
  }
  if (text.size() == data.size()) return data;
  return std::string(text);
}

}  // namespace sorvane::http
