/*
 * Checks how long a Cloudflare host is left alone after a failure. Two kinds of hold are involved:
 * cooldowns, kept per scope and host and lengthened by repeated strikes, and recovery circuits,
 * kept per host and tied to a network generation. Host names and Retry-After headers are first
 * reduced to a key and a number of seconds, which feed the tables; a query then takes the longer
 * of the two holds. The table tests pass in their own time points and never sleep. The engine
 * tests use the process-wide tables and the real clock, and compare log output exactly.
 */
#include "cloudflare/cooldowns.h"

#include <gtest/gtest.h>

#include "cloudflare/learned_state.h"

#include "core/settings.h"
#include "core/counters.h"
#include "core/log.h"

namespace zelpor::cf {
namespace {

using std::chrono::seconds;

// A scope prefix, outer spaces, trailing dots and capitals go, and so does a leading kws label
// with a number: "socks5: KWS3.Host.Test." becomes "host.test". The label stays when it has no
// number (kws), has a letter before it (kwsa2), or is the whole name (kws5), where nothing would
// be left.
TEST(CooldownHost, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"socks5: KWS3.Host.Test.", "host.test"},
      {"kws.host.test", "kws.host.test"},
      {"kwsa2.host.test", "kwsa2.host.test"},
      {"kws5", "kws5"},
      {"mtproto:kws2-1.host.test", "host.test"},
      {"  ", ""},
      {"host.test...", "host.test"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cooldown_host(in), out) << in;
}

// Names that differ in their numbered kws label share a key, so a 429 on one holds its siblings
// too. The global scope has no prefix, and a blank host gives an empty key instead of a bare
// prefix.
TEST(CooldownKey, ScopePrefixes) {
  EXPECT_EQ(cooldown_key("kws2.host.test", CooldownScope::Mtproto), "mtproto:host.test");
  EXPECT_EQ(cooldown_key("kws2.host.test", CooldownScope::Socks5), "socks5:host.test");
  EXPECT_EQ(cooldown_key("kws2.host.test", CooldownScope::Global), "host.test");
  EXPECT_EQ(cooldown_key(" ", CooldownScope::Mtproto), "");
}

// A null value leaves the header out, while an empty string adds a header with an empty value; the
// tests need both.
UpgradeRejection rejection_with_retry_after(const char* value) {
  UpgradeRejection r{429, {{"content-type", "text/plain"}}};
  if (value) r.headers.emplace_back("retry-after", value);
  return r;
}

// Whole seconds are accepted, with outer spaces and a plus sign. Negative numbers, dates, units
// and numbers too large for 64 bits give 0, which the cooldown table takes as "no wish given". The
// 600 passes unchanged because the cap is applied later, by the table's record().
TEST(RetryAfter, Table) {
  const std::pair<const char*, uint64_t> cases[] = {
      {"120", 120},
      {" +7 ", 7},
      {"0", 0},
      {"-5", 0},
      {"", 0},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 0},
      {"99999999999999999999", 0},
      {"12s", 0},
      {"600", 600},
  };
  for (const auto& [value, secs] : cases) {
    const auto r = rejection_with_retry_after(value);
    EXPECT_EQ(retry_after_secs(&r), secs) << value;
  }
  const auto missing = rejection_with_retry_after(nullptr);
  EXPECT_EQ(retry_after_secs(&missing), 0u);
  EXPECT_EQ(retry_after_secs(nullptr), 0u);
  const UpgradeRejection wrong_case{429, {{"Retry-After", "30"}}};
  EXPECT_EQ(retry_after_secs(&wrong_case), 0u);  // names are stored lower case
}

class CooldownTableTest : public testing::Test {
 protected:
  // A fixed moment well away from the clock's zero point; the results depend on differences alone.
  Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1000);
  CooldownTable table;
};

TEST_F(CooldownTableTest, LadderWhileRunning) {
  // Each strike doubles the length, 45, 90, 180, and the next doubling to 360 is held at 300.
  const uint64_t lengths[] = {45, 90, 180, 300, 300};
  Clock::time_point now = t0;
  for (uint32_t strike = 1; strike <= 5; ++strike) {
    const auto outcome = table.record("k", 0, now);
    EXPECT_EQ(outcome.length_secs, lengths[strike - 1]);
    EXPECT_EQ(outcome.strikes, strike);
    now += seconds(10);  // each next strike arrives while the previous still runs
  }
}

TEST_F(CooldownTableTest, StrikeAfterEndStartsAgain) {
  table.record("k", 0, t0);
  table.record("k", 0, t0 + seconds(1));  // 90 s, strike 2
  // Strike 2 began at 1 s and ran for 90 s, so it ended at 91 s. At 200 s nothing is running, and
  // the count starts again from 1.
  const auto outcome = table.record("k", 0, t0 + seconds(200));
  EXPECT_EQ(outcome.length_secs, 45u);
  EXPECT_EQ(outcome.strikes, 1u);
}

