// The standby WebSocket pools: the standby-count rule, the queue rules on
// tunnels over a transport that only records what it is given, and the
// fills, takes and closes against the Worker stand-in (tests/relay/relay.js
// on its own loopback address, named in tests/fixtures/hosts).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloudflare/cooldowns.h"
#include "core/counters.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/state.h"
#include "engine/c_api.h"
#include "engine/session_api.h"
#include "mtproto/ws_pool.h"
#include "net/budget.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "runtime/strand.h"
#include "runtime/time.h"
#include "mtproto/engine_process.h"
#include "relay/standins.h"
#include "support/sink_stream.h"
#include "support/stderr_capture.h"
#include "support/top_up_race.h"
#include "support/wait_until.h"
#include "ws/frame_reader.h"
#include "ws/send.h"
#include "support/fresh_engine.h"

namespace zelpor::mtproto {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
  return test::wait_until(done, limit);
}

// ---- Standby count ---------------------------------------------------------

struct CountCase {
  bool mobile;
  int32_t per_slot;
  bool fresh;
  uint64_t useful;
  bool dc2;
  int32_t expected;
};

TEST(StandbyCount, FollowsDemandProfileAndSetting) {
  const std::vector<CountCase> cases = {
      // Mobile: one for DC 2 or fresh demand, whatever the setting.
      {true, 4, false, 0, true, 1},
      {true, 4, true, 5, false, 1},
      {true, 1, true, 0, true, 1},
      {true, 3, false, 9, false, 0},
      // Fresh demand whose uplinks delivered data twice or more: S.
      {false, 1, true, 2, false, 1},
      {false, 2, true, 2, false, 2},
      {false, 3, true, 2, false, 3},
      {false, 4, true, 7, true, 4},
      // Fresh demand with useful 0 or 1, or DC 2 without fresh demand.
      {false, 1, true, 0, false, 1},
      {false, 2, true, 1, false, 2},
      {false, 4, true, 0, false, 2},
      {false, 1, false, 0, true, 1},
      {false, 3, false, 5, true, 2},
      // Anything else: none.
      {false, 4, false, 3, false, 0},
      {false, 1, false, 0, false, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(standby_count(c.mobile, c.per_slot, c.fresh, c.useful, c.dc2), c.expected)
        << "mobile=" << c.mobile << " S=" << c.per_slot << " fresh=" << c.fresh << " useful=" << c.useful
        << " dc2=" << c.dc2;
  }
}

class PoolUnit : public test::FreshEngine {
 protected:
  void SetUp() override {
    FreshEngine::SetUp();
    core::engine_settings().mtproto_standby_per_active_slot.store(2);
    core::engine_settings().custom_worker_enabled.store(false);  // no fill from these tests
  }
  void TearDown() override {
    core::engine_settings().custom_worker_enabled.store(true);
    shutdown.cancel();
    // Background closes end at once on the sink transport.
    runtime.block_on(rt::sleep_for(100ms));
  }
  StandbySocket socket(std::string host, uint64_t parked_at) {
    return {std::move(host), test::sink_stream("pool.test"), parked_at};
  }

  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
  rt::CancellationToken shutdown;
  WsPoolPtr pool = new_ws_pool_state(shutdown, runtime.executor());
};

TEST_F(PoolUnit, DemandIsFreshForSixHundredSecondsAndDc2AlwaysCounts) {
  const auto t0 = rt::Clock::now();
  record_ws_demand_at(*pool, 4, true, t0);
  record_ws_demand_at(*pool, 4, true, t0);
  EXPECT_EQ(pool->demand.at(frontend::DcTarget{4, true}).count, 2u);
  EXPECT_TRUE(demand_is_fresh_at(*pool, 4, true, t0 + 599s));
  EXPECT_FALSE(demand_is_fresh_at(*pool, 4, true, t0 + 600s));
  EXPECT_FALSE(demand_is_fresh_at(*pool, 4, false, t0));
  EXPECT_EQ(ws_pool_target_at(*pool, 4, true, t0 + 10s), 2);
  EXPECT_EQ(ws_pool_target_at(*pool, 4, true, t0 + 600s), 0);
  EXPECT_EQ(ws_pool_target_at(*pool, 2, false, t0 + 600s), 2);
  bump_ws_demand(*pool, 4, true);
  bump_ws_demand(*pool, 4, true);
  core::engine_settings().mtproto_standby_per_active_slot.store(3);
  EXPECT_EQ(ws_pool_target_at(*pool, 4, true, t0 + 10s), 3);
  // A target nobody asked for gets no entry from a bump.
  bump_ws_demand(*pool, 5, false);
  EXPECT_EQ(pool->demand.count(frontend::DcTarget{5, false}), 0u);
}

TEST_F(PoolUnit, PushStopsAtTheLimit) {
  StandbyPool standby(runtime.executor());
  int refused = 0;
  for (int i = 0; i < 10; ++i)
    if (push_standby_socket(standby, socket("w", 100), kStandbyPoolLimit)) ++refused;
  EXPECT_EQ(standby.ready(), 8u);
  EXPECT_EQ(refused, 2);
}

TEST_F(PoolUnit, PopSkipsAndClosesOldClosedAndForeignSockets) {
  StandbyPool standby(runtime.executor());
  const uint64_t now = 10'000;
  std::vector<ws::WsStreamPtr> conns;
  auto park = [&](std::string host, uint64_t parked_at, bool closed) {
    auto s = socket(std::move(host), parked_at);
    if (closed) s.conn->mark_closed();
    conns.push_back(s.conn);
    push_standby_socket(standby, std::move(s), kStandbyPoolLimit);
  };
  park("w", now - 45, false);     // too old for a take (45 s is the limit)
  park("w", now - 1, true);       // closed by the server
  park("old.w", now - 1, false);  // another Worker host
  park("w", now + 5, false);      // parked in the future: the clock went back
  park("w", now - 44, false);     // the one to take
  park("w", now, false);          // stays
  auto taken = pop_fresh_socket_at(standby, kTakeMaxAgeSecs, std::string_view("w"), now);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->conn, conns[4]);
  EXPECT_EQ(standby.ready(), 1u);
  EXPECT_TRUE(eventually([&] {
    for (int i : {0, 2, 3})
      if (!conns[i]->is_closed()) return false;
    return true;
  }));
  EXPECT_FALSE(conns[4]->is_closed());
  EXPECT_FALSE(conns[5]->is_closed());
  // Without a host any host will do; an empty queue gives nothing.
  auto any = pop_fresh_socket_at(standby, kTakeMaxAgeSecs, std::nullopt, now);
  ASSERT_TRUE(any);
  EXPECT_FALSE(pop_fresh_socket_at(standby, kTakeMaxAgeSecs, std::nullopt, now));
}

