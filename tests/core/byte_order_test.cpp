/*
 * Checks the little-endian and big-endian loads and stores against hand-written byte patterns. The
 * loads are tested on fixed bytes first, and the stores must then rebuild the same bytes.
 */
#include "core/byte_order.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace zelpor::core {
namespace {

// Bytes with the top bit set catch a load that widens through a signed int.
constexpr std::array<uint8_t, 8> kBytes = {0xF1, 0x82, 0x03, 0xE4, 0x75, 0x06, 0x97, 0xA8};

TEST(ByteOrder, LoadsReadEachOrder) {
  EXPECT_EQ(load_le16(kBytes.data()), 0x82F1u);
  EXPECT_EQ(load_le32(kBytes.data()), 0xE40382F1u);
  EXPECT_EQ(load_le64(kBytes.data()), 0xA8970675E40382F1ull);
  EXPECT_EQ(load_be16(kBytes.data()), 0xF182u);
  EXPECT_EQ(load_be32(kBytes.data()), 0xF18203E4u);
  EXPECT_EQ(load_be64(kBytes.data()), 0xF18203E4750697A8ull);
}

TEST(ByteOrder, StoresWriteWhatTheLoadsRead) {
  // The 32-bit store starts at offset 2, right behind the 16-bit one. The last two bytes must stay
  // zero, which catches a store that writes too far.
  std::array<uint8_t, 8> out{};
  store_le16(out.data(), 0x82F1u);
  store_le32(out.data() + 2, 0xA8970675u);
  EXPECT_EQ(out, (std::array<uint8_t, 8>{0xF1, 0x82, 0x75, 0x06, 0x97, 0xA8, 0, 0}));
  store_le64(out.data(), 0xA8970675E40382F1ull);
  EXPECT_EQ(out, kBytes);

  out = {};
  store_be16(out.data(), 0xF182u);
  store_be32(out.data() + 2, 0x03E47506u);
  EXPECT_EQ(out, (std::array<uint8_t, 8>{0xF1, 0x82, 0x03, 0xE4, 0x75, 0x06, 0, 0}));
  store_be64(out.data(), 0xF18203E4750697A8ull);
  EXPECT_EQ(out, kBytes);
}

TEST(ByteOrder, SixteenBitStoresKeepOnlyTheLowHalf) {
  std::array<uint8_t, 4> out{};
  // The upper half is dropped: 0x12345678 leaves 0x5678, stored as 56 78, and 0x9ABCDEF0 leaves
  // 0xDEF0, stored as F0 DE.
  store_be16(out.data(), 0x12345678u);
  store_le16(out.data() + 2, 0x9ABCDEF0u);
  EXPECT_EQ(out, (std::array<uint8_t, 4>{0x56, 0x78, 0xF0, 0xDE}));
}

}  // namespace
}  // namespace zelpor::core
