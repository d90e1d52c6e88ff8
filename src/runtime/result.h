// Result<T, E>: a value or an error, no exceptions. Operations of the
// engine return these with small error types that carry display texts.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

#include "core_assert.h"

namespace zelpor::rt {

template <class E>
struct Err {
  E error;
};
template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class F>
  Result(Err<F> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & {
    ZELPOR_RT_ASSERT(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    ZELPOR_RT_ASSERT(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    ZELPOR_RT_ASSERT(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }

  E& error() & {
    ZELPOR_RT_ASSERT(!ok());
    return std::get<1>(v_);
  }
  const E& error() const& {
    ZELPOR_RT_ASSERT(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    ZELPOR_RT_ASSERT(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, E> v_;
};

struct Unit {
  friend bool operator==(Unit, Unit) = default;
};

// Result<void, E> is spelled Status<E>.
template <class E>
using Status = Result<Unit, E>;
inline constexpr Unit ok_status{};

}  // namespace zelpor::rt
