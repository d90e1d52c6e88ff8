// GHASH works in GF(2^128) with bit-reflected elements: a block's bytes
// reversed make a 128-bit number whose top bit is the coefficient of x^0.
// In that form a carry-less product of two elements is the field product
// times x^-127, modulo the reflected polynomial; keeping the key's powers
// times x turns that into x^-128, which two folds of the low half by the
// polynomial's constant take off (a Montgomery reduction). Sums of products
// are reduced once: a pass multiplies its sixteen blocks by H^16 .. H^1 and
// folds the four lanes together before the reduction.
#include "ws/aes_gcm.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <openssl/crypto.h>

#include "core/aes_lanes.h"

namespace zelpor::ws {

using core::aes::kBlock;

AesGcm::~AesGcm() {
  OPENSSL_cleanse(round_keys_.data(), round_keys_.size());
  OPENSSL_cleanse(powers_, sizeof(powers_));
}

#if defined(__x86_64__)

namespace {

#define ZELPOR_GCM \
  __attribute__((target("aes,pclmul,sse4.1,ssse3,avx2,avx512f,avx512bw,avx512vl,vaes,vpclmulqdq")))

constexpr std::size_t kVectorBlocks = 4;
constexpr std::size_t kPassVectors = AesGcm::kPassBlocks / kVectorBlocks;
constexpr std::size_t kPassBytes = AesGcm::kPassBlocks * kBlock;
// The reflected polynomial x^128 + x^7 + x^2 + x + 1 less its x^128 and
// x^0 terms, as the high half of a 128-bit number.
constexpr unsigned long long kFoldConstant = 0xC200000000000000ULL;

ZELPOR_GCM inline __m128i byte_reversed(__m128i x) noexcept {
  return _mm_shuffle_epi8(x, core::aes::byte_reversal());
}

// The 256-bit carry-less product lo + hi * 2^128, reduced.
ZELPOR_GCM inline __m128i reduce(__m128i lo, __m128i hi) noexcept {
  const __m128i fold = _mm_set_epi64x(static_cast<long long>(kFoldConstant), 0);
  for (int i = 0; i < 2; ++i)
    lo = _mm_xor_si128(_mm_shuffle_epi32(lo, 0x4E), _mm_clmulepi64_si128(lo, fold, 0x10));
  return _mm_xor_si128(hi, lo);
}

ZELPOR_GCM inline __m128i multiply(__m128i a, __m128i b) noexcept {
  __m128i lo = _mm_clmulepi64_si128(a, b, 0x00);
  __m128i hi = _mm_clmulepi64_si128(a, b, 0x11);
  const __m128i mid = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x01), _mm_clmulepi64_si128(a, b, 0x10));
  lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
  hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));
  return reduce(lo, hi);
}

// x times a reflected element: a shift by one bit, the polynomial added
// back when the top bit leaves.
ZELPOR_GCM inline __m128i times_x(__m128i h) noexcept {
  const __m128i top = _mm_shuffle_epi32(_mm_srai_epi32(h, 31), 0xFF);
  const __m128i shifted = _mm_or_si128(_mm_slli_epi64(h, 1), _mm_slli_si128(_mm_srli_epi64(h, 63), 8));
  return _mm_xor_si128(shifted, _mm_and_si128(top, _mm_set_epi64x(static_cast<long long>(kFoldConstant), 1)));
}

ZELPOR_GCM __m128i encrypt_block(const std::uint8_t* round_keys, std::size_t rounds, __m128i block) noexcept {
  block = _mm_xor_si128(block, _mm_loadu_si128(reinterpret_cast<const __m128i*>(round_keys)));
  for (std::size_t r = 1; r < rounds; ++r)
    block =
        _mm_aesenc_si128(block, _mm_loadu_si128(reinterpret_cast<const __m128i*>(round_keys + r * kBlock)));
  return _mm_aesenclast_si128(
      block, _mm_loadu_si128(reinterpret_cast<const __m128i*>(round_keys + rounds * kBlock)));
}

// The nonce followed by a 32-bit count.
ZELPOR_GCM inline __m128i counter_block(std::span<const std::uint8_t, AesGcm::kNonceLength> nonce,
                                        std::uint32_t count) noexcept {
  std::array<std::uint8_t, kBlock> block{};
  std::memcpy(block.data(), nonce.data(), nonce.size());
  block[12] = static_cast<std::uint8_t>(count >> 24);
  block[13] = static_cast<std::uint8_t>(count >> 16);
  block[14] = static_cast<std::uint8_t>(count >> 8);
  block[15] = static_cast<std::uint8_t>(count);
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(block.data()));
}

// GHASH over bytes one block at a time, the last zero-padded (the
// additional data).
ZELPOR_GCM __m128i hash_blocks(__m128i hash, __m128i h, const std::uint8_t* p, std::size_t n) noexcept {
  while (n > 0) {
    const std::size_t take = std::min(n, kBlock);
    const auto mask = static_cast<__mmask16>((1u << take) - 1);
    hash = multiply(_mm_xor_si128(hash, byte_reversed(_mm_maskz_loadu_epi8(mask, p))), h);
    p += take;
    n -= take;
  }
  return hash;
}

