// Socket options set on uplink and client sockets, read back from the
// kernel.
#include <gtest/gtest.h>

#include <netinet/tcp.h>

#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "core/settings.h"
#include "engine/c_api.h"
#include "support/fresh_engine.h"
#include "support/stderr_capture.h"
#include "test_support.h"
#include "ws/socket_tuning.h"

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

// The engine's socket-buffer record, where the tuning reads back the sizes
// the system granted (the record the socket-buffer getters report).
const core::SocketBufferSettings& record() { return core::engine_settings().socket_buffers; }
uint64_t sockets_configured() { return record().sockets_configured_total.load(); }

// The sizes as the embedding interface sets them.
void set_buffer_sizes(int recv, int send) {
  test::StderrCapture quiet;
  SetSocketBufferSizes(recv, send);
}

class SocketTuning : public test::FreshEngine {
 protected:
  void SetUp() override {
    FreshEngine::SetUp();
    acceptor.open(tcp::v4());
    acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor.listen();
  }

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
    int recv, send;                  // as given to SetSocketBufferSizes
    int target_recv, target_send;    // as the setter stores them
    int applied_recv, applied_send;  // as handed to the kernel
  } cases[] = {{16384, 16384, 32768, 32768, 32768, 32768},
               {65536, 100000, 65536, 100000, 65536, 100000},
               {4194304, 4194304, 2097152, 2097152, 2097152, 2097152}};
  for (const auto& c : cases) {
    set_buffer_sizes(c.recv, c.send);
    const uint64_t before = sockets_configured();
    test::StderrCapture capture;
    auto [server1, client1] = connected_pair();
    apply_socket_tuning(client1);
    auto [server2, client2] = connected_pair();
    apply_socket_tuning(client2);
    const std::string log = capture.text();
    EXPECT_EQ(sockets_configured(), before + 2);
    const int os_recv = option(client2, SOL_SOCKET, SO_RCVBUF);
    const int os_send = option(client2, SOL_SOCKET, SO_SNDBUF);
    // Read back into the record that GetSocketBufferOsSizes reports.
    int reported_recv = 0, reported_send = 0;
    ASSERT_EQ(GetSocketBufferOsSizes(&reported_recv, &reported_send), 0);
    EXPECT_EQ(reported_recv, os_recv);
    EXPECT_EQ(reported_send, os_send);
    // Linux reports twice the requested size, bounded by the system maximum.
    EXPECT_EQ(os_recv, 2 * std::min(c.applied_recv, rmem_max));
    EXPECT_EQ(os_send, 2 * std::min(c.applied_send, wmem_max));
    // Two sockets with the same read-back pair: one line, with the stored targets.
    EXPECT_EQ(log,
              fmt::format("Socket buffers applied to new socket: target_recv={} target_send={} os_recv={} "
                          "os_send={}\n",
                          c.target_recv, c.target_send, os_recv, os_send));
    expect_no_delay_and_keepalive(client2);
  }
}

TEST_F(SocketTuning, NoConfiguredSizesKeepsSystemDefaults) {
  auto [server, plain] = connected_pair();
  const int default_recv = option(plain, SOL_SOCKET, SO_RCVBUF);
  auto [server2, tuned] = connected_pair();
  apply_socket_tuning(tuned);
  EXPECT_EQ(option(tuned, SOL_SOCKET, SO_RCVBUF), default_recv);
  EXPECT_EQ(record().last_os_recv.load(), default_recv);
}

TEST_F(SocketTuning, ClientOptionsLeaveBuffersAlone) {
  set_buffer_sizes(65536, 65536);
  auto [accepted, client] = connected_pair();
  const int recv_before = option(accepted, SOL_SOCKET, SO_RCVBUF);
  const auto count_before = sockets_configured();
  apply_client_socket_options(accepted);
  expect_no_delay_and_keepalive(accepted);
  EXPECT_EQ(option(accepted, SOL_SOCKET, SO_RCVBUF), recv_before);
  EXPECT_EQ(sockets_configured(), count_before);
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
  set_buffer_sizes(16384, 0);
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
