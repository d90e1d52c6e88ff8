/*
 * Checks what the engine remembers about hosts: resolved addresses, the last winning address, and
 * the built-in fallback addresses with their ordering. The two tables are first tested alone with
 * made-up times and generations, so expiry needs no waiting. The fixture tests then use the shared
 * engine instance, where a generation snapshot taken beforehand decides whether a result may still
 * be stored.
 */
#include "cloudflare/host_memory.h"

#include <gtest/gtest.h>

#include "cloudflare/learned_state.h"

namespace zelpor::cf {
namespace {

using std::chrono::seconds;
namespace ip = boost::asio::ip;

IpAddress addr(const char* text) { return ip::make_address(text); }

TEST(CfResolveCacheTest, ValidFor300SecondsInItsGeneration) {
  CfResolveCache cache;
  const auto t0 = Clock::time_point{} + std::chrono::hours(3);
  cache.store("relay.test", {addr("127.0.0.2")}, 4, t0);
  EXPECT_EQ(cache.lookup("relay.test", 4, t0 + seconds(299)), (std::vector<IpAddress>{addr("127.0.0.2")}));
  // The limit is exclusive: at 299 seconds the entry is valid, at 300 it is gone.
  EXPECT_FALSE(cache.lookup("relay.test", 4, t0 + seconds(300)));
  EXPECT_FALSE(cache.lookup("relay.test", 5, t0));
  EXPECT_FALSE(cache.lookup("Relay.test", 4, t0));  // keys compare byte for byte
  // An empty address list is stored but never returned as a hit, so the size below counts two
  // entries: relay.test and empty.test.
  cache.store("empty.test", {}, 4, t0);
  EXPECT_FALSE(cache.lookup("empty.test", 4, t0));
  EXPECT_EQ(cache.size(), 2u);  // invalid entries stay until replaced or removed
}

TEST(StickyWinnerTableTest, ValidFor900SecondsInItsGeneration) {
  StickyWinnerTable table;
  const auto t0 = Clock::time_point{} + std::chrono::hours(3);
  const SocketAddress winner(addr("127.0.0.3"), 80);
  table.store("relay.test", winner, 2, t0);
  EXPECT_EQ(table.lookup("relay.test", 2, t0 + seconds(899)), winner);
  EXPECT_FALSE(table.lookup("relay.test", 2, t0 + seconds(901)));
  // Another generation hides the winner even at age zero.
  EXPECT_FALSE(table.lookup("relay.test", 3, t0));
}

TEST(FallbackAddrs, TwelveIpv4First) {
  const auto list = cf_fallback_addrs();
  ASSERT_EQ(list.size(), 12u);
  for (size_t i = 0; i < 6; ++i) EXPECT_TRUE(list[i].is_v4());
  for (size_t i = 6; i < 12; ++i) EXPECT_TRUE(list[i].is_v6());
  for (const auto& a : list) EXPECT_TRUE(is_cf_fallback_addr(a));
  EXPECT_FALSE(is_cf_fallback_addr(addr("127.0.0.1")));
}

TEST(FallbackAddrs, OrderByIpPreference) {
  // Both groups are in descending order, so any sorting inside a group would show. The preference
  // decides which group leads and nothing else.
  const std::vector<IpAddress> v6{addr("::2"), addr("::1")};
  const std::vector<IpAddress> v4{addr("10.0.0.2"), addr("10.0.0.1")};
  EXPECT_EQ(order_by_ip_preference(v6, v4, true),
            (std::vector<IpAddress>{addr("::2"), addr("::1"), addr("10.0.0.2"), addr("10.0.0.1")}));
  EXPECT_EQ(order_by_ip_preference(v6, v4, false),
            (std::vector<IpAddress>{addr("10.0.0.2"), addr("10.0.0.1"), addr("::2"), addr("::1")}));
}

class EngineHostMemory : public testing::Test {
 protected:
  // The memory is shared by the whole process, so entries left here would reach later tests.
  void TearDown() override { learned_state().clear_host_memory(); }
};

TEST_F(EngineHostMemory, StickyWinnerSharedAcrossSpellings) {
  const auto snapshot = core::snapshot_generations();
  const SocketAddress winner(addr("127.0.0.4"), 443);
  // The winner is stored under a cleaned name: spaces, capitals and trailing dots go, and "
  // Relay.Test.. " becomes "relay.test".
  remember_sticky_winner(snapshot, "  Relay.Test.. ", winner);
  EXPECT_EQ(sticky_winner("relay.test"), winner);
  ASSERT_TRUE(cache_cf_resolution(snapshot, "Relay.Test.", {addr("127.0.0.4")}));
  ASSERT_TRUE(cache_cf_resolution(snapshot, "relay.test", {addr("127.0.0.5")}));
  // The argument is cleaned to "relay.test" as well, so it removes the winner and the resolution
  // stored under exactly that spelling, but not the one under "Relay.Test.".
  forget_cf_host(" RELAY.test. ");
  EXPECT_FALSE(sticky_winner("relay.test"));
  auto& cache = cf_host_memory().resolutions;
  EXPECT_TRUE(cache.lookup("Relay.Test.", snapshot.network, Clock::now()));  // kept as written
  EXPECT_FALSE(cache.lookup("relay.test", snapshot.network, Clock::now()));
  // An empty host is ignored; as the earlier winner was just forgotten, the table stays at zero.
  remember_sticky_winner(snapshot, "", winner);
  EXPECT_EQ(cf_host_memory().sticky.size(), 0u);
}

TEST_F(EngineHostMemory, StaleSnapshotStoresNothing) {
  const auto stale = core::snapshot_generations();
  // Moves the engine past the snapshot, as if settings had changed while a connection was in
  // progress. Results obtained under the old settings must then be dropped.
  core::bump_configuration_generation();
  remember_sticky_winner(stale, "relay.test", SocketAddress(addr("127.0.0.4"), 80));
  EXPECT_FALSE(sticky_winner("relay.test"));
  EXPECT_FALSE(cache_cf_resolution(stale, "relay.test", {addr("127.0.0.4")}));
  EXPECT_EQ(cf_host_memory().resolutions.size(), 0u);
}

TEST_F(EngineHostMemory, ForgetAndClear) {
  const auto snapshot = core::snapshot_generations();
  remember_sticky_winner(snapshot, "a.test", SocketAddress(addr("127.0.0.4"), 80));
  remember_sticky_winner(snapshot, "b.test", SocketAddress(addr("127.0.0.5"), 80));
  cache_cf_resolution(snapshot, "a.test", {addr("127.0.0.4")});
  // Matches a.test despite the capital, and leaves b.test alone.
  forget_sticky_winner("A.test");
  EXPECT_FALSE(sticky_winner("a.test"));
  EXPECT_TRUE(sticky_winner("b.test"));
  learned_state().clear_host_memory();
  EXPECT_EQ(cf_host_memory().sticky.size(), 0u);
  EXPECT_EQ(cf_host_memory().resolutions.size(), 0u);
}

}  // namespace
}  // namespace zelpor::cf
