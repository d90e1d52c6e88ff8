// The thread's random generator for masking keys, handshake keys and
// heartbeat jitter: a xoshiro256** state per thread, seeded from the
// operating system's random generator.
#pragma once

#include <cstdint>
#include <span>

namespace zelpor::ws {

uint64_t thread_random_u64() noexcept;
void thread_random_fill(std::span<uint8_t> out) noexcept;

}  // namespace zelpor::ws
