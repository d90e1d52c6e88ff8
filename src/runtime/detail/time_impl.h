// Template definitions of time.h.
#pragma once

#include <algorithm>
#include <utility>

#include "runtime/select.h"

namespace zelpor::rt {

template <class T>
Task<Result<ValueOrUnit<T>, TimedOut>> timeout(Clock::duration limit, Task<T> task) {
  // race() returns once both branches have ended, so a task that completes despite its
  // cancellation still leaves a value in slot 0.
  auto raced = co_await detail::race(std::move(task), sleep_for(limit));
  // The task's result wins even when the timer finished first.
  if (raced.results[0]) co_return std::get<0>(std::move(*raced.results[0]));
  co_return err(TimedOut{});
}

template <class T>
Task<Result<ValueOrUnit<T>, TimedOut>> timeout_at(Clock::time_point deadline, Task<T> task) {
  // A deadline already past gives a limit of zero, not a negative one.
  return timeout(std::max(deadline - Clock::now(), Clock::duration::zero()), std::move(task));
}

template <class R>
Task<Result<R, IoError>> with_deadline_or_cancel(Clock::duration limit, CancellationToken token, Task<R> op) {
  if (token.is_cancelled()) co_return err(IoError::interrupted());
  // An empty result means the token ended the run; a passed limit arrives as an error inside it,
  // which keeps the two causes apart.
  auto raced = co_await run_until_cancelled(token, timeout(limit, std::move(op)));
  if (!raced) co_return err(IoError::interrupted());
  if (!raced->ok()) co_return err(IoError::timed_out());
  co_return std::move(*raced).value();
}

}  // namespace zelpor::rt
