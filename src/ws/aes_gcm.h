// AES-GCM with a 12-byte nonce and a 16-byte tag, AES-128 or AES-256, on the
// CPU's vector AES and carry-less multiply instructions: sixteen blocks to
// a pass, their keystream and their GHASH in the same pass over the bytes,
// in place. The records of a taken-over TLS connection use it where the
// CPU has these instructions (available()); elsewhere, and for the other
// suite, they keep to libcrypto's AEAD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/aes_instructions.h"

namespace zelpor::ws {

class AesGcm {
 public:
  static constexpr std::size_t kNonceLength = 12;
  static constexpr std::size_t kTagLength = 16;

  // Whether this CPU has what the passes need (VAES, VPCLMULQDQ, AVX-512).
  static bool available() noexcept;

  AesGcm() = default;
  ~AesGcm();
  AesGcm(const AesGcm&) = delete;
  AesGcm& operator=(const AesGcm&) = delete;

  // Keys AES-128 or AES-256 by the key's length (16 or 32 bytes); false for
  // another length, or where the CPU lacks the instructions.
  bool set_key(std::span<const std::uint8_t> key) noexcept;

  // Enciphers `data` in place and writes its tag (over `aad` and the
  // ciphertext) to `tag`. `data` is within GCM's limit of 2^32 - 2 blocks
  // (a record is a few KiB).
  void seal(std::span<const std::uint8_t, kNonceLength> nonce, std::span<const std::uint8_t> aad,
            std::span<std::uint8_t> data, std::span<std::uint8_t, kTagLength> tag) const noexcept;
  // Deciphers `data` in place; false when `tag` is not the tag of `aad` and
  // the ciphertext, in which case what `data` holds must not be used.
  [[nodiscard]] bool open(std::span<const std::uint8_t, kNonceLength> nonce,
                          std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                          std::span<const std::uint8_t, kTagLength> tag) const noexcept;

  // Blocks of a full pass, and the key powers kept for it.
  static constexpr std::size_t kPassBlocks = 16;

 private:
  core::aes::RoundKeys round_keys_{};
  std::size_t rounds_ = 0;
  // GHASH's key H to the powers kPassBlocks .. 1, bit-reflected and each
  // times x, the form the multiplication wants; then three zero blocks, so
  // that a short pass reads its powers in whole vectors.
  std::uint8_t powers_[(kPassBlocks + 3) * core::aes::kBlock]{};
};

}  // namespace zelpor::ws
