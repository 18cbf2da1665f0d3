/*
 * Keeps the budgets open on a thread as a stack linked through `outer_`, with `t_open` at the
 * innermost. The static calls act on that one alone, so takes inside an inner budget leave the
 * outer count unchanged. Budgets must close in reverse order of opening, because the destructor
 * just restores the pointer saved by the constructor.
 */
#include "json/item_budget.h"

#include <cstdint>

namespace sorvane::json {
namespace {

thread_local ItemBudget* t_open = nullptr;

}  // namespace

ItemBudget::ItemBudget(std::size_t max, std::string_view too_many, std::size_t max_members,
                       std::string_view too_many_members) noexcept
    : left_(max),
      members_left_(max_members),
      too_many_(too_many),
      too_many_members_(too_many_members),
      outer_(t_open) {
  t_open = this;
}

ItemBudget::~ItemBudget() { t_open = outer_; }

bool ItemBudget::take(std::size_t n, std::string_view& too_many) noexcept {
  ItemBudget* open = t_open;
  if (open == nullptr) return true;
  if (open->left_ < n) {
    // Later takes of one or more items now fail too, until give_back restores a count; `spent_`
    // stays set even then.
    open->left_ = 0;
    open->spent_ = open->too_many_;
    too_many = open->too_many_;
    return false;
  }
  open->left_ -= n;
  return true;
}

std::size_t ItemBudget::left() noexcept {
  ItemBudget* open = t_open;
  return open == nullptr ? SIZE_MAX : open->left_;
}

void ItemBudget::give_back(std::size_t left) noexcept {
  if (ItemBudget* open = t_open) open->left_ = left;
}

bool ItemBudget::spent(std::string_view& too_many) noexcept {
  ItemBudget* open = t_open;
  if (open == nullptr || open->spent_.empty()) return false;
  too_many = open->spent_;
  return true;
}

ItemBudget* ItemBudget::current() noexcept { return t_open; }

bool ItemBudget::members_spent(std::string_view& too_many) noexcept {
  members_left_ = 0;
  spent_ = too_many_members_;
  too_many = too_many_members_;
  return false;
}

}  // namespace sorvane::json
