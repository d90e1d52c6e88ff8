// Template definitions of cancel.h.
#pragma once

#include "runtime/select.h"

namespace zelpor::rt {

template <class T>
Task<std::optional<ValueOrUnit<T>>> run_until_cancelled(CancellationToken token, Task<T> task) {
  if (token.is_cancelled()) co_return std::nullopt;
  auto raced = co_await detail::race(std::move(task), token.cancelled());
  // A task that finished is never dropped, even when the token came first.
  if (raced.results[0]) co_return std::get<0>(std::move(*raced.results[0]));
  co_return std::nullopt;
}

}  // namespace zelpor::rt
