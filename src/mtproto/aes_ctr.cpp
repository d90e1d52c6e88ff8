#include "mtproto/aes_ctr.h"

#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/aes_lanes.h"
#include "core/byte_order.h"

namespace zelpor::mtproto::aes_ctr {

using core::aes::Engine;
using core::aes::kBlock;
using core::aes::kRounds256;

namespace {

// Blocks until the low half of the counter wraps (none: the largest count).
std::size_t blocks_before_wrap(const Counter& c) noexcept {
  if (c.low == 0) return std::numeric_limits<std::size_t>::max();
  const std::uint64_t left = ~c.low + 1;
  return left > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                        : static_cast<std::size_t>(left);
}

// Moves a counter on by n blocks that do not pass a wrap of its low half
// (they may end exactly at it).
void advance(Counter& c, std::size_t n) noexcept {
  const std::uint64_t old = c.low;
  c.low += n;
  if (c.low < old) ++c.high;
}

}  // namespace

Counter counter_from_block(std::span<const std::uint8_t, kBlock> block) noexcept {
  return {core::load_be64(block.data()), core::load_be64(block.data() + 8)};
}

#if defined(__x86_64__)

namespace {

#define ZELPOR_AESNI __attribute__((target("aes,sse4.1,ssse3")))
#define ZELPOR_VAES __attribute__((target("aes,avx512f,avx512bw,vaes")))

// The counter block's bytes from its two halves.
ZELPOR_AESNI inline __m128i block_bytes(const Counter& c) noexcept {
  return _mm_shuffle_epi8(_mm_set_epi64x(static_cast<long long>(c.high), static_cast<long long>(c.low)),
                          core::aes::byte_reversal());
}

// Round key `r` of an expanded key.
ZELPOR_AESNI inline __m128i round_key(const std::uint8_t* keys, std::size_t r) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys + r * kBlock));
}

// `kLanes` blocks of each stream, one instruction each, all in flight
// through every round. The count is fixed at compile time, so that every
// block stays in a register through the rounds.
template <bool kTwo, std::size_t kLanes>
ZELPOR_AESNI inline __attribute__((always_inline)) void xor_lanes_aesni(
    std::uint8_t* data, const std::uint8_t* src, const std::uint8_t* keys_a, Counter& a,
    const std::uint8_t* keys_b, Counter& b, __m128i pat) noexcept {
  __m128i x[kLanes], y[kLanes];
  for (std::size_t j = 0; j < kLanes; ++j) {
    x[j] = _mm_xor_si128(block_bytes(a), round_key(keys_a, 0));
    ++a.low;
    if constexpr (kTwo) {
      y[j] = _mm_xor_si128(block_bytes(b), round_key(keys_b, 0));
      ++b.low;
    }
  }
  for (std::size_t r = 1; r < kRounds256; ++r) {
    const __m128i ka = round_key(keys_a, r);
    for (std::size_t j = 0; j < kLanes; ++j) x[j] = _mm_aesenc_si128(x[j], ka);
    if constexpr (kTwo) {
      const __m128i kb = round_key(keys_b, r);
      for (std::size_t j = 0; j < kLanes; ++j) y[j] = _mm_aesenc_si128(y[j], kb);
    }
  }
  for (std::size_t j = 0; j < kLanes; ++j) {
    __m128i* at = reinterpret_cast<__m128i*>(data + j * kBlock);
    const __m128i* from = reinterpret_cast<const __m128i*>(src + j * kBlock);
    __m128i d =
        _mm_xor_si128(_mm_loadu_si128(from), _mm_aesenclast_si128(x[j], round_key(keys_a, kRounds256)));
    if constexpr (kTwo) d = _mm_xor_si128(d, _mm_aesenclast_si128(y[j], round_key(keys_b, kRounds256)));
    _mm_storeu_si128(at, _mm_xor_si128(d, pat));
  }
}

// The key pointer as the compiler must take it: a value it cannot see
// through. Round keys read through it are read afresh in each pass rather
// than held in registers across passes, which leaves the registers to the
// blocks in flight (held keys, eleven or more of the sixteen registers,
// leave room for a few blocks only, and the blocks then go through their
// rounds one after another at the instruction's latency).
inline const std::uint8_t* opaque(const std::uint8_t* keys) noexcept {
  asm("" : "+r"(keys));
  return keys;
}

// One block per instruction: eight blocks of each stream in flight, the
// last few one at a time.
template <bool kTwo>
ZELPOR_AESNI void xor_blocks_aesni(std::uint8_t* data, const std::uint8_t* src, std::size_t blocks,
                                   const std::uint8_t* keys_a, Counter a, const std::uint8_t* keys_b,
                                   Counter b, const std::uint8_t* pattern) noexcept {
  constexpr std::size_t kLanes = 8;
  const __m128i pat = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pattern));
  for (; blocks >= kLanes; blocks -= kLanes) {
    xor_lanes_aesni<kTwo, kLanes>(data, src, opaque(keys_a), a, kTwo ? opaque(keys_b) : nullptr, b, pat);
    data += kLanes * kBlock;
    src += kLanes * kBlock;
  }
  for (; blocks > 0; --blocks) {
    xor_lanes_aesni<kTwo, 1>(data, src, keys_a, a, keys_b, b, pat);
    data += kBlock;
    src += kBlock;
  }
}

