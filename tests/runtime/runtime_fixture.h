// Shared fixture of the runtime tests: a four-worker runtime and helpers to
// run coroutines on it from the test thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

#include "runtime/runtime.h"

namespace zelpor::rt::testing {

using namespace std::chrono_literals;

// Turns a callable returning a task into a task that owns the callable, so a
// lambda's captures live as long as the coroutine it starts (safe to spawn).
template <class F>
auto owned(F f) -> decltype(f()) {
  co_return co_await f();
}

// Sets a flag when destroyed: shows that a task's frame was cleaned up.
struct DropFlag {
  std::shared_ptr<std::atomic<bool>> flag;
  explicit DropFlag(std::shared_ptr<std::atomic<bool>> f) : flag(std::move(f)) {}
  DropFlag(DropFlag&& other) noexcept = default;
  ~DropFlag() {
    if (flag) flag->store(true);
  }
};

class RuntimeTest : public ::testing::Test {
 protected:
  Runtime rt{RuntimeOptions{.workers = 4}};

  template <class T>
  T run(Task<T> task) {
    return rt.block_on(std::move(task));
  }
  Executor ex() { return rt.executor(); }
};

}  // namespace zelpor::rt::testing