TEST_F(PoolUnit, SweepKeepsNegativeAgesAndDropsStaleOrClosed) {
  StandbyPool standby(runtime.executor());
  const uint64_t now = 10'000;
  auto future = socket("w", now + 30);
  auto stale = socket("w", now - 121);
  auto young = socket("w", now - 120);
  auto closed = socket("w", now);
  closed.conn->mark_closed();
  EXPECT_TRUE(standby_is_fresh(future, now));
  EXPECT_FALSE(standby_is_fresh(stale, now));
  EXPECT_TRUE(standby_is_fresh(young, now));
  EXPECT_FALSE(standby_is_fresh(closed, now));
  auto stale_conn = stale.conn;
  for (auto* s : {&future, &stale, &young, &closed})
    push_standby_socket(standby, std::move(*s), kStandbyPoolLimit);
  EXPECT_EQ(sweep_standby_pool(standby, now), 2u);
  EXPECT_EQ(standby.ready(), 2u);
  EXPECT_TRUE(eventually([&] { return stale_conn->is_closed(); }));
}

TEST_F(PoolUnit, DrainEmptiesInOrderAndInFlightNeverGoesBelowZero) {
  StandbyPool standby(runtime.executor());
  push_standby_socket(standby, socket("a", 1), kStandbyPoolLimit);
  push_standby_socket(standby, socket("b", 2), kStandbyPoolLimit);
  EXPECT_EQ(promise_fill_dials(standby, 5), 3u);
  auto drained = drain_standby_pool(standby);
  ASSERT_EQ(drained.size(), 2u);
  EXPECT_EQ(drained[0].host, "a");
  EXPECT_EQ(drained[1].host, "b");
  EXPECT_EQ(standby.ready(), 0u);
  EXPECT_EQ(standby.in_flight(), 0u);
  EXPECT_EQ(promise_fill_dials(standby, 2), 2u);
  release_in_flight(standby, 1);
  EXPECT_EQ(standby.in_flight(), 1u);
  release_in_flight(standby, 5);
  EXPECT_EQ(standby.in_flight(), 0u);
}

