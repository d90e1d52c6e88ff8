// X25519 (RFC 7748): Diffie-Hellman on Curve25519 for the handshake's key
// agreement and for deriving public keys. Field elements mod p = 2^255 - 19
// are five 51-bit limbs, least significant first; the scalar multiplication
// is a Montgomery ladder of 255 steps with masked swaps and a fixed
// inversion chain, so its time does not depend on the scalar.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "awg/primitives/secret.h"

namespace zelpor::awg {

inline constexpr std::size_t kX25519KeyLen = 32;
using PublicKey = std::array<uint8_t, kX25519KeyLen>;

// The u-coordinate of scalar · u. The scalar is clamped first; bit 255 of
// u is ignored and u values from p to 2^255 - 1 are reduced.
Key32 x25519(std::span<const uint8_t, 32> scalar, std::span<const uint8_t, 32> u) noexcept;

// x25519 of the private key and the base point u = 9.
PublicKey x25519_public_key(std::span<const uint8_t, 32> private_key) noexcept;

// RFC 7748 clamping: bits 0..2 of byte 0 and bit 7 of byte 31 cleared, bit 6
// of byte 31 set.
void clamp_scalar(std::span<uint8_t, 32> scalar) noexcept;

// Field arithmetic behind x25519. Limbs may exceed 51 bits between
// operations (up to 2^53 as inputs of fe_mul and fe_square).
struct Fe {
  uint64_t v[5];
};

Fe fe_unpack(std::span<const uint8_t, 32> bytes) noexcept;
// The canonical encoding: fully reduced below p, little-endian, bit 255 zero.
void fe_pack(std::span<uint8_t, 32> out, const Fe& a) noexcept;
Fe fe_mul(const Fe& a, const Fe& b) noexcept;
Fe fe_square(const Fe& a) noexcept;
// a^(p-2), the inverse of a non-zero element (0 for 0).
Fe fe_invert(const Fe& a) noexcept;

}  // namespace zelpor::awg
