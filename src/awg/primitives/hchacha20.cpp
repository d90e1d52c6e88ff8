/*
 * Derives a 32-byte subkey from a key and a 16-byte nonce by running the ChaCha20 rounds over one
 * 16-word state and writing out half of it.
 */
#include "awg/primitives/hchacha20.h"

#include "core/byte_order.h"

namespace zelpor::awg {
namespace {

constexpr uint32_t rotl(uint32_t x, int n) noexcept { return (x << n) | (x >> (32 - n)); }

inline void quarter_round(uint32_t* x, int a, int b, int c, int d) noexcept {
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 7);
}

}  // namespace

Key32 hchacha20(std::span<const uint8_t, 32> key, std::span<const uint8_t, 16> nonce) noexcept {
  uint32_t x[16] = {0x61707865, 0x3320646E, 0x79622D32, 0x6B206574};  // "expand 32-byte k"
  for (int i = 0; i < 8; ++i) x[4 + i] = core::load_le32(key.data() + 4 * i);
  for (int i = 0; i < 4; ++i) x[12 + i] = core::load_le32(nonce.data() + 4 * i);
  // Each pass is a column round followed by a diagonal round, so 10 passes make the 20 rounds.
  for (int round = 0; round < 10; ++round) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  Key32 out;
  const int words[8] = {0, 1, 2, 3, 12, 13, 14, 15};
  for (int i = 0; i < 8; ++i) {
    // Words go out little-endian: 0x61707865 would become 65 78 70 61.
    for (int j = 0; j < 4; ++j) out.data()[4 * i + j] = static_cast<uint8_t>(x[words[i]] >> (8 * j));
  }
  // The rounds can be run backwards, so the full final state would give the key away.
  wipe(x, sizeof x);
  return out;
}

}  // namespace zelpor::awg
