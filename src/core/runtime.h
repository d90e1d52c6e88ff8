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

// Hands the pages the heap has freed back to the system, on the blocking
// pool, without waiting: one pass at a time, at most one every 3 s (asked
// sooner, the pass waits and serves every request that came meanwhile).
// For the end of something that held much memory in many small pieces from
// several threads: the allocator keeps such pages, spread over its
// per-thread arenas between blocks still in use, resident for good
// otherwise. A pass holds each arena while it walks it (about a second
// after some 40 MB were freed in small blocks): for rare moments, not for
// every freed buffer.
void return_freed_heap_to_system();

}  // namespace zelpor::core
