// The engine's single runtime: built on first use, never destroyed.
#pragma once

#include "runtime/runtime.h"

namespace zelpor::core {

// The engine runtime, built on the first call (build_engine_runtime): makes
// sure OpenSSL is initialised and the panic hook installed, detects the
// processors, writes the banner line "Engine runtime: {} worker threads ({}
// processors detected)" and starts the workers ("zelpor-rt", processor count
// clamped to 4..8, 4 when unknown; at most 32 blocking threads). A build
// failure panics with "failed to build the global engine runtime".
zelpor::rt::Runtime& engine_runtime();

// Shorthand for engine_runtime().executor().
zelpor::rt::Executor engine_executor();

}  // namespace zelpor::core
