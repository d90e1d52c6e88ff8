/*
 * Checks the TLS handshake statistics kept per host: tests record successes and failures, take a
 * snapshot with tls_observability_status() and compare its counters, ratios and JSON form. The
 * records live in core_state(), which outlasts a single test, so the fixture clears them around
 * each one.
 */
#include "core/tls_stats.h"

#include <gtest/gtest.h>

#include "core/core_state.h"

namespace zelpor::core {
namespace {

class TlsStats : public testing::Test {
 protected:
  // Clearing on both sides keeps a test from seeing earlier records and from leaving its own
  // behind.
  void SetUp() override { core_state().clear_tls_host_stats(); }
  void TearDown() override { core_state().clear_tls_host_stats(); }
};

// With no handshakes the ratio is written as 0.0, not as the result of a division by zero.
TEST_F(TlsStats, EmptyStore) {
  EXPECT_EQ(write_tls_observability(tls_observability_status()),
            R"({"current_network_generation":1,"total_full_handshakes":0,)"
            R"("total_resumed_handshakes":0,"total_handshake_failures":0,)"
            R"("global_resumption_ratio":0.0,"hosts":[]})");
}

TEST_F(TlsStats, FailureThenSuccessesAndGenerations) {
  // The 7 passed with the failure stays out of the duration figures: the minimum is still 0 here,
  // and the total below is 30 + 10 = 40.
  record_tls_handshake_failure("relay.example", 1, 7, "handshake_timeout");
  auto status = tls_observability_status();
  ASSERT_EQ(status.hosts.size(), 1u);
  const auto& failed = status.hosts[0];
  EXPECT_EQ(failed.full_handshakes, 0u);
  EXPECT_EQ(failed.handshake_failures, 1u);
  EXPECT_EQ(failed.min_duration_ms, 0u);
  EXPECT_EQ(failed.avg_duration_ms, 0.0);
  EXPECT_EQ(failed.last_handshake_kind, "failed");
  EXPECT_EQ(failed.last_error, "handshake_timeout");

  record_tls_handshake("relay.example", 1, HandshakeKind::Full, 30);
  record_tls_handshake("relay.example", 1, HandshakeKind::Resumed, 10);
  record_tls_handshake("other.example", 2, HandshakeKind::FullAfterHelloRetry, 5);
  status = tls_observability_status();
  ASSERT_EQ(status.hosts.size(), 2u);
  EXPECT_EQ(status.hosts[0].hostname, "other.example");  // newer generation first
  EXPECT_EQ(status.hosts[0].last_handshake_kind, "full_hrr");
  EXPECT_EQ(status.hosts[0].full_handshakes, 1u);
  const auto& r = status.hosts[1];
  EXPECT_EQ(r.total_duration_ms, 40u);
  EXPECT_EQ(r.min_duration_ms, 10u);
  EXPECT_EQ(r.max_duration_ms, 30u);
  // The average divides by the two successes, 40 / 2; the failure is not in the divisor.
  EXPECT_EQ(r.avg_duration_ms, 20.0);
  EXPECT_EQ(r.resumption_ratio, 0.5);
  // A later success clears the error text but not the failure count.
  EXPECT_EQ(r.last_error, std::nullopt);
  EXPECT_EQ(status.total_full_handshakes, 2u);
  EXPECT_EQ(status.total_resumed_handshakes, 1u);
  EXPECT_EQ(status.total_handshake_failures, 1u);
  // One resumed handshake out of three successes over both hosts. Counting the failure as well
  // would give 1/4.
  EXPECT_NEAR(status.global_resumption_ratio, 1.0 / 3.0, 1e-12);

  auto json = write_tls_observability(status);
  EXPECT_NE(json.find(R"({"hostname":"relay.example","network_generation":1,"full_handshakes":1,)"
                      R"("resumed_handshakes":1,"handshake_failures":1,"total_duration_ms":40,)"
                      R"("min_duration_ms":10,"max_duration_ms":30,"avg_duration_ms":20.0,)"
                      R"("resumption_ratio":0.5,"last_handshake_kind":"resumed",)"
                      R"("last_duration_ms":10,"last_error":null})"),
            std::string::npos)
      << json;
}

// A minimum of 0 stands for "none yet", so a handshake of 0 ms does not fix it and the following
// 12 does. NotReported is counted as a full handshake, hence 2.
TEST_F(TlsStats, ZeroDurationKeepsMinimumOpen) {
  record_tls_handshake("h", 1, HandshakeKind::NotReported, 0);
  record_tls_handshake("h", 1, HandshakeKind::Full, 12);
  auto status = tls_observability_status();
  EXPECT_EQ(status.hosts[0].min_duration_ms, 12u);
  EXPECT_EQ(status.hosts[0].full_handshakes, 2u);
}

}  // namespace
}  // namespace zelpor::core
