// Results as values: every fallible operation returns Result<T, E>.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace sorvane {

// Carries a value or an error in a variant, with index 0 for success and index 1 for failure. A
// failing function returns err(...), whose Err wrapper converts to the Result being returned, and
// the TRY macros use the same route to pass an error up. Callers test ok() first, since reading
// the value or error that is not held throws std::bad_variant_access.
class ClientError;

template <class E>
struct Err {
  E error;
};

// Decays the type so the error is stored by value: err("bad") makes an Err<const char*>, from
// which a std::string error can then be built.
template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

// Holds a T or an E. Default error type is the library's ClientError.
template <class T, class E = ClientError>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  // Lets `return "abc";` build a Result<std::string> in one conversion. Result itself is excluded
  // so that copies and moves keep their own constructors, and T so that the overload above takes
  // it.
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Result> &&
                                              !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class F>
  Result(Err<F> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  // Holds the monostate at index 0, so `return {};` means success.
  Result() = default;
  template <class F>
  Result(Err<F> e) : e_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const { return e_.index() == 0; }
  explicit operator bool() const { return ok(); }
  void value() const {}

  E& error() & { return std::get<1>(e_); }
  const E& error() const& { return std::get<1>(e_); }
  E&& error() && { return std::get<1>(std::move(e_)); }

 private:
  std::variant<std::monostate, E> e_;
};

// Propagates the error of a Result expression out of the enclosing function.
#define SORVANE_TRY_CAT2(a, b) a##b
#define SORVANE_TRY_CAT(a, b) SORVANE_TRY_CAT2(a, b)
// The do/while makes the macro a single statement, and auto&& keeps a temporary result alive
// without copying it.
#define SORVANE_TRY_VOID(expr)                                          \
  do {                                                                  \
    auto&& sorvane_try_r_ = (expr);                                     \
    if (!sorvane_try_r_.ok()) return ::sorvane::err(std::move(sorvane_try_r_).error()); \
  } while (0)
// Expands to several statements so that `decl` stays visible afterwards; it therefore cannot be
// the body of an if without braces.
#define SORVANE_TRY_IMPL(tmp, decl, expr)                                  \
  auto tmp = (expr);                                                       \
  if (!tmp.ok()) return ::sorvane::err(std::move(tmp).error());            \
  decl = std::move(tmp).value()
#define SORVANE_TRY(decl, expr) SORVANE_TRY_IMPL(SORVANE_TRY_CAT(sorvane_try_, __LINE__), decl, expr)

}  // namespace sorvane
