// The lanes of the AES keystreams on the CPU's instructions: the byte
// shuffle that reverses a block, and on AVX-512 a block, a round key or
// that shuffle in each of a register's four 128-bit lanes. x86-64 only. The
// lane helpers are built for AVX-512F and inline into a caller built for
// that and more (VAES).
#pragma once

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "core/aes_instructions.h"

namespace zelpor::core::aes {

// The byte shuffle that reverses a block's 16 bytes: counters are
// big-endian numbers, the registers count little-endian.
inline __m128i byte_reversal() noexcept {
  return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

#define ZELPOR_AES_LANES __attribute__((target("avx512f")))

// One 16-byte block in all four lanes. (The plain broadcast intrinsic
// trips GCC 12's uninitialised-value warning on its unused merge source.)
ZELPOR_AES_LANES inline __m512i in_every_lane(__m128i block) noexcept {
  return _mm512_maskz_broadcast_i32x4(static_cast<__mmask16>(0xFFFF), block);
}

// Round key `round` of an expanded schedule, in all four lanes.
ZELPOR_AES_LANES inline __m512i round_key_in_every_lane(const std::uint8_t* round_keys,
                                                        std::size_t round) noexcept {
  return in_every_lane(_mm_loadu_si128(reinterpret_cast<const __m128i*>(round_keys + round * kBlock)));
}

ZELPOR_AES_LANES inline __m512i byte_reversal_in_every_lane() noexcept {
  return in_every_lane(byte_reversal());
}

#undef ZELPOR_AES_LANES

}  // namespace zelpor::core::aes

#endif