// A take's top-up never counts a landing fill's socket twice (parked and
// still coming), so every taken socket is replaced.
TEST_F(PoolUnit, ATopUpRacingALandingFillOwesEveryDial) {
  constexpr uint64_t kWanted = 2;
  StandbyPool standby(runtime.executor());
  const auto conn = test::sink_stream("pool.test");
  const auto land = [&] {
    EXPECT_FALSE(land_fill_socket(standby, StandbySocket{"w", conn, wall_clock_secs()}, kStandbyPoolLimit));
  };
  const auto refill = [&] {
    for (uint64_t i = promise_fill_dials(standby, kWanted); i > 0; --i) land();
  };
  refill();
  const test::TopUpRacer racer{
      .take_and_top_up =
          [&] {
            EXPECT_TRUE(pop_fresh_socket(standby, kTakeMaxAgeSecs, "w"));
            return promise_fill_dials(standby, kWanted);
          },
      .land = land,
      .whole = [&] { return standby.ready() == kWanted && standby.in_flight() == 0; },
      .refill = refill,
  };
  EXPECT_EQ(test::short_rounds_of_top_up_race(racer, 20000), 0);
}

TEST_F(PoolUnit, UpkeepEndsOnTheShutdownSignal) {
  auto upkeep = rt::spawn(runtime.executor(), maintain_ws_pool(pool, pool->token));
  runtime.block_on(rt::sleep_for(50ms));
  EXPECT_FALSE(upkeep.is_finished());
  shutdown.cancel();
  auto joined = runtime.block_on(rt::timeout(2s, upkeep.join()));
  EXPECT_TRUE(joined.ok());
}

// ---- Against the Worker stand-in --------------------------------------------

constexpr const char* kRelayAddress = "127.0.0.77";
constexpr const char* kWorkerHost = "pool.e2e.test";

class PoolWithWorker : public test::FreshEngine {
 protected:
  void SetUp() override {
    FreshEngine::SetUp();
    core::engine_settings().tls_enabled.store(false);
    core::engine_settings().custom_worker_enabled.store(true);
    core::engine_settings().mtproto_standby_per_active_slot.store(2);
    core::cf_proxy_state().write([](core::CfProxyState& s) {
      s.custom_worker = kWorkerHost;
      s.custom_worker_copy = kWorkerHost;
    });
    cf::clear_cooldown(kWorkerHost, cf::CooldownScope::Mtproto);
    relay.control("{\"clear\":true,\"reject\":null,\"acceptHeld\":false}");
  }
  void TearDown() override {
    close_ws_pool(*pool);
    shutdown.cancel();
    // Fills end on the shutdown and closes on the open tunnels: let every
    // detached task go before the runtime.
    EXPECT_TRUE(eventually([&] { return pool.use_count() == 1; }));
    runtime.block_on(rt::sleep_for(200ms));
  }

