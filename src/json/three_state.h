// A member that keeps absent, null and a value apart (absent: the key did not occur; null: it
// occurred with the literal null).
#pragma once

#include <optional>
#include <utility>

namespace sorvane::json {

template <class T>
class ThreeState {
 public:
  ThreeState() = default;  // absent
  ThreeState(T value) : present_(true), value_(std::move(value)) {}
  static ThreeState null() {
    ThreeState s;
    s.present_ = true;
    return s;
  }

  bool is_absent() const noexcept { return !present_; }
  bool is_null() const noexcept { return present_ && !value_; }
  bool has_value() const noexcept { return value_.has_value(); }
  bool is_present() const noexcept { return present_; }  // null or a value

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  // The value, or none for null and absent.
  const std::optional<T>& as_optional() const noexcept { return value_; }

  void set_null() {
    present_ = true;
    value_.reset();
  }
  template <class... A>
  T& emplace(A&&... a) {
    present_ = true;
    return value_.emplace(std::forward<A>(a)...);
  }
  ThreeState& operator=(T value) {
    present_ = true;
    value_ = std::move(value);
    return *this;
  }

  friend bool operator==(const ThreeState& a, const ThreeState& b) {
    return a.present_ == b.present_ && a.value_ == b.value_;
  }
  friend bool operator!=(const ThreeState& a, const ThreeState& b) { return !(a == b); }

 private:
  bool present_ = false;
  std::optional<T> value_;
};

}  // namespace sorvane::json
