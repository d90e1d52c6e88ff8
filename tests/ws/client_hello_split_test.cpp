#include "ws/client_hello_split.h"
#include "ws/tls_profiles.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/read.hpp>

#include <vector>

namespace zelpor::ws {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A socket that records the size of every write it is given.
struct RecordingSocket {
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket::lowest_layer_type;
  tcp::socket socket;
  std::vector<size_t>* writes;
  executor_type get_executor() { return socket.get_executor(); }
  lowest_layer_type& lowest_layer() { return socket.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return socket.lowest_layer(); }
  template <class B, class H>
  auto async_read_some(const B& b, H&& h) {
    return socket.async_read_some(b, std::forward<H>(h));
  }
  template <class B, class H>
  auto async_write_some(const B& b, H&& h) {
    writes->push_back(asio::buffer_size(b));
    return socket.async_write_some(b, std::forward<H>(h));
  }
};

// Dials a local listener that swallows the ClientHello; returns the sizes
// of the writes that carried it and the bytes that arrived.
std::vector<size_t> handshake_writes(const std::string& host, bool split, std::vector<uint8_t>* seen) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::vector<size_t> writes;
  auto config = tls_config_for_profile(TlsFingerprint::Chrome);
  TlsClientSetup setup(config, host, tls_server_name_for(host));

  tcp::socket raw(io);
  raw.connect(acceptor.local_endpoint());
  raw.set_option(tcp::no_delay(true));
  tcp::socket server = acceptor.accept();

  asio::ssl::stream<ClientHelloSplitWriter<RecordingSocket>> tls(
      ClientHelloSplitWriter<RecordingSocket>(RecordingSocket{std::move(raw), &writes}, split),
      *config);
  EXPECT_TRUE(setup.prepare(tls.native_handle()));
  tls.async_handshake(asio::ssl::stream_base::client, [](boost::system::error_code) {});
  // Read the record header and body, then hang up.
  uint8_t header[5];
  io.run_for(std::chrono::milliseconds(200));
  asio::read(server, asio::buffer(header));
  std::vector<uint8_t> body(header[3] << 8 | header[4]);
  asio::read(server, asio::buffer(body));
  seen->assign(header, header + 5);
  seen->insert(seen->end(), body.begin(), body.end());
  server.close();
  io.run_for(std::chrono::milliseconds(200));
  return writes;
}

TEST(ClientHelloSplitWriter, WorkersHostLeavesInTwoWrites) {
  std::vector<uint8_t> hello;
  auto writes = handshake_writes("relay.someone.workers.dev", true, &hello);
  ASSERT_GE(writes.size(), 2u);
  auto point = client_hello_sni_split_point(hello);
  ASSERT_TRUE(point);
  EXPECT_EQ(writes[0], *point);
  EXPECT_EQ(writes[0] + writes[1], hello.size());
}

TEST(ClientHelloSplitWriter, OtherHostsAndSwitchOffLeaveWhole) {
  std::vector<uint8_t> hello;
  auto writes = handshake_writes("relay.example.org", false, &hello);
  ASSERT_GE(writes.size(), 1u);
  EXPECT_EQ(writes[0], hello.size());
  writes = handshake_writes("x.workers.dev", false, &hello);
  ASSERT_GE(writes.size(), 1u);
  EXPECT_EQ(writes[0], hello.size());
}

}  // namespace
}  // namespace zelpor::ws
