/*
 * Sends a real ClientHello over loopback and counts the TCP segments that carried it, to show when
 * the record is split. One helper plays both ends on a single thread, and the tests vary only the
 * host and the switch.
 */
#include "ws/client_hello_split.h"
#include "ws/tls_profiles.h"
#include "ws/tls_transport.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>

#include <vector>

#include "tcp_segments.h"

namespace zelpor::ws {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct HelloSent {
  std::vector<uint8_t> hello;  // the record as it arrived
  uint32_t segments = 0;       // TCP segments that carried it
};

// Dials a local listener, as the uplink dial does with the split switch on
// or off, and swallows the ClientHello the TLS transport sends, then hangs
// up.
HelloSent send_client_hello(const std::string& host, bool split_switch) {
  const bool split = client_hello_split_applies(host, split_switch);
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto config = tls_config_for_profile(TlsFingerprint::Chrome);
  TlsClientSetup setup(config, host, tls_server_name_for(host));

  tcp::socket raw(io);
  // The kernel completes the connection from the listen backlog, so this blocking connect returns
  // before accept is called.
  raw.connect(acceptor.local_endpoint());
  raw.set_option(tcp::no_delay(true));
  // Taken before the socket is moved into the transport; the segment count below needs it.
  const int fd = raw.native_handle();
  tcp::socket server = acceptor.accept();

  auto tls = TlsTransport::create(std::move(raw), config->native_handle(), split);
  EXPECT_TRUE(tls && setup.prepare(tls->native_handle()));
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        co_await tls->handshake();
        ended = true;
      },
      asio::detached);
  // The server never replies, so the handshake stays pending and this returns after 200 ms with
  // the hello already written.
  io.run_for(std::chrono::milliseconds(200));
  HelloSent sent;
  uint8_t header[5];
  asio::read(server, asio::buffer(header));
  // The record length is big-endian: bytes 2 and 5 give 2 * 256 + 5 = 517.
  std::vector<uint8_t> body(header[3] << 8 | header[4]);
  asio::read(server, asio::buffer(body));
  sent.hello.assign(header, header + 5);
  sent.hello.insert(sent.hello.end(), body.begin(), body.end());
  sent.segments = test::tcp_data_segments_sent(fd);
  server.close();
  // The coroutine refers to locals of this function, so it has to finish before they go away.
  // Closing the server ends its handshake; the loop gives up if no handler runs for five seconds.
  while (!ended && io.run_one_for(std::chrono::seconds(5)) > 0) {
  }
  EXPECT_TRUE(ended);
  return sent;
}

TEST(ClientHelloSplit, WorkersHostLeavesInTwoSegments) {
  const auto sent = send_client_hello("relay.someone.workers.dev", true);
  ASSERT_TRUE(client_hello_sni_split_point(sent.hello));
  EXPECT_EQ(sent.segments, 2u);
}

TEST(ClientHelloSplit, OtherHostsAndSwitchOffLeaveWhole) {
  for (const auto& [host, split] :
       {std::pair{"relay.example.org", true}, std::pair{"relay.example.org", false},
        std::pair{"x.workers.dev", false}}) {
    const auto sent = send_client_hello(host, split);
    EXPECT_EQ(sent.segments, 1u) << host << " split " << split;
    // Makes sure the single segment carried a real hello.
    EXPECT_GT(sent.hello.size(), 100u);
  }
}

}  // namespace
}  // namespace zelpor::ws
