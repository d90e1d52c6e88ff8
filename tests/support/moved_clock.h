// A limit clock that a test moves on by hand, so that a relay's keep-alive
// limits, a UDP flow's silence or an AmneziaWG session's timers pass
// without the test waiting them out. One per test at a time: it starts
// level with the steady clock.
#pragma once

#include <atomic>
#include <chrono>

#include "runtime/time.h"

namespace zelpor::test {

class MovedClock {
 public:
  MovedClock() { ahead_.store(0); }
  ~MovedClock() { ahead_.store(0); }
  MovedClock(const MovedClock&) = delete;
  MovedClock& operator=(const MovedClock&) = delete;

  rt::LimitClock clock() const { return rt::LimitClock{.ahead = &ahead}; }
  void move_on(std::chrono::steady_clock::duration by) { ahead_.fetch_add(by.count()); }

 private:
  static std::chrono::steady_clock::duration ahead() {
    return std::chrono::steady_clock::duration(ahead_.load());
  }
  static inline std::atomic<std::chrono::steady_clock::rep> ahead_{0};
};

}  // namespace zelpor::test