  nlohmann::json upgrades() const { return nlohmann::json::parse(relay.log()); }
  // Upgrades the stand-in saw for DC 2 with the media flag.
  int dc2_upgrades(const char* media) const {
    int n = 0;
    for (const auto& e : upgrades())
      if (e["query"].value("dc", "") == "2" && e["query"].value("media", "") == media) ++n;
    return n;
  }
  int closed_upgrades() const {
    int n = 0;
    for (const auto& e : upgrades()) n += e.value("closed", false) ? 1 : 0;
    return n;
  }
  bool settled(uint64_t ready) const {
    const auto snap = ws_pool_snapshot(*pool);
    return snap.warm_ready == ready && snap.warm_inflight == 0;
  }
  void prewarm() { runtime.block_on(WsPool::prewarm(pool)); }
  // The task's result, run on `loop`.
  template <class T>
  T run_on(const rt::Executor& loop, rt::Task<T> task) {
    auto joined = runtime.block_on(rt::spawn(loop, std::move(task)).join());
    EXPECT_TRUE(joined);
    return joined ? std::move(*joined) : T{};
  }

  test::RelayStandIn relay{kRelayAddress};
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 4}};
  rt::CancellationToken shutdown;
  WsPoolPtr pool = new_ws_pool_state(shutdown, runtime.executor());
};

TEST_F(PoolWithWorker, PrewarmOpensTwoTunnelsForEachDc2Target) {
  prewarm();
  ASSERT_TRUE(eventually([&] { return settled(4); })) << relay.log();
  EXPECT_EQ(ws_pool_snapshot(*pool), (WsPoolSnapshot{4, 4, 0, 2, 2, 2, 2}));
  EXPECT_EQ(dc2_upgrades("0"), 2) << relay.log();
  EXPECT_EQ(dc2_upgrades("1"), 2) << relay.log();
  for (const auto& e : upgrades()) {
    EXPECT_EQ(e["path"], "/apiws");
    EXPECT_EQ(e["host"], kWorkerHost);
  }
}

TEST_F(PoolWithWorker, TakeIsAHitAndTopsThePoolUp) {
  prewarm();
  ASSERT_TRUE(eventually([&] { return settled(4); })) << relay.log();
  const auto hits = core::engine_counters().load(core::kPoolHits);
  const auto misses = core::engine_counters().load(core::kPoolMisses);
  auto taken = runtime.block_on(take_pooled_socket(pool, 2, false));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->host, kWorkerHost);
  EXPECT_FALSE(taken->conn->is_closed());
  EXPECT_EQ(core::engine_counters().load(core::kPoolHits), hits + 1);
  EXPECT_EQ(core::engine_counters().load(core::kPoolMisses), misses);
  // The top-up dials the one socket the take removed.
  EXPECT_TRUE(eventually([&] { return settled(4) && dc2_upgrades("0") == 3; })) << relay.log();
  // A target nobody parked for is a miss.
  EXPECT_FALSE(runtime.block_on(take_pooled_socket(pool, 3, false)));
  EXPECT_EQ(core::engine_counters().load(core::kPoolMisses), misses + 1);
  runtime.block_on(ws::ws_close_gracefully(taken->conn));
}

TEST_F(PoolWithWorker, TakeDropsStaleAndForeignSocketsCountsAMissAndTopsUp) {
  auto standby = ws_pool_entry(*pool, 2, false);
  const uint64_t now = wall_clock_secs();
  std::vector<ws::WsStreamPtr> conns;
  for (int i = 0; i < 3; ++i) {
    // Two parked 50 s ago for this Worker, one just now for an earlier one.
    StandbySocket s{i < 2 ? std::string(kWorkerHost) : std::string("earlier.worker.test"),
                    test::sink_stream("pool.test"), i < 2 ? now - 50 : now};
    conns.push_back(s.conn);
    push_standby_socket(*standby, std::move(s), kStandbyPoolLimit);
  }
  const auto misses = core::engine_counters().load(core::kPoolMisses);
  EXPECT_FALSE(runtime.block_on(take_pooled_socket(pool, 2, false)));
  EXPECT_EQ(core::engine_counters().load(core::kPoolMisses), misses + 1);
  EXPECT_TRUE(eventually([&] {
    for (const auto& c : conns)
      if (!c->is_closed()) return false;
    return true;
  }));
  EXPECT_TRUE(eventually([&] { return standby->ready() == 2 && standby->in_flight() == 0; })) << relay.log();
  EXPECT_EQ(dc2_upgrades("0"), 2) << relay.log();
}

