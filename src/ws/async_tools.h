// The deadline of one tunnel step, on the runtime's time-out.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include "runtime/time.h"
#include "ws/transport.h"

namespace zelpor::ws::detail {

using Clock = std::chrono::steady_clock;

// Runs `step` until it ends or `deadline` passes; nullopt on expiry (the
// step is then cancelled and awaited to its end). A step whose result is
// there when the deadline fires keeps its result.
template <class T>
Task<std::optional<T>> run_until(Clock::time_point deadline, Task<T> step) {
  const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
  auto outcome = co_await rt::timeout(left, std::move(step));
  if (!outcome) co_return std::nullopt;
  co_return std::optional<T>(std::move(outcome).value());
}

template <class T>
Task<std::optional<T>> run_for(Clock::duration limit, Task<T> step) {
  return run_until(Clock::now() + limit, std::move(step));
}

}  // namespace zelpor::ws::detail
