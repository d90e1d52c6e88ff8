// A pointer the engine's wiring step sets once the engine is loaded, read
// by a lower layer that must not name the engine: an upward-call table
// (core/upcalls.h) or a part of the engine's state (core/attached_part.h).
// There is no stand-in: reading a slot that was never set is a broken
// invariant and ends the process, naming what was read.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "core/panic.h"

namespace zelpor::core {

template <class T>
class WiredSlot {
 public:
  // `unset` opens the panic's message and `name` ends it.
  constexpr WiredSlot(std::string_view unset, std::string_view name) noexcept : unset_(unset), name_(name) {}
  WiredSlot(const WiredSlot&) = delete;
  WiredSlot& operator=(const WiredSlot&) = delete;

  T& get() const noexcept {
    T* value = value_.load(std::memory_order_acquire);
    if (value == nullptr) panic_unset();
    return *value;
  }

  void set(T& value) noexcept { value_.store(&value, std::memory_order_release); }

 private:
  [[noreturn]] void panic_unset() const noexcept {
    std::string message(unset_);
    message.append(name_);
    panic(message);
  }

  std::string_view unset_;
  std::string_view name_;
  std::atomic<T*> value_{nullptr};
};

}  // namespace zelpor::core
