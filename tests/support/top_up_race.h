// Races a standby pool's top-up against a fill landing in it. A pool keeps
// a target count of parked sockets: a take removes one and tops up, which
// starts the fills that bring parked + coming back to the target; each
// fill lands its socket in the pool. A landing is parked and no longer
// coming at once; a top-up that could see it both ways would count it twice
// and start one fill too few.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

namespace zelpor::test {

struct TopUpRacer {
  // Takes one socket and tops up; the fills it started.
  std::function<uint64_t()> take_and_top_up;
  // Lands one fill's socket.
  std::function<void()> land;
  // True when the pool holds its target with no fill coming.
  std::function<bool()> whole;
  // Tops up and lands every fill, to put a short pool back.
  std::function<void()> refill;
};

// Each round takes one socket and tops up (one fill), then lands that fill
// on another thread while a second take tops up, then lands the fills the
// second top-up started. The rounds after which the pool was not whole.
inline int short_rounds_of_top_up_race(const TopUpRacer& pool, int rounds) {
  std::atomic<int> landing_round{-1};
  std::atomic<int> landed_round{-1};
  std::thread lander([&] {
    for (int round = 0; round < rounds; ++round) {
      while (landing_round.load() < round) std::this_thread::yield();
      pool.land();
      landed_round.store(round);
    }
  });
  int short_rounds = 0;
  for (int round = 0; round < rounds; ++round) {
    const uint64_t first = pool.take_and_top_up();
    landing_round.store(round);
    const uint64_t second = pool.take_and_top_up();
    while (landed_round.load() < round) std::this_thread::yield();
    for (uint64_t i = 1; i < first; ++i) pool.land();
    for (uint64_t i = 0; i < second; ++i) pool.land();
    if (!pool.whole()) {
      ++short_rounds;
      pool.refill();
    }
  }
  lander.join();
  return short_rounds;
}

}  // namespace zelpor::test
