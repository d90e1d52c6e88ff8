// The session calls through the shared library, as an embedding front end
// uses them: start, restart, stop, suspend and the last-error text.
#include <gtest/gtest.h>

#include <poll.h>

#include <string>

#include <fmt/format.h>

#include "engine/c_api.h"
#include "support/loopback.h"
#include "engine/session_api.h"
#include "support/stderr_capture.h"
#include "support/fresh_engine.h"

namespace zelpor::test {
namespace {

using namespace std::chrono_literals;

const char* kSecret = "0123456789abcdef0123456789abcdef";

// The text is copied before it is released. A null pointer is recorded as a failure and then read
// as empty, so the test can continue.
std::string last_error_text() {
  char* text = GetLastError();
  EXPECT_NE(text, nullptr);
  std::string copy = text ? text : "";
  FreeEngineString(text);
  return copy;
}

// False means that the limit passed in silence or that a byte arrived, and that byte is consumed.
// A hang-up or error also wakes poll, and read then returns 0 or -1.
bool closed_by_peer(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  char c;
  return read(fd, &c, 1) <= 0;  // end of stream or reset
}

class CInterface : public test::FreshEngine {
 protected:
  // This runs after a failed assertion too, so no session outlives its test. Stopping without a
  // session is harmless.
  void TearDown() override { StopProxy(); }
};

TEST_F(CInterface, StopWithoutASessionDoesNothing) {
  StderrCapture err;
  EXPECT_EQ(StopProxy(), 0);
  EXPECT_EQ(StopProxy(), 0);
  // With no session these two must be silent as well; the empty log covers all four calls.
  SuspendNetworkSockets();
  RefreshActiveSession();
  EXPECT_EQ(err.so_far(), "");
}

TEST_F(CInterface, SecondStartTakesTheFirstDownAndServesAgain) {
  const uint16_t port = free_port();
  StderrCapture err;
  ASSERT_EQ(StartSocks5Proxy("127.0.0.1", port, 0), 0);
  EXPECT_TRUE(can_connect("127.0.0.1", port));
  // This connection stays open across the restart to show that clients of the old session are
  // dropped.
  const int held = connect_tcp("127.0.0.1", port);
  ASSERT_GE(held, 0);

  // Reusing the port works only if the first listener is closed before the new one binds, even
  // though the other start function is called.
  ASSERT_EQ(StartProxy("127.0.0.1", port, "", kSecret, 0), 0);
  EXPECT_TRUE(err.wait_for("StartProxy: taking down previous active state before restart\n"));
  EXPECT_TRUE(closed_by_peer(held, 2000ms));
  EXPECT_TRUE(can_connect("127.0.0.1", port));
  EXPECT_TRUE(err.wait_for("  Kestrune started\n"));

  ASSERT_EQ(StartSocks5Proxy("127.0.0.1", port, 0), 0);
  EXPECT_TRUE(err.wait_for("StartSocks5Proxy: taking down previous active state before restart\n"));
  EXPECT_TRUE(can_connect("127.0.0.1", port));
  close(held);
}

TEST_F(CInterface, PortIsFreeAsSoonAsStopReturns) {
  const uint16_t port = free_port();
  StderrCapture err;
  ASSERT_EQ(StartProxy("127.0.0.1", port, "", kSecret, 0), 0);
  const int client = connect_tcp("127.0.0.1", port);
  ASSERT_GE(client, 0);
  EXPECT_EQ(StopProxy(), 0);
  // There is no waiting here: the port must be free when StopProxy returns, even with a client
  // still connected.
  EXPECT_TRUE(port_is_free("127.0.0.1", port));
  EXPECT_FALSE(can_connect("127.0.0.1", port));
  EXPECT_TRUE(closed_by_peer(client, 2000ms));
  // Other tasks of the ending session may log between the two lines.
  EXPECT_TRUE(err.wait_for("StopProxy: cancelling all tasks\n"));
  EXPECT_TRUE(err.wait_for("StopProxy: stopped successfully\n"));
  close(client);
}

TEST_F(CInterface, PortInUseGivesMinus3AndTheLastError) {
  // This socket holds the port for the whole test, so the bind must fail.
  BoundSocket occupied("127.0.0.1", 0, true);
  StderrCapture err;
  EXPECT_EQ(StartProxy("127.0.0.1", occupied.port(), "", kSecret, 0), -3);
  const std::string message = fmt::format(
      "MTProto listen on 127.0.0.1:{} failed: Address already in use (os error 98)", occupied.port());
  EXPECT_EQ(last_error_text(), message);
  EXPECT_NE(err.so_far().find("[ERROR] " + message + "\n"), std::string::npos);
  // The start banner must not appear for a start that failed.
  EXPECT_EQ(err.so_far().find("Kestrune"), std::string::npos);
  // A later successful start clears the last error.
  ASSERT_EQ(StartSocks5Proxy("127.0.0.1", free_port(), 0), 0);
  EXPECT_EQ(last_error_text(), "");
}

TEST_F(CInterface, UnusableBindTextGivesMinus5) {
  StderrCapture err;
  EXPECT_EQ(StartProxy("", 1443, nullptr, nullptr, 0), -5);
  EXPECT_EQ(last_error_text(),
            "MTProto listen on :1443 failed: invalid socket address syntax (InvalidInput)");
  // A null address is treated as an empty one, so the message shows nothing before the colon.
  EXPECT_EQ(StartSocks5Proxy(nullptr, 10808, 0), -5);
  EXPECT_EQ(last_error_text(),
            "SOCKS5 listen on :10808 failed: invalid socket address syntax (InvalidInput)");
  // Host names are not resolved: the address must be numeric, and even localhost gives -5.
  EXPECT_EQ(StartSocks5Proxy("localhost", 10808, 0), -5);
}

TEST_F(CInterface, SuspendEndsCurrentClientsAndKeepsAccepting) {
  const uint16_t port = free_port();
  StderrCapture err;
  ASSERT_EQ(StartSocks5Proxy("127.0.0.1", port, 0), 0);
  const int before = connect_tcp("127.0.0.1", port);
  ASSERT_GE(before, 0);
  // The client must first be seen to stay open, or its later end would not prove that the suspend
  // caused it.
  EXPECT_FALSE(closed_by_peer(before, 200ms));
  SuspendNetworkSockets();
  EXPECT_TRUE(closed_by_peer(before, 2000ms));
  EXPECT_TRUE(err.wait_for("SuspendNetworkSockets: cancelling sessions without reconnect work\n"));
  const int after = connect_tcp("127.0.0.1", port);
  ASSERT_GE(after, 0);
  // The same listener accepts again without a restart, and the suspend does not reach clients that
  // come after it.
  EXPECT_FALSE(closed_by_peer(after, 300ms));
  close(before);
  close(after);
}

}  // namespace
}  // namespace zelpor::test