// The counters of four blocks from `c` on, each as its low then its high
// half. The low halves count unsigned and wrap; no run passes a wrap of the
// low half, so the lanes it uses are exact (lanes past a wrap are masked
// off, and xor_blocks carries into the high half between runs).
ZELPOR_VAES inline __m512i four_counters(const Counter& c) noexcept {
  const auto high = static_cast<long long>(c.high);
  const auto low = [&c](std::uint64_t n) { return static_cast<long long>(c.low + n); };
  return _mm512_set_epi64(high, low(3), high, low(2), high, low(1), high, low(0));
}

// Four blocks per instruction, 48 blocks of each stream in flight (enough to
// keep both AES units busy through the instructions' latency); the
// last few blocks go through byte-masked loads and stores.
template <bool kTwo>
ZELPOR_VAES void xor_blocks_vaes(std::uint8_t* data, const std::uint8_t* src, std::size_t blocks,
                                 const std::uint8_t* keys_a, Counter a, const std::uint8_t* keys_b, Counter b,
                                 const std::uint8_t* pattern) noexcept {
  constexpr std::size_t kVectors = 12;
  constexpr std::size_t kVectorBlocks = 4;
  __m512i ka[kRounds256 + 1], kb[kRounds256 + 1];
  for (std::size_t r = 0; r <= kRounds256; ++r) {
    ka[r] = core::aes::round_key_in_every_lane(keys_a, r);
    if constexpr (kTwo) kb[r] = core::aes::round_key_in_every_lane(keys_b, r);
  }
  const __m512i reverse = core::aes::byte_reversal_in_every_lane();
  const __m512i pat = core::aes::in_every_lane(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pattern)));
  const __m512i step = _mm512_set_epi64(0, 4, 0, 4, 0, 4, 0, 4);
  __m512i ca = four_counters(a);
  __m512i cb = kTwo ? four_counters(b) : ca;
  while (blocks > 0) {
    const std::size_t vectors =
        blocks >= kVectors * kVectorBlocks ? kVectors : (blocks + kVectorBlocks - 1) / kVectorBlocks;
    __m512i x[kVectors], y[kVectors];
    for (std::size_t j = 0; j < vectors; ++j) {
      x[j] = _mm512_xor_si512(_mm512_shuffle_epi8(ca, reverse), ka[0]);
      ca = _mm512_add_epi64(ca, step);
      if constexpr (kTwo) {
        y[j] = _mm512_xor_si512(_mm512_shuffle_epi8(cb, reverse), kb[0]);
        cb = _mm512_add_epi64(cb, step);
      }
    }
    for (std::size_t r = 1; r < kRounds256; ++r)
      for (std::size_t j = 0; j < vectors; ++j) {
        x[j] = _mm512_aesenc_epi128(x[j], ka[r]);
        if constexpr (kTwo) y[j] = _mm512_aesenc_epi128(y[j], kb[r]);
      }
    for (std::size_t j = 0; j < vectors; ++j) {
      __m512i ks = _mm512_aesenclast_epi128(x[j], ka[kRounds256]);
      if constexpr (kTwo) ks = _mm512_xor_si512(ks, _mm512_aesenclast_epi128(y[j], kb[kRounds256]));
      ks = _mm512_xor_si512(ks, pat);
      std::uint8_t* at = data + j * kVectorBlocks * kBlock;
      const std::uint8_t* from = src + j * kVectorBlocks * kBlock;
      const std::size_t left = blocks - j * kVectorBlocks;
      if (left >= kVectorBlocks) {
        _mm512_storeu_si512(at, _mm512_xor_si512(_mm512_loadu_si512(from), ks));
      } else {
        const __mmask64 bytes = (__mmask64{1} << (left * kBlock)) - 1;
        _mm512_mask_storeu_epi8(at, bytes, _mm512_xor_si512(_mm512_maskz_loadu_epi8(bytes, from), ks));
      }
    }
    const std::size_t done = std::min(blocks, vectors * kVectorBlocks);
    data += done * kBlock;
    src += done * kBlock;
    blocks -= done;
  }
}

#undef ZELPOR_AESNI
#undef ZELPOR_VAES

}  // namespace

void xor_blocks(Engine engine, std::uint8_t* data, const std::uint8_t* src, std::size_t blocks,
                Keystream first, Keystream second, const std::array<std::uint8_t, kBlock>& pattern) noexcept {
  const bool two = second.keys != nullptr;
  while (blocks > 0) {
    // A run ends where a counter's low half wraps, so that the kernels
    // count in 64 bits.
    std::size_t run = std::min(blocks, blocks_before_wrap(*first.counter));
    if (two) run = std::min(run, blocks_before_wrap(*second.counter));
    const Counter a = *first.counter;
    const Counter b = two ? *second.counter : Counter{};
    const std::uint8_t* keys_b = two ? second.keys->data() : nullptr;
    if (engine == Engine::Vaes512) {
      if (two)
        xor_blocks_vaes<true>(data, src, run, first.keys->data(), a, keys_b, b, pattern.data());
      else
        xor_blocks_vaes<false>(data, src, run, first.keys->data(), a, keys_b, b, pattern.data());
    } else {
      if (two)
        xor_blocks_aesni<true>(data, src, run, first.keys->data(), a, keys_b, b, pattern.data());
      else
        xor_blocks_aesni<false>(data, src, run, first.keys->data(), a, keys_b, b, pattern.data());
    }
    advance(*first.counter, run);
    if (two) advance(*second.counter, run);
    data += run * kBlock;
    src += run * kBlock;
    blocks -= run;
  }
}

#else

void xor_blocks(Engine, std::uint8_t*, const std::uint8_t*, std::size_t, Keystream, Keystream,
                const std::array<std::uint8_t, kBlock>&) noexcept {}

#endif

}  // namespace zelpor::mtproto::aes_ctr
