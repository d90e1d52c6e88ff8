// The listeners' shared parts: accept-error pacing and the one-shot close
// of an uplink nobody wants any more (a real tunnel over loopback sockets).
#include "frontend/listener.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <thread>

#include <boost/asio/read.hpp>

#include "runtime/runtime.h"
#include "support/stderr_capture.h"
#include "support/tunnel_peer.h"
#include "ws/transport.h"

namespace zelpor::frontend {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using test::StderrCapture;

TEST(AcceptErrorPacer, PausesAfterEachErrorAndWarnsAtMostOncePerSecond) {
  rt::Runtime runtime(rt::RuntimeOptions{.workers = 1, .thread_name = "pacer-test"});
  StderrCapture err;
  rt::CancellationToken shutdown;
  const auto started = std::chrono::steady_clock::now();
  // The token is a parameter because parameters are copied into the coroutine frame, while
  // captures stay behind in the lambda object.
  runtime.block_on([](rt::CancellationToken shutdown) -> rt::Task<void> {
    AcceptErrorPacer pacer("MTProto");
    for (int i = 0; i < 5; ++i) co_await pacer.after_error(rt::IoError::from_os(EMFILE), shutdown);
  }(shutdown));
  // Each of the five pauses must last about 90 ms or more, so the loop takes at least 450 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5 * 90ms);
  // Five errors in quick succession leave a single line, as the later ones fall within the second
  // that the first warning covers.
  EXPECT_EQ(err.text(),
            "[WARN] MTProto accept failed: Too many open files (os error 24); pausing before the "
            "next accept\n");

  // Shutdown cuts the pause short.
  shutdown.cancel();
  const auto cut = std::chrono::steady_clock::now();
  runtime.block_on([](rt::CancellationToken shutdown) -> rt::Task<void> {
    AcceptErrorPacer pacer("SOCKS5");
    for (int i = 0; i < 50; ++i) co_await pacer.after_error(rt::IoError::from_os(EMFILE), shutdown);
  }(shutdown));
  // Fifty full pauses of 90 ms would need 4.5 s, so staying under 2 s shows that the cancelled
  // token cut them.
  EXPECT_LT(std::chrono::steady_clock::now() - cut, 2s);
}

TEST(WsCloseTask, SendsTheCloseFrameAndReleasesItsReference) {
  rt::Runtime runtime(rt::RuntimeOptions{.workers = 2, .thread_name = "close-test"});
  asio::io_context io;
  auto [engine_end, relay_end] = test::loopback_socket_pair(io, runtime.executor());
  auto uplink = std::make_shared<ws::WsStream>(ws::make_tcp_transport(std::move(engine_end)),
                                               ws::BufferedReader{}, "relay.test", "");
  // Taken before the move below, which leaves the test without a strong reference; otherwise the
  // pointer could not expire.
  std::weak_ptr<ws::WsStream> watch = uplink;
  spawn_ws_close_task(runtime.executor(), std::move(uplink));

  // A masked close frame with an empty payload.
  std::array<uint8_t, 6> frame{};
  // Blocks until all six bytes are in: two of header and four of masking key.
  asio::read(relay_end, asio::buffer(frame));
  // 0x88 is the FIN bit with opcode 8, close. 0x80 in the next byte is the mask bit with length 0.
  EXPECT_EQ(frame[0], 0x88);
  EXPECT_EQ(frame[1], 0x80);
  // The frame can arrive before the task has dropped its reference, so the test polls for at least
  // a second before it gives up.
  for (int i = 0; i < 500 && !watch.expired(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(watch.expired());
  spawn_ws_close_task(runtime.executor(), nullptr);  // nothing to close
}

}  // namespace
}  // namespace zelpor::frontend
