#include "core/aes_instructions.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace zelpor::core::aes {

#if defined(__x86_64__)

namespace {

#define ZELPOR_AESNI __attribute__((target("aes,sse4.1,ssse3")))

ZELPOR_AESNI inline __m128i spread_left(__m128i k) noexcept {
  k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
  k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
  return _mm_xor_si128(k, _mm_slli_si128(k, 4));
}

// The next round key from the key two rounds before it and the assist of
// the key just before it, word 3 (after a rotation and the round constant)
// or word 2.
ZELPOR_AESNI inline __m128i rotated_round_key(__m128i back, __m128i assist) noexcept {
  return _mm_xor_si128(spread_left(back), _mm_shuffle_epi32(assist, 0xFF));
}
ZELPOR_AESNI inline __m128i plain_round_key(__m128i back, __m128i assist) noexcept {
  return _mm_xor_si128(spread_left(back), _mm_shuffle_epi32(assist, 0xAA));
}

ZELPOR_AESNI RoundKeys stored(const __m128i (&k)[kRounds256 + 1]) noexcept {
  RoundKeys out{};
  for (std::size_t r = 0; r <= kRounds256; ++r)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + r * kBlock), k[r]);
  return out;
}

ZELPOR_AESNI RoundKeys expand_key_256(const std::uint8_t* key) noexcept {
  __m128i k[kRounds256 + 1];
  k[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  k[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
#define ZELPOR_AES256_STEP(i, rcon)                                              \
  k[i] = rotated_round_key(k[i - 2], _mm_aeskeygenassist_si128(k[i - 1], rcon)); \
  k[i + 1] = plain_round_key(k[i - 1], _mm_aeskeygenassist_si128(k[i], 0));
  ZELPOR_AES256_STEP(2, 0x01)
  ZELPOR_AES256_STEP(4, 0x02)
  ZELPOR_AES256_STEP(6, 0x04)
  ZELPOR_AES256_STEP(8, 0x08)
  ZELPOR_AES256_STEP(10, 0x10)
  ZELPOR_AES256_STEP(12, 0x20)
#undef ZELPOR_AES256_STEP
  k[14] = rotated_round_key(k[12], _mm_aeskeygenassist_si128(k[13], 0x40));
  return stored(k);
}

#undef ZELPOR_AESNI

// CPUID leaf 7, ECX: VAES is bit 9. Read directly, since not every
// compiler's __builtin_cpu_supports knows the name (its AVX-512 checks also
// confirm that the system saves the vector registers).
constexpr unsigned kLeafExtendedFeatures = 7;
constexpr unsigned kEcxVaes = 1u << 9;

unsigned extended_features_ecx() noexcept {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid_count(kLeafExtendedFeatures, 0, &eax, &ebx, &ecx, &edx) != 0 ? ecx : 0;
}

Engine detect_engine() noexcept {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("aes") || !__builtin_cpu_supports("sse4.1") || !__builtin_cpu_supports("ssse3"))
    return Engine::None;
  if ((extended_features_ecx() & kEcxVaes) != 0 && __builtin_cpu_supports("avx512f") &&
      __builtin_cpu_supports("avx512bw"))
    return Engine::Vaes512;
  return Engine::AesNi;
}

}  // namespace

Engine cpu_engine() noexcept {
  static const Engine engine = detect_engine();
  return engine;
}

RoundKeys expand_key(std::span<const std::uint8_t, 32> key) noexcept { return expand_key_256(key.data()); }

#else

Engine cpu_engine() noexcept { return Engine::None; }
RoundKeys expand_key(std::span<const std::uint8_t, 32>) noexcept { return {}; }

#endif

}  // namespace zelpor::core::aes
