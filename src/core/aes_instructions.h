// The AES-256 key schedule on the CPU's AES instructions, and which of the
// vector instructions the MTProto keystreams (AES-256-CTR) build on this
// CPU offers; on a CPU without AES instructions they keep to libcrypto.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zelpor::core::aes {

inline constexpr std::size_t kBlock = 16;
inline constexpr std::size_t kRounds256 = 14;

// The round keys of one AES-256 key.
using RoundKeys = std::array<std::uint8_t, (kRounds256 + 1) * kBlock>;

// The instructions a keystream is made with, best first.
enum class Engine {
  Vaes512,  // four blocks per instruction (AVX-512 VAES)
  AesNi,    // one block per instruction
  None,     // no AES instructions: libcrypto
};

// What this CPU offers, looked up once.
Engine cpu_engine() noexcept;

// The round keys of `key`; need an engine other than None.
RoundKeys expand_key(std::span<const std::uint8_t, 32> key) noexcept;

}  // namespace zelpor::core::aes
