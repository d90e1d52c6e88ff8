/*
 * Turns bytes into BLAKE2s digests and builds the keyed constructions on that one hash. Input
 * passes through update, which gathers 64-byte blocks and hands them to compress; finish then pads
 * and flags the last block and writes the digest. hmac_parts runs two such hashes, and kdf chains
 * hmac_parts calls so that each output key feeds the next. A Blake2s object carries its state from
 * call to call and finish does not reset it, so one object serves for one digest.
 */
#include "awg/primitives/blake2s.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "core/byte_order.h"
#include "core/panic.h"

namespace zelpor::awg {
namespace {

constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

constexpr uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

// n must stay within 1..31, since a shift by 32 is undefined; mix passes 16, 12, 8 and 7.
constexpr uint32_t rotr(uint32_t x, int n) noexcept { return (x >> n) | (x << (32 - n)); }

inline void mix(uint32_t* v, int a, int b, int c, int d, uint32_t x, uint32_t y) noexcept {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 7);
}

// One round with its message schedule known at compile time, so that every
// message word is picked without a table lookup.
template <int R>
inline void round(uint32_t* v, const uint32_t* m) noexcept {
  constexpr const uint8_t* s = kSigma[R];
  // Four calls mix the columns of the 4x4 state, then four mix its diagonals. The diagonals work
  // on the column results, so the two groups cannot trade places.
  mix(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  mix(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  mix(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  mix(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  mix(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  mix(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  mix(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  mix(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

// The comma fold runs the rounds strictly from left to right, round 0 first.
template <int... R>
inline void rounds(uint32_t* v, const uint32_t* m, std::integer_sequence<int, R...>) noexcept {
  (round<R>(v, m), ...);
}

constexpr uint8_t kInnerPad = 0x36;
constexpr uint8_t kOuterPad = 0x5C;

// HMAC over the concatenation of `parts`.
Key32 hmac_parts(std::span<const uint8_t> key,
                 std::initializer_list<std::span<const uint8_t>> parts) noexcept {
  uint8_t block[kBlake2sBlockLen] = {};
  // A key above 64 bytes is replaced by its 32-byte hash; a key of exactly 64 is used as it is,
  // and a shorter one keeps the zeros behind it.
  if (key.size() > kBlake2sBlockLen) {
    const Hash32 hashed = blake2s_hash(key);
    std::memcpy(block, hashed.data(), hashed.size());
  } else if (!key.empty()) {
    std::memcpy(block, key.data(), key.size());
  }
  for (uint8_t& b : block) b ^= kInnerPad;
  Hash32 inner;
  {
    Blake2s h(kBlake2sHashLen);
    h.update(block);
    for (auto part : parts) h.update(part);
    h.finish(inner);
  }
  // XOR with 0x36 ^ 0x5C = 0x6A takes the inner pad off and puts the outer pad on in one pass, so
  // the key is not needed again.
  for (uint8_t& b : block) b ^= kInnerPad ^ kOuterPad;
  Key32 out;
  {
    Blake2s h(kBlake2sHashLen);
    h.update(block);
    h.update(inner);
    h.finish(out.bytes());
  }
  wipe(block, sizeof block);
  wipe(inner.data(), inner.size());
  return out;
}

// T1..TN of the key derivation.
template <std::size_t N>
std::array<Key32, N> kdf(std::span<const uint8_t, 32> chaining_key, std::span<const uint8_t> input) noexcept {
  static_assert(N >= 1 && N <= 3);
  const Key32 t0 = hmac_parts(chaining_key, {input});
  std::array<Key32, N> out;
  const uint8_t one = 1;
  out[0] = hmac_parts(t0.bytes(), {std::span(&one, 1)});
  for (std::size_t i = 1; i < N; ++i) {
    const uint8_t n = static_cast<uint8_t>(i + 1);
    // For i = 1 this is HMAC(t0, out[0] || 2). Each key depends on the one before it, so the loop
    // must run upwards.
    out[i] = hmac_parts(t0.bytes(), {out[i - 1].bytes(), std::span(&n, 1)});
  }
  return out;
}

}  // namespace

Blake2s::Blake2s(std::size_t out_len, std::span<const uint8_t> key) noexcept : out_len_(out_len) {
  ZELPOR_ASSERT(out_len > 0 && out_len <= 32);
  if (key.size() > kBlake2sKeyMax) core::panic("assertion failed: key.len() <= 32");
  // Both lengths enter the starting state: a 32-byte key with a 16-byte output makes the first
  // parameter word 0x01012010. A 16-byte digest is therefore not the front half of the 32-byte
  // one.
  std::memcpy(h_, kIv, sizeof h_);
  // Parameter block, first word: digest length, key length, fanout 1, depth 1.
  h_[0] ^= 0x01010000u ^ static_cast<uint32_t>(key.size() << 8) ^ static_cast<uint32_t>(out_len);
  std::memset(buffer_, 0, sizeof buffer_);
  if (!key.empty()) {
    std::memcpy(buffer_, key.data(), key.size());
    buffered_ = kBlake2sBlockLen;  // the zero-padded key is the first block
  }
}

Blake2s::~Blake2s() {
  wipe(h_, sizeof h_);
  wipe(buffer_, sizeof buffer_);
}

// The caller must have added this block's bytes to counter_ already, because the counter is mixed
// in here. h_ takes in both halves of v at the end, which chains this block to the next.
void Blake2s::compress(const uint8_t* block, bool last) noexcept {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = core::load_le32(block + 4 * i);
  uint32_t v[16];
  for (int i = 0; i < 8; ++i) {
    v[i] = h_[i];
    v[i + 8] = kIv[i];
  }
  v[12] ^= static_cast<uint32_t>(counter_);
  v[13] ^= static_cast<uint32_t>(counter_ >> 32);
  if (last) v[14] = ~v[14];
  rounds(v, m, std::make_integer_sequence<int, 10>{});
  for (int i = 0; i < 8; ++i) h_[i] ^= v[i] ^ v[i + 8];
}

void Blake2s::update(std::span<const uint8_t> data) noexcept {
  const uint8_t* p = data.data();
  std::size_t n = data.size();
  // A full buffer is compressed only once more data follows: the last block
  // must carry the final flag.
  if (n == 0) return;
  // buffered_ can be 64 here, left by the key or an earlier call. Then take is 0 and the waiting
  // block is compressed before new bytes are stored.
  if (buffered_ > 0) {
    const std::size_t take = std::min(n, kBlake2sBlockLen - buffered_);
    std::memcpy(buffer_ + buffered_, p, take);
    buffered_ += take;
    p += take;
    n -= take;
    if (n == 0) return;
    counter_ += kBlake2sBlockLen;
    compress(buffer_, false);
    buffered_ = 0;
  }
  // The test is > and not >=, so a last full block stays behind for finish: from an empty buffer,
  // 128 bytes compress one block and keep 64, while 100 bytes keep 36.
  while (n > kBlake2sBlockLen) {
    counter_ += kBlake2sBlockLen;
    compress(p, false);
    p += kBlake2sBlockLen;
    n -= kBlake2sBlockLen;
  }
  std::memcpy(buffer_, p, n);
  buffered_ = n;
}

void Blake2s::finish(std::span<uint8_t> out) noexcept {
  ZELPOR_ASSERT(out.size() == out_len_);
  // Only real bytes are counted, not the padding: a 3-byte unkeyed message ends with counter 3.
  // With neither key nor data, one zero block is compressed at counter 0.
  counter_ += buffered_;
  std::memset(buffer_ + buffered_, 0, kBlake2sBlockLen - buffered_);
  compress(buffer_, true);
  uint8_t digest[kBlake2sHashLen];
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(h_[i] >> (8 * j));
  }
  std::memcpy(out.data(), digest, out.size());
  wipe(digest, sizeof digest);
}

// `out` is written only after key and data have been absorbed.
void blake2s(std::span<const uint8_t> key, std::span<const uint8_t> data, std::span<uint8_t> out) noexcept {
  const std::size_t out_len = out.size();
  ZELPOR_ASSERT(out_len > 0 && out_len <= 32);
  Blake2s h(out_len, key);
  h.update(data);
  h.finish(out);
}

Hash32 blake2s_hash(std::span<const uint8_t> data) noexcept {
  Hash32 out;
  Blake2s h(kBlake2sHashLen);
  h.update(data);
  h.finish(out);
  return out;
}

Hash32 mix_hash(const Hash32& h, std::span<const uint8_t> data) noexcept {
  Hash32 out;
  Blake2s state(kBlake2sHashLen);
  state.update(h);
  state.update(data);
  state.finish(out);
  return out;
}

Key32 hmac_blake2s(std::span<const uint8_t> key, std::span<const uint8_t> data) noexcept {
  return hmac_parts(key, {data});
}

Key32 kdf1(std::span<const uint8_t, 32> chaining_key, std::span<const uint8_t> input) noexcept {
  return kdf<1>(chaining_key, input)[0];
}

std::array<Key32, 2> kdf2(std::span<const uint8_t, 32> chaining_key,
                          std::span<const uint8_t> input) noexcept {
  return kdf<2>(chaining_key, input);
}

std::array<Key32, 3> kdf3(std::span<const uint8_t, 32> chaining_key,
                          std::span<const uint8_t> input) noexcept {
  return kdf<3>(chaining_key, input);
}

}  // namespace zelpor::awg
