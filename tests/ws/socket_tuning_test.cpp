// Socket options set on uplink and client sockets, read back from the
// kernel.
#include <gtest/gtest.h>

#include <netinet/tcp.h>

#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "test_support.h"
#include "ws/socket_tuning.h"
#include "ws/tunnel_settings.h"

namespace zelpor::ws {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

int option(const tcp::socket& s, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  getsockopt(const_cast<tcp::socket&>(s).native_handle(), level, name, &value, &len);
  return value;
}

void expect_no_delay_and_keepalive(const tcp::socket& s) {
  EXPECT_EQ(option(s, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(option(s, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(s, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(option(s, IPPROTO_TCP, TCP_KEEPINTVL), 5);
}

int sysctl_value(const char* path) {
  std::ifstream in(path);
  int v = 0;
  in >> v;
  return v;
}

SocketBufferTargets g_targets;

class SocketTuning : public testing::Test {
 protected:
  void SetUp() override {
    install_tunnel_settings({nullptr, [] { return g_targets; }, nullptr});
    acceptor.open(tcp::v4());
    acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor.listen();
  }
  void TearDown() override { install_tunnel_settings({}); }

  // A connected pair: the accepted side and the connected side.
  std::pair<tcp::socket, tcp::socket> connected_pair() {
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    return {acceptor.accept(), std::move(client)};
  }

  asio::io_context io;
  tcp::acceptor acceptor{io};
};

TEST_F(SocketTuning, BufferSizesAreClampedAndReadBackOnceLoggedPerPair) {
  const int rmem_max = sysctl_value("/proc/sys/net/core/rmem_max");
  const int wmem_max = sysctl_value("/proc/sys/net/core/wmem_max");
  struct Case {
    SocketBufferTargets targets;
    int applied;  // size handed to the kernel, 0 when none
  } cases[] = {{{16384, 16384}, 32768}, {{65536, 100000}, 0}, {{4194304, 4194304}, 2097152}};
  for (const auto& c : cases) {
    g_targets = c.targets;
    const auto before = socket_tuning_snapshot();
    testing::internal::CaptureStderr();
    auto [server1, client1] = connected_pair();
    apply_socket_tuning(client1);
    auto [server2, client2] = connected_pair();
    apply_socket_tuning(client2);
    const std::string log = testing::internal::GetCapturedStderr();
    const auto after = socket_tuning_snapshot();
    EXPECT_EQ(after.sockets_configured_total, before.sockets_configured_total + 2);
    const int os_recv = option(client2, SOL_SOCKET, SO_RCVBUF);
    const int os_send = option(client2, SOL_SOCKET, SO_SNDBUF);
    EXPECT_EQ(after.last_os_recv_bytes, os_recv);
    EXPECT_EQ(after.last_os_send_bytes, os_send);
    if (c.applied) {
      // Linux reports twice the requested size, bounded by the system maximum.
      EXPECT_EQ(os_recv, 2 * std::min(c.applied, rmem_max));
      EXPECT_EQ(os_send, 2 * std::min(c.applied, wmem_max));
    } else {
      EXPECT_EQ(os_recv, 2 * std::min(clamp_socket_buffer_size(c.targets.recv), rmem_max));
      EXPECT_EQ(os_send, 2 * std::min(clamp_socket_buffer_size(c.targets.send), wmem_max));
    }
    // Two sockets with the same read-back pair: one line, with the targets unclamped.
    EXPECT_EQ(log, fmt::format("Socket buffers applied to new socket: target_recv={} target_send={} os_recv={} "
                               "os_send={}\n",
                               c.targets.recv, c.targets.send, os_recv, os_send));
    expect_no_delay_and_keepalive(client2);
  }
}

TEST_F(SocketTuning, NoConfiguredSizesKeepsSystemDefaults) {
  g_targets = {};
  auto [server, plain] = connected_pair();
  const int default_recv = option(plain, SOL_SOCKET, SO_RCVBUF);
  auto [server2, tuned] = connected_pair();
  testing::internal::CaptureStderr();
  apply_socket_tuning(tuned);
  const std::string log = testing::internal::GetCapturedStderr();
  const auto snap = socket_tuning_snapshot();
  EXPECT_EQ(option(tuned, SOL_SOCKET, SO_RCVBUF), default_recv);
  EXPECT_EQ(snap.last_os_recv_bytes, default_recv);
  // The first socket of this process logs the line with zero targets.
  EXPECT_EQ(log.rfind("Socket buffers applied to new socket: target_recv=0 target_send=0 os_recv=", 0), 0u) << log;
}

TEST_F(SocketTuning, ClientOptionsLeaveBuffersAlone) {
  g_targets = {65536, 65536};
  auto [accepted, client] = connected_pair();
  const int recv_before = option(accepted, SOL_SOCKET, SO_RCVBUF);
  const auto count_before = socket_tuning_snapshot().sockets_configured_total;
  apply_client_socket_options(accepted);
  expect_no_delay_and_keepalive(accepted);
  EXPECT_EQ(option(accepted, SOL_SOCKET, SO_RCVBUF), recv_before);
  EXPECT_EQ(socket_tuning_snapshot().sockets_configured_total, count_before);
}

TEST_F(SocketTuning, OptionFailuresDoNotFailTheSocket) {
  auto [accepted, client] = connected_pair();
  accepted.close();
  client.shutdown(tcp::socket::shutdown_both);
  apply_socket_tuning(client);  // options on a dead connection: no failure
  apply_client_socket_options(client);
  SUCCEED();
}

TEST_F(SocketTuning, ConnectTunedSetsOptionsBeforeConnecting) {
  g_targets = {16384, 0};
  asio::thread_pool pool(1);
  auto socket = test::run_on(pool, tcp_connect_tuned(acceptor.local_endpoint(), std::chrono::seconds(5)));
  ASSERT_TRUE(socket);
  expect_no_delay_and_keepalive(socket.value());
  EXPECT_EQ(option(socket.value(), SOL_SOCKET, SO_RCVBUF),
            2 * std::min(32768, sysctl_value("/proc/sys/net/core/rmem_max")));
  EXPECT_NE(fcntl(socket.value().native_handle(), F_GETFD) & FD_CLOEXEC, 0);

  // A port where nothing listens.
  tcp::endpoint closed = acceptor.local_endpoint();
  acceptor.close();
  auto refused = test::run_on(pool, tcp_connect_tuned(closed, std::chrono::seconds(5)));
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().as_io());
  EXPECT_EQ(refused.error().as_io()->to_string(), "Connection refused (os error 111)");
}

}  // namespace
}  // namespace zelpor::ws
