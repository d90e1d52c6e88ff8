// The protocol's primitives for the test peer, taken from OpenSSL
// (BLAKE2s, its MAC, HMAC) and libsodium (X25519, ChaCha20-Poly1305,
// XChaCha20-Poly1305), independently of the engine's own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zelpor::awg::peer {

using Bytes32 = std::array<uint8_t, 32>;
using Bytes16 = std::array<uint8_t, 16>;
using Bytes = std::vector<uint8_t>;

std::span<const uint8_t> as_bytes(std::string_view text);

Bytes32 hash(std::span<const uint8_t> a, std::span<const uint8_t> b = {});
Bytes16 mac(std::span<const uint8_t> key, std::span<const uint8_t> data);
Bytes32 hmac(std::span<const uint8_t> key, std::span<const uint8_t> data);
// HKDF of the protocol: n outputs (1..3).
std::vector<Bytes32> kdf(const Bytes32& chaining_key, std::span<const uint8_t> input, int n);

Bytes32 x25519(const Bytes32& scalar, const Bytes32& point);
Bytes32 x25519_base(const Bytes32& scalar);
Bytes32 random_private_key();
void random_fill(std::span<uint8_t> out);
uint32_t random_below(uint32_t bound);  // uniform in 0..bound-1

Bytes aead_seal(const Bytes32& key, uint64_t counter, std::span<const uint8_t> plaintext,
                std::span<const uint8_t> ad);
std::optional<Bytes> aead_open(const Bytes32& key, uint64_t counter, std::span<const uint8_t> ciphertext,
                               std::span<const uint8_t> ad);
Bytes xaead_seal(const Bytes32& key, std::span<const uint8_t, 24> nonce, std::span<const uint8_t> plaintext,
                 std::span<const uint8_t> ad);

}  // namespace zelpor::awg::peer
