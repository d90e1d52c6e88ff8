// Calls from a layer up to a layer above it. Layers include only what lies
// below them; where a lower layer must reach up (an uplink dial reporting
// to the network intelligence, a recovery action on Cloudflare hosts), it
// declares a table of the operations it calls and reads it from a slot of
// this kind. The engine's wiring step (src/engine/wiring.cpp) fills every
// slot with the real table when the engine is loaded, before any of its
// functions can run. There is no stand-in: reading a slot that was never
// filled is a broken invariant and ends the process.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "core/panic.h"

namespace zelpor::core {

template <class Table>
class UpcallSlot {
 public:
  constexpr explicit UpcallSlot(std::string_view name) noexcept : name_(name) {}
  UpcallSlot(const UpcallSlot&) = delete;
  UpcallSlot& operator=(const UpcallSlot&) = delete;

  const Table& get() const noexcept {
    const Table* table = table_.load(std::memory_order_acquire);
    if (table == nullptr) panic_unwired();
    return *table;
  }

  // The table must live for the rest of the process.
  void fill(const Table& table) noexcept { table_.store(&table, std::memory_order_release); }

 private:
  [[noreturn]] void panic_unwired() const noexcept {
    std::string message = "upward calls ran before the engine was wired: ";
    message.append(name_);
    panic(message);
  }

  std::string_view name_;
  std::atomic<const Table*> table_{nullptr};
};

}  // namespace zelpor::core
