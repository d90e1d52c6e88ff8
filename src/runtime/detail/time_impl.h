// Template definitions of time.h.
#pragma once

#include "runtime/select.h"

namespace zelpor::rt {

template <class T>
Task<Result<ValueOrUnit<T>, TimedOut>> timeout(Clock::duration limit, Task<T> task) {
  auto raced = co_await detail::race(std::move(task), sleep_for(limit));
  // The task's result wins even when the timer finished first.
  if (raced.results[0]) co_return std::get<0>(std::move(*raced.results[0]));
  co_return err(TimedOut{});
}

}  // namespace zelpor::rt
