// Calls from a layer up to a layer above it. Layers include only what lies
// below them; where a lower layer must reach up (an uplink dial reporting
// to the network intelligence, a recovery action on Cloudflare hosts), it
// declares a table of the operations it calls and reads it from a slot of
// this kind. The engine's wiring step (src/engine/wiring.cpp) fills every
// slot with the real table when the engine is loaded, before any of its
// functions can run. There is no stand-in: reading a slot that was never
// filled is a broken invariant and ends the process.
#pragma once

#include <string_view>

#include "core/wired_slot.h"

namespace zelpor::core {

template <class Table>
class UpcallSlot : public WiredSlot<const Table> {
 public:
  constexpr explicit UpcallSlot(std::string_view name) noexcept
      : WiredSlot<const Table>("upward calls ran before the engine was wired: ", name) {}

  // The table must live for the rest of the process.
  void fill(const Table& table) noexcept { this->set(table); }
};

}  // namespace zelpor::core
