// The engine's two random sources.
//
// Secure: keys, nonces, secrets, AmneziaWG indices, padding and junk come
// from the cryptographic random generator (OpenSSL's); a failure of it is a
// broken invariant and panics.
//
// Fast: WebSocket handshake and masking keys, heartbeat jitter, session ids,
// shuffles and uniform picks come from a per-thread xoshiro256** generator
// seeded from the operating system's random source. Not for secrets.
#pragma once

#include <cstdint>
#include <limits>
#include <span>

namespace zelpor::core {

// ---- Secure ------------------------------------------------------------------

void random_bytes(std::span<uint8_t> out) noexcept;
uint64_t random_u64() noexcept;
// Uniform in low..high inclusive (low <= high), without bias; the whole
// 64-bit range 0..2^64-1 is a valid range.
uint64_t random_in_range(uint64_t low, uint64_t high) noexcept;

// ---- Fast, per thread -------------------------------------------------------

uint64_t thread_random_u64() noexcept;
void thread_random_fill(std::span<uint8_t> out) noexcept;

// The per-thread generator as a standard uniform random bit generator, for
// std::shuffle and the <random> distributions.
struct ThreadRandom {
  using result_type = uint64_t;
  static constexpr result_type min() noexcept { return 0; }
  static constexpr result_type max() noexcept { return std::numeric_limits<uint64_t>::max(); }
  result_type operator()() const noexcept { return thread_random_u64(); }
};

}  // namespace zelpor::core
