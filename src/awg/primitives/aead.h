// ChaCha20-Poly1305 (RFC 8439, the platform's AEAD) as the protocol uses
// it, and XChaCha20-Poly1305 built on it with HChaCha20. Every failure - a
// wrong tag, an oversized input - is the one error "Unspecified"; nothing
// says which check failed.
//
// The in-place operations work on the caller's buffers and allocate
// nothing, for the per-packet path; the others return fresh buffers, for
// the handshake.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "awg/primitives/secret.h"
#include "runtime/result.h"

namespace zelpor::awg {

inline constexpr std::size_t kAeadKeyLen = 32;
inline constexpr std::size_t kAeadTagLen = 16;
inline constexpr std::size_t kAeadNonceLen = 12;
inline constexpr std::size_t kXaeadNonceLen = 24;

enum class AeadError : uint8_t { Unspecified = 0 };
std::string_view aead_error_text(AeadError error) noexcept;  // "Unspecified"
// The same as the error text of a handshake or transport step.
inline std::string aead_failure_text() { return std::string(aead_error_text(AeadError::Unspecified)); }

// A prepared ChaCha20-Poly1305 key: immutable, usable from several threads
// at once; its bytes are wiped when it is dropped.
class AeadKey {
 public:
  explicit AeadKey(std::span<const uint8_t, kAeadKeyLen> key) noexcept;
  std::span<const uint8_t, kAeadKeyLen> bytes() const noexcept { return key_.bytes(); }
  // Unique per prepared key (copies share it): a thread's cipher context
  // that already holds this key is not keyed again.
  uint64_t id() const noexcept { return id_; }

 private:
  Key32 key_;
  uint64_t id_;
};

using AeadNonce = std::array<uint8_t, kAeadNonceLen>;

// The protocol's nonce: 4 zero bytes, then the counter little-endian.
AeadNonce aead_nonce(uint64_t counter) noexcept;

// Encrypts `text` in place and writes its tag.
rt::Status<AeadError> aead_seal_in_place(const AeadKey& key, const AeadNonce& nonce,
                                         std::span<const uint8_t> associated_data, std::span<uint8_t> text,
                                         std::span<uint8_t, kAeadTagLen> tag) noexcept;

// `sealed` is the ciphertext followed by its 16-byte tag. On success the
// plaintext replaces the ciphertext and is returned (the front of
// `sealed`); on failure the buffer is zeroed, so no unauthenticated
// plaintext is left behind.
rt::Result<std::span<uint8_t>, AeadError> aead_open_in_place(const AeadKey& key, const AeadNonce& nonce,
                                                             std::span<const uint8_t> associated_data,
                                                             std::span<uint8_t> sealed) noexcept;
rt::Result<std::span<uint8_t>, AeadError> aead_open_in_place(const AeadKey& key, const AeadNonce& nonce,
                                                             std::span<uint8_t> sealed) noexcept;

// The ciphertext with the tag appended, under the nonce of `counter`.
rt::Result<std::vector<uint8_t>, AeadError> aead_seal(const AeadKey& key, uint64_t counter,
                                                      std::span<const uint8_t> associated_data,
                                                      std::span<const uint8_t> plaintext);
// The plaintext of a ciphertext with its tag; input shorter than the tag
// fails.
rt::Result<std::vector<uint8_t>, AeadError> aead_open(const AeadKey& key, uint64_t counter,
                                                      std::span<const uint8_t> associated_data,
                                                      std::span<const uint8_t> ciphertext);
rt::Result<std::vector<uint8_t>, AeadError> aead_open_with_key(std::span<const uint8_t, kAeadKeyLen> key,
                                                               uint64_t counter,
                                                               std::span<const uint8_t> associated_data,
                                                               std::span<const uint8_t> ciphertext);

// XChaCha20-Poly1305: subkey = HChaCha20(key, nonce[0..16]), inner nonce =
// 4 zero bytes and nonce[16..24].
rt::Result<std::vector<uint8_t>, AeadError> xchacha20poly1305_seal(
    std::span<const uint8_t, kAeadKeyLen> key, std::span<const uint8_t, kXaeadNonceLen> nonce,
    std::span<const uint8_t> associated_data, std::span<const uint8_t> plaintext);
rt::Result<std::vector<uint8_t>, AeadError> xchacha20poly1305_open(
    std::span<const uint8_t, kAeadKeyLen> key, std::span<const uint8_t, kXaeadNonceLen> nonce,
    std::span<const uint8_t> associated_data, std::span<const uint8_t> ciphertext);

}  // namespace zelpor::awg
