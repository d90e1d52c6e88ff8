#include "awg/io/udp_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace zelpor::awg {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

rt::IoError last_os_error() { return rt::IoError::from_os(errno); }

// A wait that was cancelled unwinds its task, as every wait of the runtime
// does; other errors are returned.
rt::Status<rt::IoError> wait_result(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) rt::throw_cancelled();
  if (ec) return rt::err(rt::IoError::from_error_code(ec));
  return rt::ok_status;
}

void set_int_option(int fd, int level, int name, int value) {
  (void)::setsockopt(fd, level, name, &value, sizeof value);
}

// Closes the descriptor unless it was handed on.
struct OwnedFd {
  int fd = -1;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

}  // namespace

std::string endpoint_text(const UdpEndpoint& endpoint) {
  const auto& address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

struct UdpSocket::Impl {
  explicit Impl(rt::Executor executor) : socket(std::move(executor)) {}
  udp::socket socket;
};

UdpSocket::UdpSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UdpSocket::~UdpSocket() = default;

rt::Result<std::unique_ptr<UdpSocket>, UdpOpenError> UdpSocket::open_connected(rt::Executor executor,
                                                                               const UdpEndpoint& remote,
                                                                               int receive_buffer,
                                                                               int send_buffer) {
  using Step = UdpOpenError::Step;
  const bool v6 = remote.address().is_v6();
  OwnedFd fd{::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (fd.fd < 0) return rt::err(UdpOpenError{Step::Create, last_os_error()});
  if (v6) set_int_option(fd.fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
  set_int_option(fd.fd, SOL_SOCKET, SO_REUSEADDR, 1);
  set_int_option(fd.fd, SOL_SOCKET, SO_RCVBUF, receive_buffer);
  set_int_option(fd.fd, SOL_SOCKET, SO_SNDBUF, send_buffer);
  if (const int flags = ::fcntl(fd.fd, F_GETFL); flags >= 0) {
    (void)::fcntl(fd.fd, F_SETFL, flags | O_NONBLOCK);
  }

  const udp::endpoint any = v6 ? udp::endpoint(udp::v6(), 0) : udp::endpoint(udp::v4(), 0);
  if (::bind(fd.fd, any.data(), static_cast<socklen_t>(any.size())) != 0) {
    return rt::err(UdpOpenError{Step::Bind, last_os_error()});
  }

  auto impl = std::make_unique<Impl>(std::move(executor));
  boost::system::error_code ec;
  impl->socket.assign(v6 ? udp::v6() : udp::v4(), fd.fd, ec);
  if (ec) return rt::err(UdpOpenError{Step::Register, rt::IoError::from_error_code(ec)});
  fd.release();
  impl->socket.non_blocking(true, ec);
  impl->socket.connect(remote, ec);
  if (ec) return rt::err(UdpOpenError{Step::Connect, rt::IoError::from_error_code(ec)});
  return std::unique_ptr<UdpSocket>(new UdpSocket(std::move(impl)));
}

std::optional<UdpEndpoint> UdpSocket::local_endpoint() const {
  boost::system::error_code ec;
  auto local = impl_->socket.local_endpoint(ec);
  if (ec) return std::nullopt;
  return local;
}

rt::Status<rt::IoError> UdpSocket::try_send(std::span<const uint8_t> datagram) {
  const int fd = impl_->socket.native_handle();
  for (;;) {
    if (::send(fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return rt::ok_status;
    if (errno != EINTR) return rt::err(last_os_error());
  }
}

rt::Task<rt::Status<rt::IoError>> UdpSocket::send(std::span<const uint8_t> datagram) {
  for (;;) {
    auto sent = try_send(datagram);
    if (sent || sent.error().kind != rt::IoErrorKind::WouldBlock) co_return sent;
    auto [ec] =
        co_await impl_->socket.async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    if (auto waited = wait_result(ec); !waited) co_return waited;
  }
}

rt::Result<std::size_t, rt::IoError> UdpSocket::try_receive(std::span<uint8_t> buffer) {
  const int fd = impl_->socket.native_handle();
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return rt::err(last_os_error());
  }
}

rt::Result<std::size_t, rt::IoError> UdpSocket::try_receive(std::span<uint8_t> buffer,
                                                            std::span<uint8_t> overflow) {
  iovec parts[2] = {{buffer.data(), buffer.size()}, {overflow.data(), overflow.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = overflow.empty() ? 1 : 2;
  const int fd = impl_->socket.native_handle();
  for (;;) {
    const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return rt::err(last_os_error());
  }
}

rt::Task<rt::Status<rt::IoError>> UdpSocket::readable() {
  auto [ec] = co_await impl_->socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  co_return wait_result(ec);
}

rt::Task<std::optional<rt::Status<rt::IoError>>> UdpSocket::readable_until_stopped() {
  auto [ec] = co_await impl_->socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted &&
      !rt::cancel_requested(co_await asio::this_coro::cancellation_state)) {
    co_return std::nullopt;
  }
  co_return wait_result(ec);
}

void UdpSocket::stop_waiting() {
  boost::system::error_code ignored;
  impl_->socket.cancel(ignored);
}

rt::Task<rt::Result<std::size_t, rt::IoError>> UdpSocket::receive(std::span<uint8_t> buffer) {
  for (;;) {
    auto received = try_receive(buffer);
    if (received || received.error().kind != rt::IoErrorKind::WouldBlock) co_return received;
    if (auto ready = co_await readable(); !ready) co_return rt::err(std::move(ready).error());
  }
}

}  // namespace zelpor::awg
