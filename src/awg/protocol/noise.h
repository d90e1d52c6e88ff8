// The fixed strings of the handshake (Noise IKpsk2 as the protocol uses
// it): the construction name that seeds the chaining key, the protocol's
// published identifier mixed into the first hash, and the labels of the
// MAC1 and cookie keys; the keys made from them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "awg/primitives/blake2s.h"

namespace zelpor::awg {

inline constexpr std::string_view kNoiseConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view kNoiseIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr std::string_view kLabelMac1 = "mac1----";
inline constexpr std::string_view kLabelCookie = "cookie--";

// MAC1, MAC2 and cookies are 16 bytes.
inline constexpr std::size_t kMacLen = 16;
using Mac = std::array<uint8_t, kMacLen>;

inline std::span<const uint8_t> text_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// HASH(label || public key): with kLabelMac1 the MAC1 key, with
// kLabelCookie the cookie reply's key, of messages to the key's owner.
inline Hash32 label_key(std::string_view label, std::span<const uint8_t, 32> public_key) noexcept {
  Blake2s hash(kBlake2sHashLen);
  hash.update(text_bytes(label));
  hash.update(public_key);
  Hash32 key;
  hash.finish(key);
  return key;
}

}  // namespace zelpor::awg
