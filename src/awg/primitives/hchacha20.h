// HChaCha20: the subkey derivation of XChaCha20 (the IETF XChaCha draft).
#pragma once

#include <cstdint>
#include <span>

#include "awg/primitives/secret.h"

namespace zelpor::awg {

// The ChaCha20 state of the constants, the key and the 16-byte nonce, after
// 20 rounds without the final addition; words 0..3 and 12..15.
Key32 hchacha20(std::span<const uint8_t, 32> key, std::span<const uint8_t, 16> nonce) noexcept;

}  // namespace zelpor::awg
