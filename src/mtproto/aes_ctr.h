// AES-256-CTR on the CPU's AES instructions: the key schedule and the
// keystream of whole counter blocks, XORed into data in place. One pass may
// XOR the keystreams of two streams and a 16-byte pattern at once, so that
// a relay's decrypt, re-encrypt and masking touch each byte once while it is
// in the cache. Used by AesCtrStream (crypto.h); without AES instructions it
// keeps to libcrypto.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zelpor::mtproto::aes_ctr {

inline constexpr std::size_t kBlock = 16;
inline constexpr std::size_t kRounds = 14;

// The 15 round keys of one AES-256 key.
using RoundKeys = std::array<std::uint8_t, (kRounds + 1) * kBlock>;

// The next counter block as one 128-bit number: the block's bytes are
// `high` then `low`, both big-endian.
struct Counter {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
};

Counter counter_from_block(std::span<const std::uint8_t, kBlock> block) noexcept;

// The instructions a keystream is made with, best first.
enum class Engine {
  Vaes512,  // four blocks per instruction (AVX-512 VAES)
  AesNi,    // one block per instruction
  None,     // no AES instructions: libcrypto
};

// What this CPU offers, looked up once.
Engine cpu_engine() noexcept;

// The round keys of `key`; needs an engine other than None.
RoundKeys expand_key(std::span<const std::uint8_t, 32> key) noexcept;

// One keystream: its round keys and its next counter block.
struct Keystream {
  const RoundKeys* keys;
  Counter* counter;
};

// data[0 .. 16 * blocks) = src[...] ^ keystream of `first` (and of `second`
// when it has keys) ^ `pattern` repeated every 16 bytes; `src` is `data`
// or does not overlap it. The counters move on by `blocks`. `engine` is
// cpu_engine() or a lesser one it implies.
void xor_blocks(Engine engine, std::uint8_t* data, const std::uint8_t* src, std::size_t blocks,
                Keystream first, Keystream second, const std::array<std::uint8_t, kBlock>& pattern) noexcept;

}  // namespace zelpor::mtproto::aes_ctr
