/*
 * Produces fast, non-cryptographic random words and bytes from a generator kept per thread. Both
 * public functions draw from the same thread-local state, so they need no lock and share one
 * sequence. The state is seeded on a thread's first draw.
 */
#include "ws/random.h"

#include <sys/random.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace zelpor::ws {
namespace {

uint64_t rotl(uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }

uint64_t splitmix64(uint64_t& x) noexcept {
  uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

struct Xoshiro256 {
  uint64_t s[4];

  Xoshiro256() noexcept {
    uint64_t seed[4] = {};
    if (getrandom(seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
      // No entropy source: fall back to the clock and the thread id.
      uint64_t x = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                   std::hash<std::thread::id>{}(std::this_thread::get_id());
      for (auto& word : seed) word = splitmix64(x);
    }
    std::memcpy(s, seed, sizeof s);
    // From an all-zero state every later word would be zero, so one bit is forced on.
    if ((s[0] | s[1] | s[2] | s[3]) == 0) s[0] = 1;
  }

  uint64_t next() noexcept {
    const uint64_t result = rotl(s[1] * 5, 7) * 9;
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
  }
};

Xoshiro256& generator() noexcept {
  thread_local Xoshiro256 state;
  return state;
}

}  // namespace

uint64_t thread_random_u64() noexcept { return generator().next(); }

void thread_random_fill(std::span<uint8_t> out) noexcept {
  std::size_t i = 0;
  while (i < out.size()) {
    const uint64_t word = generator().next();
    // Each word supplies up to eight bytes: a 13-byte span takes eight from one word and five from
    // the next, whose other three are dropped. An empty span draws nothing.
    const std::size_t n = std::min<std::size_t>(8, out.size() - i);
    std::memcpy(out.data() + i, &word, n);
    i += n;
  }
}

}  // namespace zelpor::ws
