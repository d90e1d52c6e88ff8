/*
 * Computes X25519 on field elements of five 51-bit limbs. x25519 unpacks u, walks the clamped
 * scalar from bit 254 down with two projective points, and divides once at the end through
 * fe_invert before fe_pack writes the reduced bytes. Additions and subtractions leave their limbs
 * uncarried; the multiplying functions bring them back near 51 bits through carry_columns. The
 * code relies on that alternation, since limbs that kept growing would overflow the products.
 */
#include "awg/primitives/x25519.h"

#include "core/byte_order.h"

namespace zelpor::awg {
namespace {

using u128 = unsigned __int128;

constexpr uint64_t kMask51 = (uint64_t{1} << 51) - 1;

// Carries the five 128-bit column sums into 51-bit limbs; the part above
// 2^255 comes back multiplied by 19.
Fe carry_columns(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) noexcept {
  // Each carry is cut to 64 bits, so a column must stay below 2^115; inputs up to 2^53 give at
  // most about 77 · 2^106. The last carry goes into limb 1 and no further, so that limb may end
  // slightly above 2^51.
  Fe out;
  r1 += static_cast<uint64_t>(r0 >> 51);
  out.v[0] = static_cast<uint64_t>(r0) & kMask51;
  r2 += static_cast<uint64_t>(r1 >> 51);
  out.v[1] = static_cast<uint64_t>(r1) & kMask51;
  r3 += static_cast<uint64_t>(r2 >> 51);
  out.v[2] = static_cast<uint64_t>(r2) & kMask51;
  r4 += static_cast<uint64_t>(r3 >> 51);
  out.v[3] = static_cast<uint64_t>(r3) & kMask51;
  out.v[4] = static_cast<uint64_t>(r4) & kMask51;
  const u128 folded = static_cast<u128>(out.v[0]) + (r4 >> 51) * 19;
  out.v[0] = static_cast<uint64_t>(folded) & kMask51;
  out.v[1] += static_cast<uint64_t>(folded >> 51);
  return out;
}

// No carry is done: two carried inputs give limbs of about 2^52, which fe_mul and fe_square
// accept.
Fe fe_add(const Fe& a, const Fe& b) noexcept {
  Fe out;
  for (int i = 0; i < 5; ++i) out.v[i] = a.v[i] + b.v[i];
  return out;
}

// a - b + 2p, so that no limb goes below zero for carried inputs.
Fe fe_sub(const Fe& a, const Fe& b) noexcept {
  constexpr uint64_t two_p0 = 0xFFFFFFFFFFFDAull;  // 2 · (2^51 - 19)
  constexpr uint64_t two_pi = 0xFFFFFFFFFFFFEull;  // 2 · (2^51 - 1)
  Fe out;
  // With a limb of 0 minus 1 this gives 2^52 - 39 instead of wrapping. The result stays below
  // 2^53, still a valid input for fe_mul and fe_square.
  out.v[0] = a.v[0] + two_p0 - b.v[0];
  for (int i = 1; i < 5; ++i) out.v[i] = a.v[i] + two_pi - b.v[i];
  return out;
}

Fe fe_mul_small(const Fe& a, uint64_t k) noexcept {
  return carry_columns(static_cast<u128>(a.v[0]) * k, static_cast<u128>(a.v[1]) * k,
                       static_cast<u128>(a.v[2]) * k, static_cast<u128>(a.v[3]) * k,
                       static_cast<u128>(a.v[4]) * k);
}

Fe fe_square_times(Fe a, int times) noexcept {
  for (int i = 0; i < times; ++i) a = fe_square(a);
  return a;
}

// Swaps a and b when `swap` is 1, by masked selection without a branch.
void fe_cswap(Fe& a, Fe& b, uint64_t swap) noexcept {
  // swap must be 0 or 1: 0 - 1 wraps to all ones and selects every bit, while 0 selects none.
  const uint64_t mask = 0 - swap;
  for (int i = 0; i < 5; ++i) {
    const uint64_t t = mask & (a.v[i] ^ b.v[i]);
    a.v[i] ^= t;
    b.v[i] ^= t;
  }
}

// One carry pass; `fold` brings the bits above 2^255 back as · 19.
void carry_pass(uint64_t (&t)[5], bool fold) noexcept {
  for (int i = 0; i < 4; ++i) {
    t[i + 1] += t[i] >> 51;
    t[i] &= kMask51;
  }
  if (fold) {
    // The fold lands in limb 0 after that limb was carried, so it can pass 2^51 again; fe_pack
    // therefore runs more than one pass.
    t[0] += 19 * (t[4] >> 51);
    t[4] &= kMask51;
  }
}

constexpr uint64_t kA24 = 121666;  // (486662 + 2) / 4

}  // namespace

Fe fe_unpack(std::span<const uint8_t, 32> s) noexcept {
  Fe out;
  // Limb i starts at bit 51 · i: limb 1 at bit 51 is byte 6, shift 3, and limb 3 at bit 153 is
  // byte 19, shift 1. The last load starts at byte 24 so that it ends with the 32-byte input.
  out.v[0] = core::load_le64(s.data()) & kMask51;
  out.v[1] = (core::load_le64(s.data() + 6) >> 3) & kMask51;
  out.v[2] = (core::load_le64(s.data() + 12) >> 6) & kMask51;
  out.v[3] = (core::load_le64(s.data() + 19) >> 1) & kMask51;
  out.v[4] = (core::load_le64(s.data() + 24) >> 12) & kMask51;  // bit 255 dropped
  return out;
}

void fe_pack(std::span<uint8_t, 32> out, const Fe& a) noexcept {
  uint64_t t[5] = {a.v[0], a.v[1], a.v[2], a.v[3], a.v[4]};
  carry_pass(t, true);
  carry_pass(t, true);
  // Now 0 <= t < 2^255 with every limb below 2^51. Adding 19 carries past
  // 2^255 exactly when t >= p; the carry is folded back as 19, so the
  // second half of the trick below subtracts p in that case only.
  t[0] += 19;
  carry_pass(t, true);
  // Now t + 19 (mod 2^255) is in 19..2^255-1; add 2^255 - 19 limb-wise and
  // drop bit 255, which leaves t mod p.
  t[0] += (uint64_t{1} << 51) - 19;
  for (int i = 1; i < 5; ++i) t[i] += (uint64_t{1} << 51) - 1;
  carry_pass(t, false);
  t[4] &= kMask51;
  // The 51-bit limbs are joined without gaps: word 0 takes all of t[0] and the low 13 bits of
  // t[1], word 1 the other 38 and 26 bits of t[2]. This needs every limb below 2^51, or neighbours
  // would overlap.
  const uint64_t words[4] = {
      t[0] | t[1] << 51,
      t[1] >> 13 | t[2] << 38,
      t[2] >> 26 | t[3] << 25,
      t[3] >> 39 | t[4] << 12,
  };
  for (int w = 0; w < 4; ++w) {
    for (int j = 0; j < 8; ++j) out[8 * w + j] = static_cast<uint8_t>(words[w] >> (8 * j));
  }
  wipe(t, sizeof t);
}

Fe fe_mul(const Fe& a, const Fe& b) noexcept {
  // A product of limbs i and j with i + j >= 5 has a weight of 2^255 or more, and 2^255 is 19 mod
  // p. So a1 · b4 goes into column 0 times 19.
  const uint64_t b1_19 = b.v[1] * 19, b2_19 = b.v[2] * 19, b3_19 = b.v[3] * 19, b4_19 = b.v[4] * 19;
  const auto m = [](uint64_t x, uint64_t y) { return static_cast<u128>(x) * y; };
  const u128 r0 =
      m(a.v[0], b.v[0]) + m(a.v[1], b4_19) + m(a.v[2], b3_19) + m(a.v[3], b2_19) + m(a.v[4], b1_19);
  const u128 r1 =
      m(a.v[0], b.v[1]) + m(a.v[1], b.v[0]) + m(a.v[2], b4_19) + m(a.v[3], b3_19) + m(a.v[4], b2_19);
  const u128 r2 =
      m(a.v[0], b.v[2]) + m(a.v[1], b.v[1]) + m(a.v[2], b.v[0]) + m(a.v[3], b4_19) + m(a.v[4], b3_19);
  const u128 r3 =
      m(a.v[0], b.v[3]) + m(a.v[1], b.v[2]) + m(a.v[2], b.v[1]) + m(a.v[3], b.v[0]) + m(a.v[4], b4_19);
  const u128 r4 =
      m(a.v[0], b.v[4]) + m(a.v[1], b.v[3]) + m(a.v[2], b.v[2]) + m(a.v[3], b.v[1]) + m(a.v[4], b.v[0]);
  return carry_columns(r0, r1, r2, r3, r4);
}

Fe fe_square(const Fe& a) noexcept {
  // Mixed products occur twice in a square, so doubling one factor leaves 15 multiplications where
  // fe_mul does 25.
  const uint64_t d0 = a.v[0] * 2, d1 = a.v[1] * 2, d3_19 = a.v[3] * 2 * 19, a3_19 = a.v[3] * 19,
                 a4_19 = a.v[4] * 19;
  const auto m = [](uint64_t x, uint64_t y) { return static_cast<u128>(x) * y; };
  const u128 r0 = m(a.v[0], a.v[0]) + m(d1, a4_19) + m(a.v[2] * 2, a3_19);
  const u128 r1 = m(d0, a.v[1]) + m(a.v[2] * 2, a4_19) + m(a.v[3], a3_19);
  const u128 r2 = m(d0, a.v[2]) + m(a.v[1], a.v[1]) + m(d3_19, a.v[4]);
  const u128 r3 = m(d0, a.v[3]) + m(d1, a.v[2]) + m(a.v[4], a4_19);
  const u128 r4 = m(d0, a.v[4]) + m(d1, a.v[3]) + m(a.v[2], a.v[2]);
  return carry_columns(r0, r1, r2, r3, r4);
}

Fe fe_invert(const Fe& z) noexcept {
  // p - 2 = 2^255 - 21, by the usual chain of 254 squarings and 11 products.
  const Fe z2 = fe_square(z);                                  // 2
  const Fe z9 = fe_mul(fe_square_times(z2, 2), z);             // 9
  const Fe z11 = fe_mul(z9, z2);                               // 11
  const Fe z_5_0 = fe_mul(fe_square(z11), z9);                 // 2^5 - 1
  const Fe z_10_0 = fe_mul(fe_square_times(z_5_0, 5), z_5_0);  // 2^10 - 1
  // Squaring n times multiplies the exponent by 2^n: (2^10 - 1) · 2^10 + (2^10 - 1) = 2^20 - 1.
  // The steps below extend the run of one bits in the same way.
  const Fe z_20_0 = fe_mul(fe_square_times(z_10_0, 10), z_10_0);
  const Fe z_40_0 = fe_mul(fe_square_times(z_20_0, 20), z_20_0);
  const Fe z_50_0 = fe_mul(fe_square_times(z_40_0, 10), z_10_0);
  const Fe z_100_0 = fe_mul(fe_square_times(z_50_0, 50), z_50_0);
  const Fe z_200_0 = fe_mul(fe_square_times(z_100_0, 100), z_100_0);
  const Fe z_250_0 = fe_mul(fe_square_times(z_200_0, 50), z_50_0);
  return fe_mul(fe_square_times(z_250_0, 5), z11);  // 2^255 - 32 + 11
}

// The result is a multiple of 8 with bit 254 as its top bit. Clamping twice changes nothing.
void clamp_scalar(std::span<uint8_t, 32> scalar) noexcept {
  scalar[0] &= 248;
  scalar[31] &= 127;
  scalar[31] |= 64;
}

Key32 x25519(std::span<const uint8_t, 32> scalar, std::span<const uint8_t, 32> u) noexcept {
  // Clamping works on a copy, so the caller's scalar stays as it was; the copy is wiped when k is
  // dropped.
  Key32 k(scalar);
  clamp_scalar(k.bytes());
  const Fe x1 = fe_unpack(u);
  // x2:z2 starts as the point at infinity and x3:z3 as u. Their difference remains u through the
  // ladder, which is why x1 enters each step.
  Fe x2{{1, 0, 0, 0, 0}}, z2{{0, 0, 0, 0, 0}}, x3 = x1, z3{{1, 0, 0, 0, 0}};
  uint64_t swap = 0;
  for (int t = 254; t >= 0; --t) {
    const uint64_t bit = (k.data()[t >> 3] >> (t & 7)) & 1;
    // The swap back after one step and the swap for the next are merged: two equal bits in a row
    // cancel out and nothing moves.
    swap ^= bit;
    fe_cswap(x2, x3, swap);
    fe_cswap(z2, z3, swap);
    swap = bit;
    const Fe a = fe_add(x2, z2);
    const Fe aa = fe_square(a);
    const Fe b = fe_sub(x2, z2);
    const Fe bb = fe_square(b);
    const Fe e = fe_sub(aa, bb);
    const Fe c = fe_add(x3, z3);
    const Fe d = fe_sub(x3, z3);
    const Fe da = fe_mul(d, a);
    const Fe cb = fe_mul(c, b);
    x3 = fe_square(fe_add(da, cb));
    z3 = fe_mul(x1, fe_square(fe_sub(da, cb)));
    x2 = fe_mul(aa, bb);
    // kA24 goes with bb here: since aa = bb + e, bb + 121666 · e equals aa + 121665 · e.
    z2 = fe_mul(e, fe_add(bb, fe_mul_small(e, kA24)));
  }
  fe_cswap(x2, x3, swap);
  fe_cswap(z2, z3, swap);
  Key32 out;
  // If z2 is 0, its inverse comes out as 0 and the function returns 32 zero bytes with no error.
  Fe result = fe_mul(x2, fe_invert(z2));
  fe_pack(out.bytes(), result);
  wipe(&result, sizeof result);
  wipe(&x2, sizeof x2);
  wipe(&z2, sizeof z2);
  wipe(&x3, sizeof x3);
  wipe(&z3, sizeof z3);
  return out;
}

PublicKey x25519_public_key(std::span<const uint8_t, 32> private_key) noexcept {
  static constexpr uint8_t kBasePoint[32] = {9};
  // x25519 clamps its scalar, so a clamped and an unclamped form of one private key give the same
  // public key.
  const Key32 shared = x25519(private_key, kBasePoint);
  PublicKey out;
  std::copy(shared.bytes().begin(), shared.bytes().end(), out.begin());
  return out;
}

}  // namespace zelpor::awg