TEST_F(CooldownTableTest, RetryAfterCappedAndNeverShortens) {
  EXPECT_EQ(table.record("k", 120, t0).length_secs, 120u);
  EXPECT_EQ(table.remaining("k", t0), seconds(120));
  // This strike would end at 20 + 10 = 30 s, but the first one runs until 120 s and the later end
  // stays, leaving 100 s. The outcome still reports the 10 s asked for, so length_secs is not
  // always the time left.
  const auto shorter = table.record("k", 10, t0 + seconds(20));
  EXPECT_EQ(shorter.length_secs, 10u);
  EXPECT_EQ(shorter.strikes, 2u);
  EXPECT_EQ(table.remaining("k", t0 + seconds(20)), seconds(100));
  // A server's wish is capped at the same 300 s as the ladder.
  EXPECT_EQ(table.record("other", 600, t0).length_secs, 300u);
}

TEST_F(CooldownTableTest, EndedEntryIsRemovedOnQuery) {
  table.record("k", 0, t0);
  EXPECT_EQ(table.remaining("k", t0 + seconds(44)), seconds(1));
  // The end itself no longer counts as held: at 44 s one second is left, at 45 s none. This query
  // also erases the entry, so the size check must follow it.
  EXPECT_EQ(table.remaining("k", t0 + seconds(45)), Clock::duration::zero());
  EXPECT_EQ(table.size(), 0u);
  table.record("k", 0, t0);
  table.clear("k");
  EXPECT_EQ(table.remaining("k", t0), Clock::duration::zero());
}

TEST(RecoveryCircuitTableTest, LaterEndStaysWithNewReasonAndStage) {
  RecoveryCircuitTable circuits;
  const auto t0 = Clock::time_point{} + std::chrono::hours(5);
  circuits.open("h", seconds(25), "HTTP upgrade rejected", 3, EstablishmentStage::Wss, t0);
  // The second circuit would end 5 s sooner, so the end of the first is kept, while reason and
  // stage come from the latest failure.
  circuits.open("h", seconds(20), "relay ACK failed", 3, EstablishmentStage::Ready, t0);
  EXPECT_EQ(circuits.remaining("h", 3, t0), seconds(25));
  const auto circuit = circuits.find("h");
  ASSERT_TRUE(circuit);
  EXPECT_EQ(circuit->reason, "relay ACK failed");
  EXPECT_EQ(circuit->stage, EstablishmentStage::Ready);
}

TEST(RecoveryCircuitTableTest, NetworkGenerationRules) {
  RecoveryCircuitTable circuits;
  const auto t0 = Clock::time_point{} + std::chrono::hours(5);
  circuits.open("five", seconds(30), "r", 5, EstablishmentStage::Tcp, t0);
  circuits.open("any", seconds(30), "r", 0, EstablishmentStage::Tcp, t0);
  EXPECT_EQ(circuits.remaining("five", 5, t0), seconds(30));
  // A circuit opened under generation 5 says nothing about the network of generation 6, so it
  // doesn't hold there.
  EXPECT_EQ(circuits.remaining("five", 6, t0), Clock::duration::zero());
  EXPECT_EQ(circuits.size(), 2u);  // stays in the table
  // Zero on either side matches any generation: here the query has it, in the next check the
  // circuit was opened with it.
  EXPECT_EQ(circuits.remaining("five", 0, t0), seconds(30));
  EXPECT_EQ(circuits.remaining("any", 6, t0), seconds(30));
  // Unlike a cooldown query, this one erases nothing, so a zero result doesn't mean that the entry
  // is gone.
  EXPECT_EQ(circuits.remaining("any", 6, t0 + seconds(31)), Clock::duration::zero());
  EXPECT_EQ(circuits.size(), 2u);  // ended circuits stay too
}

TEST(CooldownRemaining, LongerOfCircuitAndCooldown) {
  CfHoldTables tables;
  const auto t0 = Clock::time_point{} + std::chrono::hours(5);
  // The context carries the time, the network generation and the custom worker host, which is
  // empty here so that no host is exempt.
  HoldContext context{t0, 2, ""};
  tables.circuits.open("host.test", seconds(30), "r", 2, EstablishmentStage::Wss, t0);
  tables.cooldowns.record(cooldown_key("kws2.host.test", CooldownScope::Mtproto), 0, t0);
  EXPECT_EQ(cooldown_remaining_in(tables, "kws4.host.test", CooldownScope::Mtproto, context), seconds(45));
  // The cooldown was recorded for the other scope, so the circuit's 30 s are what remains.
  // Circuits hold in both scopes.
  EXPECT_EQ(cooldown_remaining_in(tables, "host.test", CooldownScope::Socks5, context), seconds(30));
  context.now = t0 + seconds(40);
  // At 40 s the 30 s circuit is over and 45 - 40 = 5 s of the cooldown are left.
  EXPECT_EQ(cooldown_remaining_in(tables, "host.test", CooldownScope::Mtproto, context), seconds(5));
  EXPECT_EQ(cooldown_remaining_in(tables, "", CooldownScope::Mtproto, context), Clock::duration::zero());
}

