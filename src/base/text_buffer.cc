#include "base/text_buffer.h"

#include <cstddef>
#include <utility>

namespace sorvane {
namespace {

constexpr std::size_t kLeast = std::size_t{1} << 10;
constexpr std::size_t kMost = std::size_t{1} << 20;
constexpr int kKept = 2;

struct Spare {
  std::string room[kKept];
  int count = 0;
};

thread_local Spare t_spare;

}  // namespace

std::string take_text_buffer() noexcept {
  Spare& s = t_spare;
  if (s.count == 0) return std::string();
  std::string out = std::move(s.room[--s.count]);
  out.clear();
  return out;
}

void give_back_text_buffer(std::string&& text) noexcept {
  Spare& s = t_spare;
  const std::size_t room = text.capacity();
  if (room < kLeast || room > kMost) return;
  if (s.count < kKept) {
    s.room[s.count++] = std::move(text);
    return;
  }
  // Both kept already: the larger room stays, so a short reply's buffer never displaces a long one's.
  std::string& smaller = s.room[0].capacity() <= s.room[1].capacity() ? s.room[0] : s.room[1];
  if (room > smaller.capacity()) std::swap(smaller, text);  // the smaller one goes back to `text`'s owner
}

}  // namespace sorvane
