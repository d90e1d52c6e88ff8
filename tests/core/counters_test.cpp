/*
 * Checks the engine's counters and the two status lines made from them. Each test works on its own
 * EngineCounters object, so nothing carries over between tests.
 */
#include "core/counters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace zelpor::core {
namespace {

// Units step by 1024 and end at TB, so larger values just grow: 2^50 is 1024.0TB, and INT64_MAX,
// about 2^63, is 2^63 / 2^40 = 8388608.0TB. A negative count is scaled by its size and keeps its
// sign.
TEST(FormatByteCount, Table) {
  struct Case {
    int64_t n;
    const char* text;
  } cases[] = {
      {0, "0.0B"},
      {1023, "1023.0B"},
      {1024, "1.0KB"},
      {1536, "1.5KB"},
      {1048576, "1.0MB"},
      {int64_t{1} << 40, "1.0TB"},
      {int64_t{1} << 50, "1024.0TB"},
      {-1536, "-1.5KB"},
      {-5, "-5.0B"},
      {INT64_MAX, "8388608.0TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_byte_count(c.n), c.text) << c.n;
}

TEST(StatusLine, AllZero) {
  EngineCounters c;
  EXPECT_EQ(format_status_line(c),
            "total=0 active=0 ws=0 cf=0 awg=0 v2=0 v1_down=0 fp=0 fb=0 bad=0 err=0 pool=0/0 "
            "up=0.0B down=0.0B");
  EXPECT_EQ(format_short_status(c), "акт:0 | ↑0.0B ↓0.0B");
}

TEST(StatusLine, PoolHitsAndMisses) {
  EngineCounters c;
  for (int i = 0; i < 3; ++i) c.increment(kPoolHits);
  // The pool field shows hits over lookups, not hits over misses: 3 hits and 1 miss give 3/4.
  c.increment(kPoolMisses);
  c.add(kTxBytes, 1536);
  EXPECT_EQ(format_status_line(c),
            "total=0 active=0 ws=0 cf=0 awg=0 v2=0 v1_down=0 fp=0 fb=0 bad=0 err=0 pool=3/4 "
            "up=1.5KB down=0.0B");
}

TEST(StatusLine, ShortLineKeepsOrderOfNonZeroParts) {
  EngineCounters c;
  c.increment(kActiveConns);
  c.increment(kSocks5429Hits);
  c.increment(kConnectionsWs);
  c.add(kWsErrors, 2);
  // The parts follow a fixed order and not the order of the increments: ws comes before cf429_s5
  // although it was counted later.
  EXPECT_EQ(format_short_status(c), "акт:1 | ws:1 | ош:2 | cf429_s5:1 | ↑0.0B ↓0.0B");
}

TEST(Counters, DecrementActiveNeverBelowZero) {
  EngineCounters c;
  c.decrement_active_conns();
  EXPECT_EQ(c.load(kActiveConns), 0);
  c.increment(kActiveConns);
  c.decrement_active_conns();
  c.decrement_active_conns();
  EXPECT_EQ(c.load(kActiveConns), 0);
}

TEST(Counters, SaturateInsteadOfWrapping) {
  EngineCounters c;
  c.store(kTxBytes, INT64_MAX - 1);
  c.add(kTxBytes, 10);
  EXPECT_EQ(c.load(kTxBytes), INT64_MAX);
  c.increment(kTxBytes);
  EXPECT_EQ(c.load(kTxBytes), INT64_MAX);
  // The lower end is clamped as well: adding -5 to zero leaves zero.
  c.add(kRxBytes, -5);
  EXPECT_EQ(c.load(kRxBytes), 0);
}

TEST(Counters, ResetKeepsVpnSlots) {
  EngineCounters c;
  for (size_t i = 0; i < kCounterSlots; ++i) c.add(static_cast<CounterSlot>(i), 7);
  c.reset_session_counters();
  for (size_t i = 0; i < kCounterSlots; ++i) {
    // The VPN slots form one contiguous range of the enum, so a slot added between these two
    // bounds is expected to survive the reset too.
    bool vpn = i >= kVpnBytesUp && i <= kVpnPacketsDown;
    EXPECT_EQ(c.load(static_cast<CounterSlot>(i)), vpn ? 7 : 0) << i;
  }
}

TEST(Counters, ConcurrentIncrementsAreNotLost) {
  EngineCounters c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100000; ++i) {
        c.increment(kConnectionsTotal);
        // Pairing each increment with a decrement makes the threads contend on the clamped
        // decrement, and the count must still end at zero.
        c.increment(kActiveConns);
        c.decrement_active_conns();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.load(kConnectionsTotal), 800000);
  EXPECT_EQ(c.load(kActiveConns), 0);
}

}  // namespace
}  // namespace zelpor::core
