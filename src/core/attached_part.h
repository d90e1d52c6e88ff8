// The attach point of one layer's part of the engine's state. The engine
// owns all of its state in one object (src/engine/engine_state.h), made by
// the wiring step when the engine is loaded; each layer declares its own
// part as a plain struct and reads it through one attach point of this
// kind, which only the engine sets. The layer's accessors forward to the
// attached part, so callers never see the owner.
//
// Each part names itself (`kPartName`) for the panic below, and has one
// attach point, attach_point<Part>().
//
// Lifetime: a part stays attached until the engine attaches the parts of a
// new owner (a fresh engine, for tests), and an owner is never destroyed
// while the process runs, so a reference taken from here stays valid even
// in a task that outlived the session it served. There is no stand-in:
// reading a part before the engine attached one is a broken invariant and
// ends the process.
#pragma once

#include <string_view>

#include "core/wired_slot.h"

namespace zelpor::core {

template <class Part>
class AttachedPart : public WiredSlot<Part> {
 public:
  constexpr explicit AttachedPart(std::string_view name) noexcept
      : WiredSlot<Part>("engine state read before the engine was wired: ", name) {}

  // Only the engine's owner attaches its parts.
  void attach(Part& part) noexcept { this->set(part); }
};

template <class Part>
AttachedPart<Part>& attach_point() noexcept {
  static constinit AttachedPart<Part> point(Part::kPartName);
  return point;
}

}  // namespace zelpor::core
