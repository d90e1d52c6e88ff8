// Session lifecycle bookkeeping inside the engine: generations, counters,
// the stored secret, failure codes and texts, and the two network resets.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/counters.h"
#include "core/generations.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/state.h"
#include "engine/loopback.h"
#include "engine/session.h"
#include "engine/stderr_capture.h"

namespace zelpor::engine {
namespace {

using testing::StderrCapture;

const char* kSecret = "0123456789abcdef0123456789abcdef";

class Session : public ::testing::Test {
 protected:
  void TearDown() override { StopProxy(); }
};

// A start moves the configuration generation twice: its own bump and the
// one of the proxy-domain list it loads.
constexpr uint64_t kStartMoves = 2;

TEST_F(Session, ConfigurationGenerationMovesOnEveryStartAndOnlyOnARealStop) {
  StderrCapture err;
  const auto before = core::snapshot_generations();
  ASSERT_EQ(StartProxy("127.0.0.1", testing::free_port(), "", kSecret, 0), 0);
  EXPECT_EQ(core::snapshot_generations().configuration, before.configuration + kStartMoves);
  ASSERT_EQ(StartSocks5Proxy("127.0.0.1", testing::free_port(), 0), 0);
  EXPECT_EQ(core::snapshot_generations().configuration, before.configuration + 2 * kStartMoves);
  StopProxy();
  const auto stopped = core::snapshot_generations();
  EXPECT_EQ(stopped.configuration, before.configuration + 2 * kStartMoves + 1);
  StopProxy();
  EXPECT_EQ(core::snapshot_generations(), stopped);
  // A failed start moves it too.
  EXPECT_EQ(StartProxy("", 1, "", kSecret, 0), -5);
  EXPECT_EQ(core::snapshot_generations().configuration, before.configuration + 3 * kStartMoves + 1);
}

TEST_F(Session, StopZeroesSessionCountersButNotTheVpnOnes) {
  StderrCapture err;
  ASSERT_EQ(StartSocks5Proxy("127.0.0.1", testing::free_port(), 0), 0);
  auto& counters = core::engine_counters();
  counters.add(core::kConnectionsTotal, 5);
  counters.add(core::kTxBytes, 100);
  counters.add(core::kVpnBytesUp, 7);
  StopProxy();
  EXPECT_EQ(counters.load(core::kConnectionsTotal), 0);
  EXPECT_EQ(counters.load(core::kTxBytes), 0);
  EXPECT_EQ(counters.load(core::kVpnBytesUp), 7);
}

TEST_F(Session, WellFormedSecretIsStoredAndAnythingElseIgnored) {
  StderrCapture err;
  const std::string upper = "ABCDEF0123456789ABCDEF0123456789";
  ASSERT_EQ(StartProxy("127.0.0.1", testing::free_port(), "", upper.c_str(), 0), 0);
  EXPECT_EQ(core::mtproto_secret().get(), upper);
  for (const char* bad : {"dd0123456789abcdef0123456789abcdef", "xyz", "", "0123456789abcdef0123456789abcde"}) {
    ASSERT_EQ(StartProxy("127.0.0.1", testing::free_port(), "", bad, 0), 0);
    EXPECT_EQ(core::mtproto_secret().get(), upper) << bad;
  }
}

TEST_F(Session, VerboseFollowsTheLastStart) {
  StderrCapture err;
  ASSERT_EQ(StartProxy("127.0.0.1", testing::free_port(), "", kSecret, 7), 0);
  EXPECT_TRUE(core::verbose_logging());
  EXPECT_TRUE(err.wait_for(
      "[DEBUG] Balancer background loop started (on-demand mode; background racing disabled)\n"));
  ASSERT_EQ(StartSocks5Proxy("127.0.0.1", testing::free_port(), 0), 0);
  EXPECT_FALSE(core::verbose_logging());
}

TEST(ReportBindFailure, CodesAndTexts) {
  struct Row {
    BindFailure failure;
    int code;
    std::string message;
  };
  const std::vector<Row> rows = {
      {ListenerBindError{"127.0.0.1:1443", rt::IoError::from_os(EADDRINUSE)}, -3,
       "MTProto listen on 127.0.0.1:1443 failed: Address already in use (os error 98)"},
      {ListenerBindError{"127.0.0.1:80", rt::IoError::from_os(EACCES)}, -4,
       "MTProto listen on 127.0.0.1:80 failed: Permission denied (os error 13)"},
      {ListenerBindError{"127.0.0.9:80", rt::IoError::from_os(EADDRNOTAVAIL)}, -5,
       "MTProto listen on 127.0.0.9:80 failed: Cannot assign requested address (os error 99)"},
      {ListenerBindError{":1", rt::IoError::with_text(rt::IoErrorKind::InvalidInput, "bad")}, -5,
       "MTProto listen on :1 failed: bad (InvalidInput)"},
      {ListenerBindError{"x", rt::IoError::from_kind(rt::IoErrorKind::PermissionDenied)}, -4,
       "MTProto listen on x failed: permission denied (PermissionDenied)"},
      {ListenerEndedBeforeReport{"[::1]:1443"}, -5,
       "MTProto listen on [::1]:1443 aborted before bind completed"},
  };
  for (const auto& row : rows) {
    StderrCapture err;
    EXPECT_EQ(report_bind_failure("MTProto", row.failure), row.code);
    EXPECT_EQ(core::last_error().get(), row.message);
    EXPECT_EQ(err.text(), "[ERROR] " + row.message + "\n");
  }
}

TEST_F(Session, ResetNetworkSocketsMovesRoutingAndLogsOnlyWithASession) {
  StderrCapture err;
  auto before = core::snapshot_generations();
  ResetNetworkSockets("emergency kill all sockets");
  EXPECT_EQ(core::snapshot_generations().routing, before.routing + 1);
  EXPECT_EQ(err.text(), "");
  ASSERT_EQ(StartProxy("127.0.0.1", testing::free_port(), "", kSecret, 0), 0);
  ResetNetworkSockets("external/network-generation reset");
  EXPECT_TRUE(err.wait_for(
      "ResetNetworkSockets: last-level reset reason=external/network-generation reset (preserving "
      "addr cache, active worker, and 429 backoff)\n"));
}

TEST_F(Session, ResetNetworkRoutingNeedsACurrentSnapshot) {
  StderrCapture err;
  ASSERT_EQ(StartSocks5Proxy("127.0.0.1", testing::free_port(), 0), 0);
  const auto stale = core::snapshot_generations();
  ResetNetworkSockets("x");
  EXPECT_FALSE(reset_network_routing(stale, "late"));
  const auto current = core::snapshot_generations();
  EXPECT_TRUE(reset_network_routing(current, "rotate"));
  EXPECT_EQ(core::snapshot_generations().routing, current.routing + 1);
  EXPECT_TRUE(err.wait_for(
      "ResetNetworkRouting: rotating candidate endpoints and addr cache reason=rotate (keeping "
      "active data sessions intact)\n"));
  // From a task on the runtime the lock is taken off the workers.
  const auto again = core::snapshot_generations();
  EXPECT_TRUE(core::engine_runtime().block_on(reset_network_routing_from_task(again, "task")));
  EXPECT_EQ(core::snapshot_generations().routing, again.routing + 1);
}

}  // namespace
}  // namespace zelpor::engine
