// A thread's spare room for long texts: what it keeps between uses and what it leaves alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "base/text_buffer.h"

namespace sorvane {
namespace {

std::string with_room(std::size_t room) {
  std::string s;
  s.reserve(room);
  s = "some text";
  return s;
}

constexpr std::size_t kLeastKept = std::size_t{1} << 10;

// Takes whatever this thread kept, so a test starts from none.
void take_all() {
  while (take_text_buffer().capacity() >= kLeastKept) {
  }
}

TEST(TextBuffer, KeepsTheRoomOfALongTextForTheNextTake) {
  take_all();
  std::string text = with_room(200 << 10);
  const char* bytes = text.data();
  give_back_text_buffer(std::move(text));
  std::string again = take_text_buffer();
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(again.data(), bytes);
  EXPECT_GE(again.capacity(), std::size_t{200} << 10);
  EXPECT_LT(take_text_buffer().capacity(), kLeastKept);  // it was the only one
}

TEST(TextBuffer, LeavesShortAndHugeTextsToTheirOwnerAndKeepsAtMostTwo) {
  take_all();
  for (std::size_t room : {std::size_t{1000}, (std::size_t{1} << 20) + 4096}) {
    std::string text = with_room(room);
    give_back_text_buffer(std::move(text));
    EXPECT_EQ(text, "some text") << room;  // not taken
    EXPECT_LT(take_text_buffer().capacity(), kLeastKept) << room;
  }
  std::string first = with_room(100 << 10), second = with_room(300 << 10), third = with_room(50 << 10);
  give_back_text_buffer(std::move(first));
  give_back_text_buffer(std::move(second));
  give_back_text_buffer(std::move(third));
  EXPECT_EQ(third, "some text");  // two with more room are kept already
  std::size_t a = take_text_buffer().capacity(), b = take_text_buffer().capacity();
  EXPECT_GE(std::max(a, b), std::size_t{300} << 10);
  EXPECT_GE(std::min(a, b), std::size_t{100} << 10);
  EXPECT_LT(take_text_buffer().capacity(), kLeastKept);
}

// A short reply's buffer never displaces a long reply's: with two kept, a larger room takes the
// place of the smaller one, whose buffer goes back to the giver; a smaller room is not kept.
TEST(TextBuffer, KeepsTheLargerRoomsWhenItHasTwo) {
  take_all();
  give_back_text_buffer(with_room(2 << 10));
  give_back_text_buffer(with_room(400 << 10));
  std::string large = with_room(200 << 10);
  give_back_text_buffer(std::move(large));
  EXPECT_LT(large.capacity(), std::size_t{100} << 10);  // the 2 KiB one came back in its place
  std::string short_one = with_room(4 << 10);
  give_back_text_buffer(std::move(short_one));
  EXPECT_EQ(short_one, "some text");  // less room than either kept
  std::size_t a = take_text_buffer().capacity(), b = take_text_buffer().capacity();
  EXPECT_GE(std::min(a, b), std::size_t{200} << 10);
  EXPECT_GE(std::max(a, b), std::size_t{400} << 10);
}

TEST(TextBuffer, EachThreadKeepsItsOwn) {
  take_all();
  give_back_text_buffer(with_room(200 << 10));
  std::size_t elsewhere = 0;
  std::thread([&] { elsewhere = take_text_buffer().capacity(); }).join();
  EXPECT_LT(elsewhere, kLeastKept);
  EXPECT_GE(take_text_buffer().capacity(), std::size_t{200} << 10);
}

}  // namespace
}  // namespace sorvane
