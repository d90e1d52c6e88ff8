// What starts, stops and settings leave behind, seen from outside: this
// program links only libzelpor_engine.so and uses its C declarations, as
// an embedding front end does. What only a fresh process shows (settings
// before any start, a process without standard error) runs in a child
// process of this program.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/c_api.h"
#include "support/child_process.h"
#include "support/loopback.h"
#include "support/own_process.h"
#include "engine/session_api.h"
#include "support/stderr_capture.h"
#include "support/fresh_engine.h"
#include "support/wait_until.h"

namespace {

using zelpor::test::StderrCapture;
using zelpor::test::wait_until;
using namespace std::chrono_literals;

constexpr const char* kSecret = "0123456789abcdef0123456789abcdef";
// Resolves (test hosts file) to a loopback address where nothing listens:
// every dial to it fails at the TCP stage.
constexpr const char* kUnreachableWorker = "unreachable.lifecycle.test";

std::string take(char* text) {
  std::string out = text ? text : "(null)";
  FreeEngineString(text);
  return out;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// ---- Child modes: each runs in a fresh process and prints what it found --

constexpr const char* kPromoteBeforeStart = "--promote-before-start";
constexpr const char* kProfileBeforeStart = "--profile-before-start";
constexpr const char* kLogWithoutStderr = "--log-without-stderr";

int promote_before_start() {
  std::printf("%d\n", PromoteMtprotoAnycastCandidate(2, 0, "kws2.early.test"));
  std::printf("%s\n", take(GetDomainBalancerJson()).c_str());
  return 0;
}

int profile_before_start() {
  if (SetNetworkProfileJson(R"({"generation":5})") != 0) return 1;
  std::printf("%s\n", take(GetDialBudgetJson()).c_str());
  std::printf("%s\n", take(GetDomainBalancerJson()).c_str());
  return 0;
}

// Started without descriptor 2: the next socket takes it. A log line must
// not reach that socket.
int log_without_stderr() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 1;
  SetTcpNoDelay(1);  // writes a log line
  SetSocks5Optimistic(0);
  char buffer[256];
  const ssize_t n = ::recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT);
  std::printf("descriptor=%d received=%zd\n", pair[0], n < 0 ? ssize_t{0} : n);
  return 0;
}

struct ChildResult {
  std::string out;
  std::string err;
};

ChildResult run_child(const char* mode,
                      zelpor::test::ChildStderr stderr_mode = zelpor::test::ChildStderr::Captured) {
  zelpor::test::ChildProcess child({zelpor::test::own_program_path(), mode}, stderr_mode);
  const auto code = child.wait_exit();
  EXPECT_EQ(code, 0) << mode << "\n" << child.err();
  return {child.out(), child.err()};
}

// ---- Settings before the first start ------------------------------------

TEST(BeforeTheFirstStart, PromotedCandidateReachesTheBalancer) {
  const auto child = run_child(kPromoteBeforeStart);
  EXPECT_EQ(child.out,
            "1\n"
            R"({"current_network_generation":1,"routes":[{"dc_id":2,"is_media":false,)"
            R"("active_domain":"early.test","rankings":[{"domain":"early.test","probe_rtt_ms":null,)"
            R"("useful_success_count":0,"failure_count":0,"consecutive_failures":0,"score":250}]}]})"
            "\n");
  EXPECT_TRUE(contains(child.err, "MTProto Anycast candidate promoted for DC2: kws2.early.test\n"))
      << child.err;
}

TEST(BeforeTheFirstStart, NewNetworkGenerationReKeysTheDialBudgetAndTheBalancer) {
  const auto child = run_child(kProfileBeforeStart);
  EXPECT_TRUE(contains(child.err, "DialBudget: generation changed to 5\n")) << child.err;
  EXPECT_TRUE(contains(child.out, R"({"generation":5,"is_mobile":false,)")) << child.out;
  EXPECT_TRUE(contains(child.out, R"({"current_network_generation":5,"routes":[]})")) << child.out;
}

// ---- A process without standard error -----------------------------------

TEST(WithoutStandardError, LogLinesAreDiscarded) {
  const auto child = run_child(kLogWithoutStderr, zelpor::test::ChildStderr::Closed);
  EXPECT_EQ(child.out, "descriptor=2 received=0\n");
}

// ---- Starts and stops -----------------------------------------------------

class Lifecycle : public zelpor::test::FreshEngine {
 protected:
  void TearDown() override {
    StderrCapture quiet;
    StopProxy();
  }

  static std::string balancer() { return take(GetDomainBalancerJson()); }
  static std::string supervisor() { return take(GetRouteSupervisorJson()); }
  static std::string nodes() { return take(GetNodeIndependenceJson()); }
  static bool has_no_routes() { return contains(balancer(), R"("routes":[])"); }
  // DC 3's route: no SOCKS5 warm pool fills that target, so no session
  // dials the promoted domain.
  static void promote() {
    StderrCapture quiet;
    ASSERT_EQ(PromoteMtprotoAnycastCandidate(3, 0, "kws3.promoted.test"), 1);
  }
  static bool has_promoted_route() { return contains(balancer(), R"("active_domain":"promoted.test")"); }
};

