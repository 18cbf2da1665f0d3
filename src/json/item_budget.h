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
// A budget belongs to the thread that opened it, for the length of its scope, which never spans a
// wait; a budget opened inside another one stands in for it until it closes.
#pragma once

#include <cstddef>
#include <string_view>

namespace sorvane::json {

class ItemBudget {
 public:
  // Opens a budget of `max` items; `too_many` (a process-lifetime text) is the failure of the
  // first item beyond it.
  ItemBudget(std::size_t max, std::string_view too_many) noexcept;
  ~ItemBudget();
  ItemBudget(const ItemBudget&) = delete;
  ItemBudget& operator=(const ItemBudget&) = delete;

  // Takes `n` items from the budget open on this thread: false, with the budget's text in
  // `too_many`, when fewer are left. Always true when no budget is open.
  static bool take(std::size_t n, std::string_view& too_many) noexcept;
  // Whether a take from the budget open on this thread has failed (`too_many` is then its text):
  // for a reader that tries several forms, whose failures would otherwise hide it.
  static bool spent(std::string_view& too_many) noexcept;
  // How many items the budget open on this thread has left (no limit when none is open).
  static std::size_t left() noexcept;
  // Gives back what was taken since the budget had `left` items left: for a reader that set aside
  // what it read (a form of a union that did not match).
  static void give_back(std::size_t left) noexcept;

 private:
  std::size_t left_;
  std::string_view too_many_;
  ItemBudget* outer_;
  bool spent_ = false;
};

}  // namespace sorvane::json