// A parked tunnel is watched: one the relay closes, or one on which the
// relay sends a frame nobody asked for, leaves the pool at once, so a take
// never hands it to a session.
TEST_F(PoolWithWorker, ParkedTunnelsTheRelayClosesOrSpeaksOnAreDropped) {
  for (const char* poke : {"close", "data"}) {
    SCOPED_TRACE(poke);
    prewarm();
    ASSERT_TRUE(eventually([&] { return settled(4); })) << relay.log();
    relay.control(std::string("{\"toOpen\":\"") + poke + "\"}");
    EXPECT_TRUE(eventually([&] { return ws_pool_snapshot(*pool).warm_ready == 0; })) << relay.log();
    const auto hits = core::engine_counters().load(core::kPoolHits);
    EXPECT_FALSE(runtime.block_on(take_pooled_socket(pool, 2, false)));
    EXPECT_EQ(core::engine_counters().load(core::kPoolHits), hits);
    close_ws_pool(*pool);
    EXPECT_TRUE(eventually([&] { return closed_upgrades() == static_cast<int>(upgrades().size()); }))
        << relay.log();
    relay.control("{\"clear\":true}");
  }
}

// Before its take a session learns which loop serves the tunnel it is
// about to get: the loop of the tunnel the take then hands over, whichever
// of the claimed tunnels is taken first. Sessions on their way at the same
// time claim different tunnels: once every parked tunnel is claimed none is
// named, until a claim is given back. An empty pool names none, and a
// target nobody parked for gains no entry.
TEST_F(PoolWithWorker, TunnelLoopIsTheLoopOfTheTunnelATakeHandsOver) {
  StandbyClaim none;
  EXPECT_FALSE(standby_tunnel_loop(*pool, 2, false, none));
  prewarm();
  ASSERT_TRUE(eventually([&] { return settled(4); })) << relay.log();
  {
    std::vector<StandbyClaim> claims;
    for (;;) {
      StandbyClaim claim;
      if (!standby_tunnel_loop(*pool, 2, false, claim)) break;
      claims.push_back(std::move(claim));
      ASSERT_LE(claims.size(), 64u) << "claims never run out";
    }
    ASSERT_GE(claims.size(), 2u);
    StandbyClaim one_more;
    EXPECT_FALSE(standby_tunnel_loop(*pool, 2, false, one_more)) << "every parked tunnel is claimed";
    claims.back().reset();
    EXPECT_TRUE(standby_tunnel_loop(*pool, 2, false, one_more));
  }
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(eventually([&] { return settled(4); })) << relay.log();
    StandbyClaim first_claim, second_claim;
    const auto first = standby_tunnel_loop(*pool, 2, false, first_claim);
    const auto second = standby_tunnel_loop(*pool, 2, false, second_claim);
    ASSERT_TRUE(first && second);
    // The later claim's take runs first, on its own loop.
    for (const auto& loop : {*second, *first}) {
      auto taken = run_on(loop, take_pooled_socket(pool, 2, false));
      ASSERT_TRUE(taken);
      const auto served_by = taken->conn->transport().socket_executor();
      ASSERT_TRUE(served_by);
      EXPECT_TRUE(rt::same_context(loop, *served_by));
      runtime.block_on(ws::ws_close_gracefully(taken->conn));
    }
  }
  close_ws_pool(*pool);
  EXPECT_FALSE(standby_tunnel_loop(*pool, 2, false, none));
  EXPECT_FALSE(standby_tunnel_loop(*pool, 3, false, none));
  std::shared_lock lock(pool->standby_lock);
  EXPECT_EQ(pool->standby.count(frontend::DcTarget{3, false}), 0u);
}

