// How many items one reply or stream event may hold in all.
//
// Some lists of a reply have elements that each become a record of their own, however small their
// text: `[{},{},...]` is three bytes an element and a few hundred once read as choices or tool
// calls. Such lists take each element from the budget of the read under way, so that a reply's
// memory stays a small multiple of its bytes whatever its shape (its lists nested in each other
// included). The reader of a whole reply or stream event opens a budget for the length of its
// read; an element beyond it fails the read with the budget's text. Without an open budget (a read
// of anything else) nothing is counted.
//
// The same budget bounds the object members the read holds one by one, each as an entry of its own
// (a key and a value, a few hundred bytes however small its text): the keys a record does not know
// (kept with it as they came) and the members of the objects read whole before they are known
// (a content block or part before its kind is known, an object of a kind of its own). Millions of
// them fit in 64 MiB (`"k1":0,...`); one beyond the allowance fails the read with its own text.
// Members of values held as their text (json/value.h) cost their bytes and are not counted.
//
// A budget belongs to the thread that opened it, for the length of its scope, which never spans a
// wait; a budget opened inside another one stands in for it until it closes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sorvane::json {

class ItemBudget {
 public:
  // Opens a budget of `max` items and `max_members` object members; `too_many` and
  // `too_many_members` (process-lifetime texts) are the failures of the first item and the first
  // member beyond them.
  ItemBudget(std::size_t max, std::string_view too_many, std::size_t max_members = SIZE_MAX,
             std::string_view too_many_members = {}) noexcept;
  ~ItemBudget();
  ItemBudget(const ItemBudget&) = delete;
  ItemBudget& operator=(const ItemBudget&) = delete;

  // Takes `n` items from the budget open on this thread: false, with the budget's text in
  // `too_many`, when fewer are left. Always true when no budget is open.
  static bool take(std::size_t n, std::string_view& too_many) noexcept;
  // The budget open on this thread, or null (a reader keeps it for the length of its read).
  static ItemBudget* current() noexcept;
  // How many object members this budget has left.
  std::size_t members_left() const noexcept { return members_left_; }
  // Takes `n` object members from this budget: false, with its text in `too_many`, when fewer are
  // left.
  bool take_members(std::size_t n, std::string_view& too_many) noexcept {
    if (members_left_ >= n) {
      members_left_ -= n;
      return true;
    }
    return members_spent(too_many);
  }
  // Whether a take from the budget open on this thread has failed (`too_many` is then its text):
  // for a reader that tries several forms, whose failures would otherwise hide it.
  static bool spent(std::string_view& too_many) noexcept;
  // How many items the budget open on this thread has left (no limit when none is open).
  static std::size_t left() noexcept;
  // Gives back what was taken since the budget had `left` items left: for a reader that set aside
  // what it read (a form of a union that did not match).
  static void give_back(std::size_t left) noexcept;

 private:
  [[gnu::cold]] bool members_spent(std::string_view& too_many) noexcept;

  std::size_t left_;
  std::size_t members_left_;
  std::string_view too_many_;
  std::string_view too_many_members_;
  ItemBudget* outer_;
  std::string_view spent_;  // the text of the take that failed, if one did
};

}  // namespace sorvane::json
