// AES-256-CTR on the CPU's AES instructions: the keystream of whole
// counter blocks, XORed into data in place. One pass may
// XOR the keystreams of two streams and a 16-byte pattern at once, so that
// a relay's decrypt, re-encrypt and masking touch each byte once while it is
// in the cache. Used by AesCtrStream (crypto.h); without AES instructions it
// keeps to libcrypto.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/aes_instructions.h"

namespace zelpor::mtproto::aes_ctr {

// The next counter block as one 128-bit number: the block's bytes are
// `high` then `low`, both big-endian.
struct Counter {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
};

Counter counter_from_block(std::span<const std::uint8_t, core::aes::kBlock> block) noexcept;

// One keystream: its AES-256 round keys (core::aes::expand_key) and its
// next counter block.
struct Keystream {
  const core::aes::RoundKeys* keys;
  Counter* counter;
};

// data[0 .. 16 * blocks) = src[...] ^ keystream of `first` (and of `second`
// when it has keys) ^ `pattern` repeated every 16 bytes; `src` is `data`
// or does not overlap it. The counters move on by `blocks`. `engine` is
// core::aes::cpu_engine() or a lesser one it implies, not None.
void xor_blocks(core::aes::Engine engine, std::uint8_t* data, const std::uint8_t* src, std::size_t blocks,
                Keystream first, Keystream second,
                const std::array<std::uint8_t, core::aes::kBlock>& pattern) noexcept;

}  // namespace zelpor::mtproto::aes_ctr