// Each standby tunnel reserves a seat on its loop for the session that
// will take it there, from its dial until it leaves the pool, so that the
// tunnels spread over the loops; a take gives the reservation up (the
// session's own seat counts instead) and its top-up reserves anew.
TEST_F(PoolWithWorker, StandbyTunnelsReserveSeatsOnTheirLoops) {
  auto reserved = [&] {
    std::vector<unsigned> each;
    for (const auto& seats : runtime.seats()) each.push_back(seats.reserved);
    return each;
  };
  prewarm();
  ASSERT_TRUE(eventually([&] { return settled(4); })) << relay.log();
  EXPECT_EQ(reserved(), (std::vector<unsigned>{1, 1, 1, 1}));
  StandbyClaim claim;
  const auto loop = standby_tunnel_loop(*pool, 2, false, claim);
  ASSERT_TRUE(loop);
  auto taken = run_on(*loop, take_pooled_socket(pool, 2, false));
  ASSERT_TRUE(taken);
  ASSERT_TRUE(eventually([&] { return settled(4); })) << relay.log();
  EXPECT_EQ(reserved(), (std::vector<unsigned>{1, 1, 1, 1}));
  runtime.block_on(ws::ws_close_gracefully(taken->conn));
  close_ws_pool(*pool);
  EXPECT_TRUE(eventually([&] { return reserved() == std::vector<unsigned>{0, 0, 0, 0}; }));
}

// Of the loops whose parked tunnels are not all claimed, a claim names the
// one that seats the fewest sessions, whatever the queue's order.
TEST_F(PoolWithWorker, AClaimNamesTheTunnelLoopThatSeatsTheFewestSessions) {
  prewarm();
  ASSERT_TRUE(eventually([&] { return settled(4); })) << relay.log();
  // Claims are made on a worker, where the seats are known.
  auto claim_on_worker = [&](StandbyClaim& claim) {
    return run_on(runtime.next_loop(),
                  [](WsPoolPtr pool, StandbyClaim& claim) -> rt::Task<std::optional<rt::Executor>> {
                    co_return standby_tunnel_loop(*pool, 2, false, claim);
                  }(pool, claim));
  };
  StandbyClaim probe;
  const auto front = claim_on_worker(probe);
  ASSERT_TRUE(front);
  probe.reset();
  // The loop of the queue's first tunnel seats a session: the other goes first.
  rt::LoopSeat busy = runtime.seat_on(*front, rt::SeatKind::Session);
  StandbyClaim first, second;
  const auto first_loop = claim_on_worker(first);
  const auto second_loop = claim_on_worker(second);
  ASSERT_TRUE(first_loop && second_loop);
  EXPECT_FALSE(rt::same_context(*first_loop, *front));
  EXPECT_TRUE(rt::same_context(*second_loop, *front));
}

