// The AES key schedule on the CPU's AES instructions, and which of the
// vector instructions the block ciphers build on this CPU offers. Used by
// the MTProto keystreams (AES-256-CTR) and the TLS records (AES-GCM); on a
// CPU without AES instructions both keep to libcrypto.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zelpor::core::aes {

inline constexpr std::size_t kBlock = 16;
inline constexpr std::size_t kRounds128 = 10;
inline constexpr std::size_t kRounds256 = 14;

// The round keys of one key: 11 for AES-128, 15 for AES-256.
using RoundKeys = std::array<std::uint8_t, (kRounds256 + 1) * kBlock>;

// The instructions a keystream is made with, best first.
enum class Engine {
  Vaes512,  // four blocks per instruction (AVX-512 VAES)
  AesNi,    // one block per instruction
  None,     // no AES instructions: libcrypto
};

// What this CPU offers, looked up once.
Engine cpu_engine() noexcept;

// Whether the CPU also multiplies four carry-less pairs per instruction
// (AVX-512 VPCLMULQDQ) beside VAES, for GHASH; looked up once.
bool cpu_has_vector_clmul() noexcept;

// The round keys of `key`; need an engine other than None.
RoundKeys expand_key(std::span<const std::uint8_t, 16> key) noexcept;
RoundKeys expand_key(std::span<const std::uint8_t, 32> key) noexcept;

}  // namespace zelpor::core::aes
