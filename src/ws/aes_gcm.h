// AES-GCM with a 12-byte nonce and a 16-byte tag, AES-128 or AES-256, in
// place, by libipsec-mb's stateless calls, which pick the CPU's best
// instructions themselves (SSE, AVX2, AVX-512 VAES). The records of a
// taken-over TLS connection use it for the AES-GCM suites on x86-64 CPUs
// with AES instructions (available()); elsewhere, and for the other suite,
// they keep to libcrypto's AEAD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zelpor::ws {

class AesGcm {
 public:
  static constexpr std::size_t kNonceLength = 12;
  static constexpr std::size_t kTagLength = 16;

  // Whether this machine runs it: an x86-64 CPU with the AES and
  // carry-less multiply instructions, and the library's manager made.
  static bool available() noexcept;

  AesGcm() noexcept;
  ~AesGcm();
  AesGcm(const AesGcm&) = delete;
  AesGcm& operator=(const AesGcm&) = delete;

  // Keys AES-128 or AES-256 by the key's length (16 or 32 bytes); false for
  // another length, or where it is not available().
  bool set_key(std::span<const std::uint8_t> key) noexcept;

  // Enciphers `data` in place and writes its tag (over `aad` and the
  // ciphertext) to `tag`. `data` is within GCM's limit of 2^32 - 2 blocks
  // (a record is a few KiB).
  void seal(std::span<const std::uint8_t, kNonceLength> nonce, std::span<const std::uint8_t> aad,
            std::span<std::uint8_t> data, std::span<std::uint8_t, kTagLength> tag) const noexcept;
  // Enciphers the pieces one after another and then the byte `last` into
  // `out`, which they do not overlap, and writes the tag: a record sealed
  // from the data where it lies, without gathering it first (for a record
  // of a KiB or more; below that gathering and seal() cost less).
  void seal_gathered(std::span<const std::uint8_t, kNonceLength> nonce, std::span<const std::uint8_t> aad,
                     std::span<const std::span<const std::uint8_t>> pieces, std::uint8_t last,
                     std::uint8_t* out, std::span<std::uint8_t, kTagLength> tag) const noexcept;
  // Deciphers `data` in place; false when `tag` is not the tag of `aad` and
  // the ciphertext (compared in constant time), in which case what `data`
  // holds must not be used.
  [[nodiscard]] bool open(std::span<const std::uint8_t, kNonceLength> nonce,
                          std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                          std::span<const std::uint8_t, kTagLength> tag) const noexcept;

  // The library's key data for one key (the round keys and GHASH's key
  // powers), and the alignment its calls want.
  static constexpr std::size_t kKeyDataSize = 1024;
  static constexpr std::size_t kKeyDataAlignment = 64;

 private:
  // The key data lives in place, at the first aligned byte of the storage
  // (the object itself may sit anywhere: in a coroutine frame, say).
  std::uint8_t storage_[kKeyDataSize + kKeyDataAlignment];
  std::uint8_t* key_data_;
  std::size_t key_length_ = 0;  // 0: no key
};

}  // namespace zelpor::ws
