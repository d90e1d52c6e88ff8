/*
 * Supplies random numbers from two separate sources. random_bytes asks OpenSSL, and random_u64 and
 * random_in_range build on it, so a failure there ends the process through panic. The
 * thread_random functions draw from a generator that each thread creates and seeds on its own
 * first use, so they take no lock.
 */
#include "core/random.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "core/panic.h"

namespace zelpor::core {
namespace {

uint64_t rotl(uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }

// Moves x on by a fixed step and mixes the sum, so repeated calls spread one seed over several
// differing words.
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
    // A short read counts as a failure too; the fallback then overwrites all four words.
    if (getrandom(seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
      // No entropy source: fall back to the clock and the thread id.
      uint64_t x = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                   std::hash<std::thread::id>{}(std::this_thread::get_id());
      for (auto& word : seed) word = splitmix64(x);
    }
    std::memcpy(s, seed, sizeof s);
    // An all-zero state would stay zero for good, because next() only shifts, rotates and xors it.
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

void random_bytes(std::span<uint8_t> out) noexcept {
  // RAND_bytes takes an int length; ask in chunks of at most 1 MiB.
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t chunk = std::min<std::size_t>(out.size() - done, 1 << 20);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      panic("cryptographic random generator failed");
    }
    done += chunk;
  }
}

uint64_t random_u64() noexcept {
  uint64_t value = 0;
  random_bytes(std::span(reinterpret_cast<uint8_t*>(&value), sizeof value));
  return value;
}

uint64_t random_in_range(uint64_t low, uint64_t high) noexcept {
  const uint64_t span = high - low + 1;  // 0 when the range is all 2^64 values
  if (span == 0) return random_u64();
  // Draws below `floor` would favour the small remainders; 2^64 mod span
  // equals (-span) mod span.
  const uint64_t floor = (0 - span) % span;
  // For low = 1 and high = 6, span is 6 and floor is 2^64 mod 6 = 4: draws 0 to 3 are repeated,
  // and a draw of 10 gives 1 + 4 = 5.
  uint64_t r = random_u64();
  while (r < floor) r = random_u64();
  return low + r % span;
}

uint64_t thread_random_u64() noexcept { return generator().next(); }

void thread_random_fill(std::span<uint8_t> out) noexcept {
  std::size_t i = 0;
  while (i < out.size()) {
    const uint64_t word = generator().next();
    // The last word may be cut: 20 bytes take 8, 8 and 4, and the rest of the third word is
    // dropped.
    const std::size_t n = std::min<std::size_t>(8, out.size() - i);
    std::memcpy(out.data() + i, &word, n);
    i += n;
  }
}

}  // namespace zelpor::core
