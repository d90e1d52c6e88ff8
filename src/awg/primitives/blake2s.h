// BLAKE2s (RFC 7693) and what the handshake builds on it: the protocol's
// HASH and MAC, HMAC-BLAKE2s (RFC 2104) and the key-derivation chain.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "awg/primitives/secret.h"

namespace zelpor::awg {

inline constexpr std::size_t kBlake2sBlockLen = 64;
inline constexpr std::size_t kBlake2sHashLen = 32;  // also the longest output
inline constexpr std::size_t kBlake2sKeyMax = 32;

using Hash32 = std::array<uint8_t, kBlake2sHashLen>;

// Incremental BLAKE2s with an output of 1..32 bytes and a key of 0..32
// bytes. The state is wiped when the object is dropped.
class Blake2s {
 public:
  Blake2s(std::size_t out_len, std::span<const uint8_t> key = {}) noexcept;
  ~Blake2s();
  Blake2s(const Blake2s&) = delete;
  Blake2s& operator=(const Blake2s&) = delete;

  void update(std::span<const uint8_t> data) noexcept;
  // Writes the digest; `out` holds exactly the output length.
  void finish(std::span<uint8_t> out) noexcept;

 private:
  void compress(const uint8_t* block, bool last) noexcept;

  uint32_t h_[8];
  uint64_t counter_ = 0;  // bytes compressed so far, key block included
  uint8_t buffer_[kBlake2sBlockLen];
  std::size_t buffered_ = 0;
  std::size_t out_len_;
};

// The digest of `data` under `key` (0..32 bytes), `out.size()` (1..32) bytes
// long. Keyed with a 16-byte output it is the protocol's MAC.
void blake2s(std::span<const uint8_t> key, std::span<const uint8_t> data, std::span<uint8_t> out) noexcept;

// The protocol's HASH: unkeyed, 32 bytes.
Hash32 blake2s_hash(std::span<const uint8_t> data) noexcept;

// HASH(h || data).
Hash32 mix_hash(const Hash32& h, std::span<const uint8_t> data) noexcept;

// HMAC with BLAKE2s-256 and a 64-byte block.
Key32 hmac_blake2s(std::span<const uint8_t> key, std::span<const uint8_t> data) noexcept;

// The protocol's HKDF: T0 = HMAC(chaining key, input), T1 = HMAC(T0, 0x01),
// Tn = HMAC(T0, Tn-1 || n).
Key32 kdf1(std::span<const uint8_t, 32> chaining_key, std::span<const uint8_t> input) noexcept;
std::array<Key32, 2> kdf2(std::span<const uint8_t, 32> chaining_key, std::span<const uint8_t> input) noexcept;
std::array<Key32, 3> kdf3(std::span<const uint8_t, 32> chaining_key, std::span<const uint8_t> input) noexcept;

}  // namespace zelpor::awg