TEST(CooldownRemaining, WorkerHostIgnoresCircuitButNotCooldown) {
  CfHoldTables tables;
  const auto t0 = Clock::time_point{} + std::chrono::hours(5);
  // Written in capitals while the queries use lower case: the worker is recognised regardless of
  // case.
  const HoldContext context{t0, 1, "My.Worker.Test"};
  tables.circuits.open("my.worker.test", seconds(30), "r", 1, EstablishmentStage::Wss, t0);
  EXPECT_EQ(cooldown_remaining_in(tables, "my.worker.test", CooldownScope::Mtproto, context),
            Clock::duration::zero());
  tables.cooldowns.record(cooldown_key("my.worker.test", CooldownScope::Mtproto), 0, t0);
  EXPECT_EQ(cooldown_remaining_in(tables, "my.worker.test", CooldownScope::Mtproto, context), seconds(45));
}

// The engine-wide operations: counters, log lines, and the Worker rule.
class EngineCooldowns : public testing::Test {
 protected:
  // The expected log lines are debug lines, so verbose logging must be on. The spaces around the
  // worker host check that it is trimmed before it is compared.
  void SetUp() override {
    core::set_verbose_logging(true);
    core::cf_proxy_state().write([](core::CfProxyState& s) { s.custom_worker = " w.worker.test "; });
  }
  void TearDown() override {
    core::set_verbose_logging(false);
    core::cf_proxy_state().write([](core::CfProxyState& s) { s.custom_worker.clear(); });
    learned_state().clear_recovery_circuits();
  }
};

TEST_F(EngineCooldowns, RecordRateLimitCountsAndLogs) {
  auto& counters = core::engine_counters();
  const auto mtproto_before = counters.load(core::kMtproto429Hits);
  const auto socks_before = counters.load(core::kSocks5429Hits);
  const auto r = rejection_with_retry_after("120");
  testing::internal::CaptureStderr();
  record_rate_limit("kws2.ratelimited.test", CooldownScope::Mtproto, &r);
  record_rate_limit("kws2.ratelimited.test", CooldownScope::Socks5, nullptr);
  record_rate_limit("kws2.ratelimited.test", CooldownScope::Global, nullptr);
  // A blank host is ignored entirely: no log line appears, and the MTProto counter below rises by
  // one, not two.
  record_rate_limit("  ", CooldownScope::Mtproto, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[DEBUG]  CF cooldown [mtproto] ratelimited.test: 120s after 429 (strike 1)\n"
            "[DEBUG]  CF cooldown [socks5] ratelimited.test: 45s after 429 (strike 1)\n"
            "[DEBUG]  CF cooldown [global] ratelimited.test: 45s after 429 (strike 1)\n");
  EXPECT_EQ(counters.load(core::kMtproto429Hits), mtproto_before + 1);
  EXPECT_EQ(counters.load(core::kSocks5429Hits), socks_before + 1);
  // The real clock runs here, so the checks leave room below the full 120 and 45 s.
  EXPECT_GT(cooldown_remaining("ratelimited.test", CooldownScope::Mtproto), seconds(100));
  // Clearing through a sibling name reaches the same key, but just in the given scope; the SOCKS5
  // cooldown must survive.
  clear_cooldown("kws1.ratelimited.test", CooldownScope::Mtproto);
  EXPECT_EQ(cooldown_remaining("ratelimited.test", CooldownScope::Mtproto), Clock::duration::zero());
  EXPECT_GT(cooldown_remaining("ratelimited.test", CooldownScope::Socks5), seconds(40));
}

TEST_F(EngineCooldowns, CircuitRefusedForWorker) {
  testing::internal::CaptureStderr();
  // Reduces to the custom worker's host, so the request is refused with a log line and no circuit
  // is stored.
  open_recovery_circuit("kws2.w.worker.test", seconds(30), "HTTP upgrade rejected", 0,
                        EstablishmentStage::Wss);
  open_recovery_circuit("relay.test", seconds(20), "relay ACK failed", 7, EstablishmentStage::Ready);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[DEBUG]  Suppressing recovery circuit cooldown for primary custom worker "
            "w.worker.test\n"
            "[DEBUG]  CF recovery circuit relay.test: 20s (stage=Ready, net=7, relay ACK failed)\n");
  EXPECT_FALSE(cf_hold_tables().circuits.find("w.worker.test"));
  ASSERT_TRUE(cf_hold_tables().circuits.find("relay.test"));
  // Closing applies the same reduction as opening, so a differently written name finds the entry.
  close_recovery_circuit("KWS3.Relay.Test");
  EXPECT_FALSE(cf_hold_tables().circuits.find("relay.test"));
}

// A 429 is logged as a warning and other failures as errors, while a connection reset leaves no
// line in this output.
TEST(LogRaceFailure, Severity) {
  testing::internal::CaptureStderr();
  log_race_failure("[2] race fail a.test: http 429", RaceFailureKind::RateLimited);
  log_race_failure("[2] race fail b.test: Connection refused (os error 111)", RaceFailureKind::Other);
  log_race_failure("[2] race fail c.test: reset", RaceFailureKind::ConnectionReset);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[WARN] [2] race fail a.test: http 429\n"
            "[ERROR] [2] race fail b.test: Connection refused (os error 111)\n");
}

}  // namespace
}  // namespace zelpor::cf
