/*
 * Creates, connects and tunes TCP sockets through a few small option setters whose failures are
 * ignored. tcp_connect_tuned sets the options through open_tuned_socket before it connects, while
 * apply_socket_tuning sets them on a socket that already exists and records what the kernel
 * granted. Both read the configured buffer sizes from the engine settings at the time of the call,
 * so a changed setting reaches later sockets only.
 */
#include "ws/socket_tuning.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/log.h"
#include "core/settings.h"
#include "runtime/time.h"

namespace zelpor::ws {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The effective sizes stored by the socket-buffer setter (0 = not
// configured); the two are not read together atomically.
struct SocketBufferTargets {
  int32_t recv = 0;
  int32_t send = 0;
};

SocketBufferTargets socket_buffer_targets() noexcept {
  const auto& buffers = core::engine_settings().socket_buffers;
  return {buffers.effective_recv.load(std::memory_order_relaxed),
          buffers.effective_send.load(std::memory_order_relaxed)};
}

bool set_int_option(int fd, int level, int name, int value) noexcept {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Gives 0 when the option cannot be read, so a recorded size of 0 means unknown.
int32_t get_int_option(int fd, int level, int name) noexcept {
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, level, name, &value, &len) != 0) return 0;
  return value;
}

void set_no_delay(int fd) noexcept { set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1); }

void enable_keepalive(int fd) noexcept {
  // Without keep-alive itself the two timings have no effect, so they are skipped.
  if (!set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1)) return;
  set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepaliveIdleSecs);
  set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepaliveIntervalSecs);
}

// A target of zero or less leaves that direction to the kernel's own sizing, which on Linux
// adjusts itself as long as no size is set.
void set_buffer_sizes(int fd, const SocketBufferTargets& targets) noexcept {
  if (targets.recv > 0) set_int_option(fd, SOL_SOCKET, SO_RCVBUF, clamp_socket_buffer_size(targets.recv));
  if (targets.send > 0) set_int_option(fd, SOL_SOCKET, SO_SNDBUF, clamp_socket_buffer_size(targets.send));
}

// Puts recv in the upper and send in the lower 32 bits, so 1 and 2 give 0x100000002. The casts to
// uint32_t stop a negative send from sign-extending over the recv half.
uint64_t pack_pair(int32_t recv, int32_t send) noexcept {
  return (static_cast<uint64_t>(static_cast<uint32_t>(recv)) << 32) | static_cast<uint32_t>(send);
}

}  // namespace

// For example, 1000 becomes 32768 and 5000000 becomes 2097152, while 65536 stays as it is.
int32_t clamp_socket_buffer_size(int32_t size) noexcept {
  return std::min(std::max(size, kSocketBufferMin), kSocketBufferApplyMax);
}

rt::Result<tcp::socket, rt::IoError> open_tuned_socket(const asio::any_io_executor& executor,
                                                       const tcp& protocol) {
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return rt::err(rt::IoError::from_os(errno));
  set_no_delay(fd);
  enable_keepalive(fd);
  // Done before any connect, because TCP settles its window scale in the handshake and a larger
  // receive buffer set later may not be fully used.
  set_buffer_sizes(fd, socket_buffer_targets());
  tcp::socket socket(executor);
  boost::system::error_code ec;
  // From a successful assign on, the socket object owns the descriptor and closes it. After a
  // failed one it is still owned here and has to be closed by hand.
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return rt::err(rt::IoError::from_error_code(ec));
  }
  return socket;
}

namespace {

// A connect with no time left: it stands only if it completes at once; one
// still in progress has timed out.
rt::Result<tcp::socket, ConnectionError> connect_without_waiting(tcp::socket socket,
                                                                 const tcp::endpoint& address) {
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (!ec) socket.connect(address, ec);
  if (ec == asio::error::in_progress || ec == asio::error::would_block)
    return rt::err(ConnectionError::timeout());
  if (ec) return rt::err(ConnectionError::io(rt::IoError::from_error_code(ec)));
  socket.non_blocking(false, ec);
  return socket;
}

}  // namespace

Task<rt::Result<tcp::socket, ConnectionError>> tcp_connect_tuned(
    tcp::endpoint address, std::chrono::steady_clock::duration timeout) {
  auto opened = open_tuned_socket(co_await asio::this_coro::executor, address.protocol());
  if (!opened) co_return rt::err(ConnectionError::io(std::move(opened).error()));
  tcp::socket socket = std::move(opened).value();
  if (timeout <= std::chrono::steady_clock::duration::zero())
    co_return connect_without_waiting(std::move(socket), address);
  // The lambda holds socket and address by reference; both live in this coroutine's frame, which
  // outlasts the awaited connect.
  auto connect = [&]() -> Task<boost::system::error_code> {
    auto [ec] = co_await socket.async_connect(address, asio::as_tuple(asio::use_awaitable));
    co_await rt::unwind_if_cancelled(ec);
    co_return ec;
  };
  auto outcome = co_await rt::timeout(timeout, connect());
  // An empty outcome means that time ran out, and a set error code means that the connect itself
  // failed. Either return destroys the local socket and so closes it.
  if (!outcome) co_return rt::err(ConnectionError::timeout());
  if (*outcome) co_return rt::err(ConnectionError::io(rt::IoError::from_error_code(*outcome)));
  co_return std::move(socket);
}

void apply_socket_tuning(tcp::socket& socket) {
  const int fd = socket.native_handle();
  const SocketBufferTargets targets = socket_buffer_targets();
  set_no_delay(fd);
  set_buffer_sizes(fd, targets);
  // The granted size can differ from the request: Linux caps it at a system limit and reports
  // double the value set, so 65536 normally reads back as 131072.
  const int32_t os_recv = get_int_option(fd, SOL_SOCKET, SO_RCVBUF);
  const int32_t os_send = get_int_option(fd, SOL_SOCKET, SO_SNDBUF);
  auto& record = core::engine_settings().socket_buffers;
  record.last_os_recv.store(os_recv, std::memory_order_relaxed);
  record.last_os_send.store(os_send, std::memory_order_relaxed);
  record.sockets_configured_total.fetch_add(1, std::memory_order_relaxed);
  const uint64_t pair = pack_pair(os_recv, os_send);
  // The exchange stores and compares in one atomic step, so when several threads bring the same
  // new pair, one of them logs it. Only the previous pair is remembered: going from A to B and
  // back to A logs the return to A again.
  if (record.last_applied_pair.exchange(pair) != pair) {
    core::log_line(
        "Socket buffers applied to new socket: target_recv={} target_send={} os_recv={} os_send={}",
        std::max(targets.recv, 0), std::max(targets.send, 0), os_recv, os_send);
  }
  enable_keepalive(fd);
}

// Leaves the buffer sizes and the engine's record alone, so accepted local connections do not show
// up in its counts.
void apply_client_socket_options(tcp::socket& socket) {
  const int fd = socket.native_handle();
  set_no_delay(fd);
  enable_keepalive(fd);
}

}  // namespace zelpor::ws