// The unreduced sums of a pass's products, lane by lane.
struct Products {
  __m512i lo;
  __m512i hi;
  __m512i mid;
};

ZELPOR_GCM inline Products no_products() noexcept {
  return {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
}

ZELPOR_GCM inline void add_products(Products& sum, __m512i x, __m512i powers) noexcept {
  sum.lo = _mm512_xor_si512(sum.lo, _mm512_clmulepi64_epi128(x, powers, 0x00));
  sum.hi = _mm512_xor_si512(sum.hi, _mm512_clmulepi64_epi128(x, powers, 0x11));
  sum.mid = _mm512_xor_si512(sum.mid, _mm512_xor_si512(_mm512_clmulepi64_epi128(x, powers, 0x01),
                                                       _mm512_clmulepi64_epi128(x, powers, 0x10)));
}

// The four lanes added into one. (The halves are taken with the masked
// extract: the plain cast and extract intrinsics trip the same GCC 12
// warning as the broadcast above.)
ZELPOR_GCM inline __m128i lanes_added(__m512i v) noexcept {
  const auto all = static_cast<__mmask8>(0xFF);
  const __m256i half = _mm256_xor_si256(_mm512_maskz_extracti64x4_epi64(all, v, 0),
                                        _mm512_maskz_extracti64x4_epi64(all, v, 1));
  return _mm_xor_si128(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
}

ZELPOR_GCM inline __m128i reduced(const Products& sum) noexcept {
  const __m128i mid = lanes_added(sum.mid);
  return reduce(_mm_xor_si128(lanes_added(sum.lo), _mm_slli_si128(mid, 8)),
                _mm_xor_si128(lanes_added(sum.hi), _mm_srli_si128(mid, 8)));
}

// Four keystream blocks from four counters (the counters' bytes reversed,
// as they are counted).
template <std::size_t kRounds>
ZELPOR_GCM inline __m512i keystream(__m512i counters, const __m512i (&rk)[kRounds + 1],
                                    __m512i reverse) noexcept {
  __m512i x = _mm512_xor_si512(_mm512_shuffle_epi8(counters, reverse), rk[0]);
  for (std::size_t r = 1; r < kRounds; ++r) x = _mm512_aesenc_epi128(x, rk[r]);
  return _mm512_aesenclast_epi128(x, rk[kRounds]);
}

// Enciphers or deciphers `data` in place with the counts from 2 on, and
// adds the ciphertext to `hash`.
template <std::size_t kRounds, bool kSealing>
ZELPOR_GCM __m128i crypt_and_hash(const std::uint8_t* round_keys, const std::uint8_t* powers,
                                  __m128i first_counter, __m128i hash, std::uint8_t* data,
                                  std::size_t n) noexcept {
  __m512i rk[kRounds + 1];
  for (std::size_t r = 0; r <= kRounds; ++r) rk[r] = core::aes::round_key_in_every_lane(round_keys, r);
  const __m512i reverse = core::aes::byte_reversal_in_every_lane();
  // The count is the low word of each reversed counter block; a call never
  // counts past 2^32 blocks, so no carry leaves it.
  __m512i counters = _mm512_add_epi32(core::aes::in_every_lane(byte_reversed(first_counter)),
                                      _mm512_set_epi32(0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0));
  const __m512i step = _mm512_set_epi32(0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4);

  __m512i pass_powers[kPassVectors];
  for (std::size_t v = 0; v < kPassVectors; ++v) pass_powers[v] = _mm512_loadu_si512(powers + v * 64);
  while (n >= kPassBytes) {
    __m512i x[kPassVectors];
    for (std::size_t v = 0; v < kPassVectors; ++v) {
      x[v] = _mm512_xor_si512(_mm512_shuffle_epi8(counters, reverse), rk[0]);
      counters = _mm512_add_epi32(counters, step);
    }
    for (std::size_t r = 1; r < kRounds; ++r)
      for (std::size_t v = 0; v < kPassVectors; ++v) x[v] = _mm512_aesenc_epi128(x[v], rk[r]);
    Products sum = no_products();
    for (std::size_t v = 0; v < kPassVectors; ++v) {
      const __m512i in = _mm512_loadu_si512(data + v * 64);
      const __m512i out = _mm512_xor_si512(in, _mm512_aesenclast_epi128(x[v], rk[kRounds]));
      _mm512_storeu_si512(data + v * 64, out);
      __m512i c = _mm512_shuffle_epi8(kSealing ? out : in, reverse);
      if (v == 0) c = _mm512_xor_si512(c, _mm512_zextsi128_si512(hash));
      add_products(sum, c, pass_powers[v]);
    }
    hash = reduced(sum);
    data += kPassBytes;
    n -= kPassBytes;
  }
  if (n == 0) return hash;

  // A short pass: its blocks take the lowest powers, the last one H; the
  // bytes past the end are neither read nor written, and count as zeros.
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  const std::uint8_t* tail_powers = powers + (AesGcm::kPassBlocks - blocks) * kBlock;
  Products sum = no_products();
  for (std::size_t v = 0; v * 64 < n; ++v) {
    const std::size_t left = n - v * 64;
    const __mmask64 mask = left >= 64 ? ~__mmask64{0} : (__mmask64{1} << left) - 1;
    const __m512i ks = keystream<kRounds>(counters, rk, reverse);
    counters = _mm512_add_epi32(counters, step);
    const __m512i in = _mm512_maskz_loadu_epi8(mask, data + v * 64);
    const __m512i out = _mm512_maskz_mov_epi8(mask, _mm512_xor_si512(in, ks));
    _mm512_mask_storeu_epi8(data + v * 64, mask, out);
    __m512i c = _mm512_shuffle_epi8(kSealing ? out : in, reverse);
    if (v == 0) c = _mm512_xor_si512(c, _mm512_zextsi128_si512(hash));
    add_products(sum, c, _mm512_loadu_si512(tail_powers + v * 64));
  }
  return reduced(sum);
}

template <bool kSealing>
ZELPOR_GCM __m128i tag_of(const std::uint8_t* round_keys, std::size_t rounds, const std::uint8_t* powers,
                          std::span<const std::uint8_t, AesGcm::kNonceLength> nonce,
                          std::span<const std::uint8_t> aad, std::span<std::uint8_t> data) noexcept {
  const __m128i h =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(powers + (AesGcm::kPassBlocks - 1) * kBlock));
  __m128i hash = hash_blocks(_mm_setzero_si128(), h, aad.data(), aad.size());
  const __m128i first = counter_block(nonce, 2);
  if (rounds == core::aes::kRounds128)
    hash = crypt_and_hash<core::aes::kRounds128, kSealing>(round_keys, powers, first, hash, data.data(),
                                                           data.size());
  else
    hash = crypt_and_hash<core::aes::kRounds256, kSealing>(round_keys, powers, first, hash, data.data(),
                                                           data.size());
  const __m128i lengths =
      _mm_set_epi64x(static_cast<long long>(aad.size() * 8), static_cast<long long>(data.size() * 8));
  hash = multiply(_mm_xor_si128(hash, lengths), h);
  return _mm_xor_si128(byte_reversed(hash), encrypt_block(round_keys, rounds, counter_block(nonce, 1)));
}

ZELPOR_GCM void make_powers(const std::uint8_t* round_keys, std::size_t rounds,
                            std::uint8_t* powers) noexcept {
  const __m128i h = times_x(byte_reversed(encrypt_block(round_keys, rounds, _mm_setzero_si128())));
  __m128i power = h;
  for (std::size_t i = AesGcm::kPassBlocks; i-- > 0;) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(powers + i * kBlock), power);
    power = multiply(power, h);
  }
}