// A take on a loop that serves none of the target's parked tunnels hands
// one over only from a loop that seats fewer sessions than its own (the
// taking session's seat counted): its relay moves there for good, and a
// move onto a loop as busy as the one it leaves would leave the loops
// uneven. Otherwise the take is a miss and the tunnels stay parked.
TEST_F(PoolWithWorker, ATakeMovesASessionOnlyOntoALoopThatSeatsFewer) {
  prewarm();
  ASSERT_TRUE(eventually([&] { return settled(4); })) << relay.log();
  std::vector<rt::Executor> tunnel_loops;
  {
    StandbyClaim first, second;
    for (auto* claim : {&first, &second}) {
      const auto loop = standby_tunnel_loop(*pool, 2, false, *claim);
      ASSERT_TRUE(loop);
      tunnel_loops.push_back(*loop);
    }
  }
  ASSERT_FALSE(rt::same_context(tunnel_loops[0], tunnel_loops[1]));
  rt::Executor own = runtime.next_loop();
  for (int i = 0; i < 8 && (rt::same_context(own, tunnel_loops[0]) || rt::same_context(own, tunnel_loops[1]));
       ++i)
    own = runtime.next_loop();
  ASSERT_FALSE(rt::same_context(own, tunnel_loops[0]) || rt::same_context(own, tunnel_loops[1]));
  std::vector<rt::LoopSeat> seats;
  for (const auto& loop : {own, tunnel_loops[0], tunnel_loops[1]})
    seats.push_back(runtime.seat_on(loop, rt::SeatKind::Session));

  const auto hits = core::engine_counters().load(core::kPoolHits);
  const auto misses = core::engine_counters().load(core::kPoolMisses);
  EXPECT_FALSE(run_on(own, take_pooled_socket(pool, 2, false)))
      << "each tunnel's loop seats as many sessions";
  EXPECT_EQ(core::engine_counters().load(core::kPoolMisses), misses + 1);
  EXPECT_EQ(ws_pool_snapshot(*pool).warm_ready, 4u);

  seats.push_back(runtime.seat_on(own, rt::SeatKind::Session));
  auto taken = run_on(own, take_pooled_socket(pool, 2, false));
  ASSERT_TRUE(taken);
  EXPECT_EQ(core::engine_counters().load(core::kPoolHits), hits + 1);
  const auto served_by = taken->conn->transport().socket_executor();
  ASSERT_TRUE(served_by);
  EXPECT_TRUE(rt::same_context(*served_by, tunnel_loops[0]) || rt::same_context(*served_by, tunnel_loops[1]));
  runtime.block_on(ws::ws_close_gracefully(taken->conn));
}

// A taken tunnel carries the session's traffic although it was watched
// while parked.
TEST_F(PoolWithWorker, TakenTunnelStillRelays) {
  prewarm();
  ASSERT_TRUE(eventually([&] { return settled(4); })) << relay.log();
  auto taken = runtime.block_on(take_pooled_socket(pool, 2, false));
  ASSERT_TRUE(taken);
  ASSERT_FALSE(taken->conn->is_closed());
  // An init the stand-in accepts and three bytes it answers.
  std::vector<uint8_t> first(64, 0);
  first.insert(first.end(), {'a', 'b', 'c'});
  ASSERT_TRUE(runtime.block_on(ws::ws_send(taken->conn, first)));
  auto reply = runtime.block_on(ws::ws_poll_read_frame(taken->conn));
  ASSERT_TRUE(reply) << relay.log();
  EXPECT_EQ(reply->size(), 3u);
  EXPECT_FALSE(taken->conn->is_closed());
  runtime.block_on(ws::ws_close_gracefully(taken->conn));
}

TEST_F(PoolWithWorker, CloseClosesEveryParkedTunnel) {
  prewarm();
  ASSERT_TRUE(eventually([&] { return settled(4); })) << relay.log();
  close_ws_pool(*pool);
  EXPECT_EQ(ws_pool_snapshot(*pool).warm_ready, 0u);
  EXPECT_TRUE(eventually([&] { return closed_upgrades() == 4; })) << relay.log();
  // The targets stay and a new prewarm fills them again.
  prewarm();
  EXPECT_TRUE(eventually([&] { return settled(4); })) << relay.log();
}

TEST_F(PoolWithWorker, CloseWhileFillsDialParksNothing) {
  // The stand-in answers no upgrade until told: the four fills are still
  // dialling when the pool closes.
  relay.control("{\"acceptHeld\":true}");
  prewarm();
  ASSERT_TRUE(eventually([&] { return upgrades().size() == 4; })) << relay.log();
  EXPECT_EQ(ws_pool_snapshot(*pool).warm_inflight, 4u);
  close_ws_pool(*pool);
  EXPECT_EQ(ws_pool_snapshot(*pool).warm_inflight, 0u);
  relay.control("{\"acceptHeld\":false}");
  // Every fill has ended (only the test holds the pool) and every tunnel is
  // closed: nothing was parked and the units the fills gave back did not
  // take in_flight below 0.
  EXPECT_TRUE(eventually([&] { return pool.use_count() == 1 && closed_upgrades() == 4; }, 30s))
      << relay.log();
  const auto snap = ws_pool_snapshot(*pool);
  EXPECT_EQ(snap.warm_ready, 0u);
  EXPECT_EQ(snap.warm_inflight, 0u);
}

