// The engine's one wiring step: it fills every upward-call slot of the
// layers below (core/upcalls.h) with the real operations. It runs when the
// engine is loaded (the shared library or any program linking the engine),
// before any function of the engine can run; running it again changes
// nothing. Everything else between the layers is a direct call downward.
#pragma once

namespace zelpor::engine {

void wire_engine() noexcept;

}  // namespace zelpor::engine
