// A heartbeat clock that a test moves on by hand, so that a relay's
// keep-alive limits or a UDP flow's silence pass without the test waiting
// them out. One per test at a time: it starts level with the steady clock.
#pragma once

#include <atomic>
#include <chrono>

#include "ws/heartbeat.h"

namespace zelpor::test {

class MovedHeartbeatClock {
 public:
  MovedHeartbeatClock() { ahead_.store(0); }
  ~MovedHeartbeatClock() { ahead_.store(0); }
  MovedHeartbeatClock(const MovedHeartbeatClock&) = delete;
  MovedHeartbeatClock& operator=(const MovedHeartbeatClock&) = delete;

  ws::HeartbeatClock clock() const { return ws::HeartbeatClock{.ahead = &ahead}; }
  void move_on(std::chrono::steady_clock::duration by) { ahead_.fetch_add(by.count()); }

 private:
  static std::chrono::steady_clock::duration ahead() {
    return std::chrono::steady_clock::duration(ahead_.load());
  }
  static inline std::atomic<std::chrono::steady_clock::rep> ahead_{0};
};

}  // namespace zelpor::test