TEST_F(PoolWithWorker, TenSocketsForOnePoolParkEight) {
  auto standby = ws_pool_entry(*pool, 2, false);
  ASSERT_EQ(promise_fill_dials(*standby, 10), 10u);
  runtime.block_on(prewarm_dc_target(pool, standby, 2, false, 10, pool->epoch.load(), pool->fill_token));
  ASSERT_TRUE(eventually([&] { return standby->in_flight() == 0 && upgrades().size() == 10; }))
      << relay.log();
  EXPECT_EQ(standby->ready(), 8u);
  EXPECT_TRUE(eventually([&] { return closed_upgrades() == 2; })) << relay.log();
}

TEST_F(PoolWithWorker, PrewarmWaitsForAQueuedUserFlow) {
  auto& budget = net::dial_budget();
  budget->set_fixed_limits(net::DialLimits{1, 1});
  auto permit = runtime.block_on(budget->acquire(net::DialFlowClass::UserFlow));
  ASSERT_TRUE(permit);
  auto waiter = rt::spawn(runtime.executor(), [](std::shared_ptr<net::DialBudget> b) -> rt::Task<void> {
    auto queued = co_await b->acquire(net::DialFlowClass::UserFlow);
    (void)queued;
  }(budget));
  ASSERT_TRUE(eventually([&] { return runtime.block_on(budget->snapshot()).waiting_user == 1; }));
  std::string text;
  {
    test::StderrCapture capture;
    prewarm();
    text = capture.text();
  }
  EXPECT_NE(text.find("WsPool::prewarm: skipped (dial budget busy or queued user flow)\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("[DEBUG] WsPool::prewarm"), std::string::npos) << text;
  EXPECT_EQ(ws_pool_snapshot(*pool).warm_inflight, 0u);
  { auto released = std::move(permit); }
  runtime.block_on(waiter.join());
  budget->set_fixed_limits(std::nullopt);
  runtime.block_on(rt::sleep_for(200ms));
  EXPECT_TRUE(upgrades().empty()) << relay.log();
}

TEST_F(PoolWithWorker, CoolingWorkerStopsThePrewarm) {
  core::set_verbose_logging(true);
  cf::UpgradeRejection rejection{429, {{"retry-after", "30"}}};
  cf::record_rate_limit(kWorkerHost, cf::CooldownScope::Mtproto, &rejection);
  std::string text;
  {
    test::StderrCapture capture;
    prewarm();
    text = capture.text();
  }
  core::set_verbose_logging(false);
  cf::clear_cooldown(kWorkerHost, cf::CooldownScope::Mtproto);
  EXPECT_NE(text.find("[DEBUG] WsPool::prewarm: skipped (user worker is in cooldown)\n"), std::string::npos)
      << text;
  EXPECT_EQ(ws_pool_snapshot(*pool).warm_inflight, 0u);
}

// The engine's own session: StartProxy prewarms the pools of the Worker,
// StopProxy closes every parked tunnel.
TEST_F(PoolWithWorker, StopProxyClosesEveryParkedTunnel) {
  SetWorkerHost(1, kWorkerHost);
  const uint16_t port = test::free_loopback_port();
  ASSERT_EQ(StartProxy("127.0.0.1", port, "", "0123456789abcdef0123456789abcdef", 0), 0);
  EXPECT_TRUE(eventually([&] { return dc2_upgrades("0") == 2 && dc2_upgrades("1") == 2; })) << relay.log();
  EXPECT_EQ(closed_upgrades(), 0) << relay.log();
  EXPECT_EQ(StopProxy(), 0);
  EXPECT_TRUE(eventually([&] { return closed_upgrades() == 4; })) << relay.log();
}

}  // namespace
}  // namespace zelpor::mtproto
