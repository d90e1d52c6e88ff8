#include "core/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace zelpor::core {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

static_assert(std::uniform_random_bit_generator<ThreadRandom>);

TEST(Random, InRangeStaysInsideEveryRange) {
  const struct {
    uint64_t low;
    uint64_t high;
  } cases[] = {{5, 5}, {0, 1}, {10, 20}, {0, kMax}, {kMax - 1, kMax}, {1, kMax}, {3, 1ull << 63}};
  for (const auto& c : cases) {
    for (int i = 0; i < 200; ++i) {
      const uint64_t v = random_in_range(c.low, c.high);
      EXPECT_GE(v, c.low);
      EXPECT_LE(v, c.high);
    }
  }
}

TEST(Random, InRangeReachesEveryValueOfASmallRange) {
  std::set<uint64_t> seen;
  for (int i = 0; i < 2000 && seen.size() < 4; ++i) seen.insert(random_in_range(7, 10));
  EXPECT_EQ(seen, (std::set<uint64_t>{7, 8, 9, 10}));
}

// Both fills write exactly the bytes asked for, whatever the length, and
// leave the bytes around them alone.
TEST(Random, FillsWriteExactlyTheirSpan) {
  using Fill = void (*)(std::span<uint8_t>) noexcept;
  const Fill fills[] = {random_bytes, thread_random_fill};
  for (Fill fill : fills) {
    for (std::size_t len : {0u, 1u, 7u, 8u, 9u, 33u, 64u}) {
      std::vector<uint8_t> buffer(len + 2, 0xA5);
      std::vector<uint8_t> before = buffer;
      // A draw that repeats the old bytes is possible for short spans: the
      // span must differ from its old content at least once in a few draws.
      bool changed = len == 0;
      for (int round = 0; round < 8 && !changed; ++round) {
        fill(std::span(buffer).subspan(1, len));
        changed = !std::equal(buffer.begin() + 1, buffer.end() - 1, before.begin() + 1);
      }
      EXPECT_TRUE(changed) << len;
      EXPECT_EQ(buffer.front(), 0xA5) << len;
      EXPECT_EQ(buffer.back(), 0xA5) << len;
    }
  }
}

// Each thread seeds its own generator: two threads do not draw the same
// sequence.
TEST(Random, ThreadsDrawIndependentSequences) {
  auto draw = [] {
    std::array<uint64_t, 4> out{};
    for (auto& v : out) v = thread_random_u64();
    return out;
  };
  std::array<uint64_t, 4> a{}, b{};
  std::thread([&] { a = draw(); }).join();
  std::thread([&] { b = draw(); }).join();
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace zelpor::core
