// The native VPN switch inside the engine: the slot that holds the VPN
// task, the refusal the task stores, and the lines of StopVpn. Where a test
// needs the task to stay held, every worker of the engine runtime is kept
// busy, so that the task stays queued until the test lets the workers go.
#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <string>

#include "core/runtime.h"
#include "core/state.h"
#include "engine/c_api.h"
#include "support/stderr_capture.h"
#include "runtime/spawn.h"
#include "support/fresh_engine.h"
#include "support/wait_until.h"

namespace zelpor::engine {
namespace {

using test::StderrCapture;

constexpr const char* kRefusal = "Native VPN requires Unix/Android platform";

// Holds every worker of the engine runtime until released.
class BusyRuntime {
 public:
  BusyRuntime() : state_(std::make_shared<State>(core::engine_runtime().workers())) {
    for (unsigned i = 0; i < core::engine_runtime().workers(); ++i)
      rt::spawn_detached(core::engine_executor(), hold(state_));
    state_->arrived.wait();
  }
  ~BusyRuntime() { release(); }
  BusyRuntime(const BusyRuntime&) = delete;
  BusyRuntime& operator=(const BusyRuntime&) = delete;

  void release() {
    if (released_) return;
    released_ = true;
    state_->release.count_down();
  }

 private:
  struct State {
    explicit State(unsigned workers) : arrived(workers) {}
    std::latch arrived;
    std::latch release{1};
  };
  static rt::Task<void> hold(std::shared_ptr<State> state) {
    state->arrived.count_down();
    state->release.wait();
    co_return;
  }
  std::shared_ptr<State> state_;
  bool released_ = false;
};

class VpnSwitch : public test::FreshEngine {};

std::string vpn_last_error() { return core::vpn_last_error().get().value_or("<none>"); }
bool vpn_running() { return core::vpn_flags().running.load(); }

TEST_F(VpnSwitch, SecondStartIsRefusedWhileTheTaskIsHeldAndTheTaskStoresTheRefusal) {
  BusyRuntime busy;
  StderrCapture err;
  core::vpn_last_error().set(std::string("an older failure"));
  EXPECT_EQ(StartVpn(11, 0), 0);
  EXPECT_TRUE(vpn_running());
  EXPECT_EQ(vpn_last_error(), "<none>");
  EXPECT_EQ(StartVpn(12, 0), -1);
  EXPECT_EQ(StartVpn(13, 1), -1);
  EXPECT_TRUE(vpn_running());
  EXPECT_EQ(err.so_far(), "StartVpn: native L3 VPN started with tun_fd=11\n");

  busy.release();
  ASSERT_TRUE(test::wait_until([] { return vpn_last_error() == kRefusal; })) << vpn_last_error();
  EXPECT_FALSE(vpn_running());
  const std::string refusal_line = std::string("[ERROR] VPN fatal error: ") + kRefusal + "\n";
  EXPECT_TRUE(err.wait_for(refusal_line));
  EXPECT_EQ(err.so_far(), "StartVpn: native L3 VPN started with tun_fd=11\n" + refusal_line);

  // The task gives its slot up: a later start succeeds and its task, which
  // may report before StartVpn writes its line, fails the same way.
  ASSERT_TRUE(test::wait_until([] { return StartVpn(14, 0) == 0; }));
  auto lines_of_second_start = [&] {
    return err.so_far().substr(err.so_far().find(refusal_line) + refusal_line.size());
  };
  EXPECT_TRUE(test::wait_until([&] {
    const std::string second = lines_of_second_start();
    return second == "StartVpn: native L3 VPN started with tun_fd=14\n" + refusal_line ||
           second == refusal_line + "StartVpn: native L3 VPN started with tun_fd=14\n";
  })) << err.so_far();
}

TEST_F(VpnSwitch, StopRightAfterStartEndsTheTaskBeforeItRuns) {
  BusyRuntime busy;
  StderrCapture err;
  EXPECT_EQ(StartVpn(21, 0), 0);
  EXPECT_EQ(StopVpn(), 0);
  EXPECT_FALSE(vpn_running());
  EXPECT_EQ(err.so_far(),
            "StartVpn: native L3 VPN started with tun_fd=21\n"
            "StopVpn: stopping native L3 VPN\n"
            "StopVpn: native L3 VPN completely stopped\n");
  busy.release();
  EXPECT_TRUE(err.wait_for("StopVpn: native L3 VPN background handle terminated\n")) << err.so_far();
  EXPECT_EQ(err.so_far().find("VPN fatal error"), std::string::npos) << err.so_far();
  EXPECT_EQ(vpn_last_error(), "<none>");
  // The slot is empty again.
  EXPECT_EQ(StartVpn(22, 0), 0);
  StopVpn();
}

TEST_F(VpnSwitch, StopWithNothingRunningOnlyClearsTheFlags) {
  core::vpn_flags().running.store(true);
  core::vpn_flags().established.store(true);
  StderrCapture err;
  EXPECT_EQ(StopVpn(), 0);
  EXPECT_FALSE(core::vpn_flags().running.load());
  EXPECT_FALSE(core::vpn_flags().established.load());
  EXPECT_EQ(err.so_far(), "");
}

}  // namespace
}  // namespace zelpor::engine