ZELPOR_GCM bool tags_equal(__m128i a, std::span<const std::uint8_t, AesGcm::kTagLength> b) noexcept {
  const __m128i given = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.data()));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(a, given)) == 0xFFFF;
}

#undef ZELPOR_GCM

}  // namespace

bool AesGcm::available() noexcept { return core::aes::cpu_has_vector_clmul(); }

bool AesGcm::set_key(std::span<const std::uint8_t> key) noexcept {
  if (!available()) return false;
  if (key.size() == 16) {
    round_keys_ = core::aes::expand_key(key.first<16>());
    rounds_ = core::aes::kRounds128;
  } else if (key.size() == 32) {
    round_keys_ = core::aes::expand_key(key.first<32>());
    rounds_ = core::aes::kRounds256;
  } else {
    return false;
  }
  make_powers(round_keys_.data(), rounds_, powers_);
  return true;
}

void AesGcm::seal(std::span<const std::uint8_t, kNonceLength> nonce, std::span<const std::uint8_t> aad,
                  std::span<std::uint8_t> data, std::span<std::uint8_t, kTagLength> tag) const noexcept {
  const __m128i t = tag_of<true>(round_keys_.data(), rounds_, powers_, nonce, aad, data);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(tag.data()), t);
}

bool AesGcm::open(std::span<const std::uint8_t, kNonceLength> nonce, std::span<const std::uint8_t> aad,
                  std::span<std::uint8_t> data,
                  std::span<const std::uint8_t, kTagLength> tag) const noexcept {
  return tags_equal(tag_of<false>(round_keys_.data(), rounds_, powers_, nonce, aad, data), tag);
}

#else

bool AesGcm::available() noexcept { return false; }
bool AesGcm::set_key(std::span<const std::uint8_t>) noexcept { return false; }
void AesGcm::seal(std::span<const std::uint8_t, kNonceLength>, std::span<const std::uint8_t>,
                  std::span<std::uint8_t>, std::span<std::uint8_t, kTagLength>) const noexcept {}
bool AesGcm::open(std::span<const std::uint8_t, kNonceLength>, std::span<const std::uint8_t>,
                  std::span<std::uint8_t>, std::span<const std::uint8_t, kTagLength>) const noexcept {
  return false;
}

#endif

}  // namespace zelpor::ws
