// select(a, b, ...): wait for the first of several tasks.
//
// The branches run together, on one strand (they never run at the same
// time: the calling task's own strand when it has one, else a new one), and
// are started in a random order so that no branch is favoured. The first
// branch to finish wins; the others are cancelled and awaited to their end
// before select returns. The result is a std::variant whose active index is
// the winning branch (void results are Unit).
//
// A branch that had already finished by the time it was cancelled has its
// result dropped. The waits of this runtime (channels, locks, semaphores,
// notifiers, tokens, timers) never lose anything that way: they commit only
// when the waiting branch resumes without having been cancelled.
//
// When the calling task is cancelled, every branch is cancelled and select
// unwinds the caller. A branch that ends by an exception other than
// cancellation rethrows it in the caller (a broken invariant).
#pragma once

#include <variant>

#include "runtime/task.h"

namespace zelpor::rt {

template <class... Ts>
Task<std::variant<ValueOrUnit<Ts>...>> select(Task<Ts>... branches);

}  // namespace zelpor::rt

#include "runtime/detail/select_impl.h"
