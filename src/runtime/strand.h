// The strands tasks run on.
//
// Strands made here wrap the io_context's own executor type, so that an
// Executor holding one fits in any_io_executor's inline storage: the copies
// of the executor that every asynchronous operation makes allocate nothing.
// (A strand over an any_io_executor does not fit, and every copy of it is a
// heap allocation.)
#pragma once

#include "runtime/task.h"

namespace zelpor::rt {

// True when `ex` is a strand.
bool is_strand(const Executor& ex) noexcept;

// The strand a new task runs on: a new strand of the context when `ex` is
// not one; `ex` itself when it is a strand already (a task spawned from a
// task shares its strand, and so runs serialised with it, exactly as it
// would on a strand nested in that one).
Executor task_strand(const Executor& ex);

// The executor beneath a strand (work put there runs in parallel with the
// strand's own), or `ex` itself.
Executor without_strand(const Executor& ex);

// True when both executors run their work on the same io_context.
bool same_context(const Executor& a, const Executor& b) noexcept;

}  // namespace zelpor::rt
