#include "socks5/relay.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <boost/asio/ip/tcp.hpp>

#include "runtime/runtime.h"

namespace zelpor::socks5 {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A connected pair of loopback sockets on the test runtime.
struct SocketPair {
  explicit SocketPair(rt::Executor ex) : near(ex), far(ex) {
    tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    near.connect(acceptor.local_endpoint());
    acceptor.accept(far);
  }
  tcp::socket near;
  tcp::socket far;
};

class RelayWrites : public testing::Test {
 protected:
  rt::Runtime runtime_{rt::RuntimeOptions{1}};
};

TEST_F(RelayWrites, DeadlineAfterPartOfTheSliceNamesTheProgress) {
  SocketPair pair(runtime_.executor());
  // Far more than the socket buffers hold while nobody reads.
  std::vector<uint8_t> data(64 << 20, 0x5a);
  auto result = runtime_.block_on(write_all_with_deadline(pair.near, data, 200ms, rt::CancellationToken()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, rt::IoErrorKind::TimedOut);
  const std::string text = result.error().to_string();
  EXPECT_TRUE(text.starts_with("bridge write stopped after ")) << text;
  EXPECT_TRUE(text.ends_with("/67108864 bytes: timed out")) << text;
  EXPECT_EQ(text.find("after 0/"), std::string::npos) << text;  // some bytes went out first
}

TEST_F(RelayWrites, CancelledTokenEmptySliceAndShutdown) {
  SocketPair pair(runtime_.executor());
  rt::CancellationToken cancelled;
  cancelled.cancel();
  std::vector<uint8_t> data(100, 1);
  auto stopped = runtime_.block_on(write_all_with_deadline(pair.near, data, 1s, cancelled));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, rt::IoErrorKind::Interrupted);
  EXPECT_EQ(stopped.error().to_string(), "bridge write stopped after 0/100 bytes: operation interrupted");

  EXPECT_TRUE(runtime_.block_on(write_all_with_deadline(pair.near, {}, 1s, cancelled)));

  auto refused = shutdown_with_timeout(pair.near, cancelled);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, rt::IoErrorKind::Interrupted);
  EXPECT_EQ(refused.error().to_string(), "operation cancelled");
  EXPECT_TRUE(shutdown_with_timeout(pair.near, rt::CancellationToken()));
  std::array<uint8_t, 4> buf{};
  boost::system::error_code ec;
  pair.far.read_some(asio::buffer(buf), ec);
  EXPECT_EQ(ec, asio::error::eof);  // the sending side is shut down
}

TEST(RelayEnd, FirstReasonWinsExceptTheTwoThatAlwaysReplace) {
  Socks5RelayEnd end;
  EXPECT_EQ(end.text(), "Normal");
  EXPECT_TRUE(end.set_if_normal("ClientEof"));
  EXPECT_FALSE(end.set_if_normal("WsRecvErr(Timeout)"));
  EXPECT_EQ(end.text(), "ClientEof");
  end.replace("HeartbeatTimeout");
  EXPECT_EQ(end.text(), "HeartbeatTimeout");
}

TEST(RelayEnd, DebugForms) {
  struct Case {
    ws::ConnectionError error;
    std::string text;
  } cases[] = {
      {ws::ConnectionError::timeout(), "Timeout"},
      {ws::ConnectionError::canceled(), "Canceled"},
      {ws::ConnectionError::other("WebSocket closed"), "Other(\"WebSocket closed\")"},
      {ws::ConnectionError::io(rt::IoError::interrupted()), "Io(Kind(Interrupted))"},
      {ws::ConnectionError::io(rt::IoError::from_os(ECONNRESET)),
       "Io(Os { code: 104, kind: ConnectionReset, message: \"Connection reset by peer\" })"},
      {ws::ConnectionError::io(rt::IoError::with_text(rt::IoErrorKind::TimedOut, "shutdown timeout")),
       "Io(Custom { kind: TimedOut, error: \"shutdown timeout\" })"},
      {ws::ConnectionError::handshake(ws::WsHandshakeError{429, "HTTP/1.1 429 Too Many Requests", {}, {}}),
       "Handshake(WsHandshakeError { status_code: 429, status_line: \"HTTP/1.1 429 Too Many Requests\" })"},
  };
  for (const auto& c : cases) EXPECT_EQ(connection_error_debug(c.error), c.text);
}

}  // namespace
}  // namespace zelpor::socks5
