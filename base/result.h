// Failures are values: a Result holds either a value or an error, never both.
#pragma once

#include <cstdlib>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kibo {

// Wraps an error so that Result's constructor can tell it from a value.
template <typename E>
struct Err {
  Err(E e) : error(std::move(e)) {}
  E error;
};
template <typename E>
Err(E) -> Err<E>;

// Builds an Err; a C string becomes a std::string.
template <typename E>
auto err(E&& e) {
  if constexpr (std::is_convertible_v<E, const char*>) {
    return Err<std::string>{std::string(e)};
  } else {
    return Err<std::decay_t<E>>{std::forward<E>(e)};
  }
}

// A value of type T, or an error of type E (a message text unless a module names its own).
template <typename T, typename E = std::string>
class [[nodiscard]] Result {
 public:
  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U, T> &&
                                                    !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}
  template <typename F, typename = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Err<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { check(true); return std::get<0>(v_); }
  const T& value() const& { check(true); return std::get<0>(v_); }
  T&& value() && { check(true); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { check(false); return std::get<1>(v_); }
  const E& error() const& { check(false); return std::get<1>(v_); }
  E&& error() && { check(false); return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

 private:
  void check(bool want_value) const {
    if (ok() != want_value) std::abort();  // a broken invariant: the caller did not test ok()
  }
  std::variant<T, E> v_;
};

// Success without a value, or an error.
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <typename F, typename = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Err<F> e) : has_error_(true), error_(E(std::move(e.error))) {}

  bool ok() const { return !has_error_; }
  explicit operator bool() const { return ok(); }
  const E& error() const& {
    if (!has_error_) std::abort();
    return error_;
  }
  E&& error() && {
    if (!has_error_) std::abort();
    return std::move(error_);
  }

 private:
  bool has_error_ = false;
  E error_{};
};

using Status = Result<void, std::string>;

}  // namespace kibo
