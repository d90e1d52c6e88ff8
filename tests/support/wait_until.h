// Polls a condition from a test thread until it holds or a limit passes:
// the way tests wait for what another process or the engine does, instead
// of fixed sleeps.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace zelpor::test {

// True as soon as `done` holds; checks every `step`, and once more at the end.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

}  // namespace zelpor::test