TEST_F(Lifecycle, Socks5StartLeavesNoRouteIntent) {
  {
    StderrCapture quiet;
    SetRouteIntent(4);
  }
  ASSERT_EQ(GetRouteStageCode(), 2);
  StderrCapture log;
  ASSERT_EQ(StartSocks5Proxy("127.0.0.1", zelpor::test::free_port(), 0), 0);
  EXPECT_EQ(GetRouteStageCode(), 0);
  EXPECT_TRUE(contains(supervisor(), R"("intent_mode":0,"intent_generation":1,)")) << supervisor();
  EXPECT_TRUE(contains(log.text(), "transition [WARP AmneziaWG] -> [None], reason: set_intent\n"));
}

TEST_F(Lifecycle, PromotedRouteGoesWithAnMtprotoStartAndEveryStop) {
  StderrCapture quiet;
  promote();
  ASSERT_TRUE(has_promoted_route()) << balancer();
  ASSERT_EQ(StartProxy("127.0.0.1", zelpor::test::free_port(), "", kSecret, 0), 0);
  EXPECT_TRUE(has_no_routes()) << balancer();
  promote();
  ASSERT_TRUE(has_promoted_route());
  StopProxy();
  EXPECT_TRUE(has_no_routes()) << balancer();

  // A SOCKS5 start keeps the balancer; its stop clears it.
  promote();
  ASSERT_EQ(StartSocks5Proxy("127.0.0.1", zelpor::test::free_port(), 0), 0);
  EXPECT_TRUE(has_promoted_route()) << balancer();
  StopProxy();
  EXPECT_TRUE(has_no_routes()) << balancer();
}

TEST_F(Lifecycle, StopMovesTheSupervisorToNoRouteAndKeepsTheIntent) {
  StderrCapture log;
  ASSERT_EQ(StartProxy("127.0.0.1", zelpor::test::free_port(), "", kSecret, 0), 0);
  SetRouteIntent(4);
  ASSERT_EQ(GetRouteStageCode(), 2);
  StopProxy();
  EXPECT_EQ(GetRouteStageCode(), 0);
  EXPECT_TRUE(contains(supervisor(), R"("intent_mode":4,)")) << supervisor();
  EXPECT_TRUE(contains(log.text(), "transition [WARP AmneziaWG] -> [None], reason: stop_proxy\n"))
      << log.text();
}

TEST_F(Lifecycle, MalformedStartSecretIsReportedAndIgnored) {
  SetMtprotoSecret(kSecret);
  const std::string before = take(GetMtprotoSecret());
  for (const char* secret :
       {"xyz", "dd0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdeg"}) {
    StderrCapture log;
    ASSERT_EQ(StartProxy("127.0.0.1", zelpor::test::free_port(), "", secret, 0), 0);
    EXPECT_TRUE(contains(log.text(),
                         "[WARN] StartProxy: the MTProto secret is not 32 hexadecimal digits; keeping the "
                         "current secret\n"))
        << secret;
    EXPECT_FALSE(contains(log.text(), secret)) << "a secret never reaches the log";
    EXPECT_EQ(take(GetMtprotoSecret()), before);
  }
  StderrCapture log;
  ASSERT_EQ(StartProxy("127.0.0.1", zelpor::test::free_port(), "", "", 0), 0);
  EXPECT_FALSE(contains(log.text(), "[WARN]")) << "an empty secret keeps the current one silently";
}

// The standby pools of an MTProto session dial the Worker at once; every
// dial fails at the TCP stage (the Worker's address and the fallback
// addresses alike, in the isolated namespace). Node telemetry and recovery learn it, and
// the stop forgets both: the next session's first failure is level 1 again.
TEST_F(Lifecycle, FailingDialsReachTelemetryAndRecoveryUntilTheStop) {
  {
    StderrCapture quiet;
    SetWorkerHost(1, kUnreachableWorker);
  }
  const std::string first_failure =
      fmt::format("Recovery TcpTimeout -> TryNextFamilyOrIp scope={} level=1\n", kUnreachableWorker);
  for (int session = 0; session < 2; ++session) {
    SCOPED_TRACE(session);
    StderrCapture log;  // read while it captures
    ASSERT_EQ(StartProxy("127.0.0.1", zelpor::test::free_port(), "", kSecret, 0), 0);
    EXPECT_TRUE(wait_until([&] {
      return contains(nodes(), fmt::format(R"("domain":"{}")", kUnreachableWorker));
    })) << nodes();
    EXPECT_TRUE(contains(nodes(), R"("success_count":0,)")) << nodes();
    EXPECT_TRUE(log.wait_for(first_failure));
    StopProxy();
    EXPECT_EQ(nodes(), R"({"total_nodes":0,"nodes":[],"path_groups":[],"diversity_ratio":1.0})");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], kPromoteBeforeStart) == 0) return promote_before_start();
  if (argc == 2 && std::strcmp(argv[1], kProfileBeforeStart) == 0) return profile_before_start();
  if (argc == 2 && std::strcmp(argv[1], kLogWithoutStderr) == 0) return log_without_stderr();
  return zelpor::test::run_each_test_in_own_process(argc, argv);
}
