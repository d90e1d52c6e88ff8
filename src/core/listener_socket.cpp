/*
 * Turns a textual listen address into a listening TCP acceptor on the caller's executor, and
 * formats such addresses. Parsing comes first and touches no descriptor; a raw socket is then
 * created, bound and set listening before Boost.Asio takes it over. A failure on the way closes
 * the socket and returns as an IoError. For a listener task, bind_and_report splits that result:
 * the outcome goes to the waiting side, the acceptor to its own caller.
 */
#include "core/listener_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "core/text.h"

namespace zelpor::core {
namespace {

using rt::err;
using rt::IoError;

struct ParsedListenAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
};

// Takes numeric addresses only, since inet_pton resolves no names: "localhost:1443" gives nothing.
// A leading bracket selects IPv6; a bare "::1:1443" is split at its last colon and fails as IPv4.
std::optional<ParsedListenAddress> parse_listen_address(std::string_view text) {
  ParsedListenAddress out;
  if (text.starts_with('[')) {
    const size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:1443" close is 4, so the host is characters 1 to 3 and the port starts at 6. The
    // copy supplies the terminating NUL inet_pton needs.
    const std::string host(text.substr(1, close - 1));
    auto port = parse_port(text.substr(close + 2));
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    if (!port || inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) return std::nullopt;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(*port);
    out.length = sizeof(sockaddr_in6);
    out.family = AF_INET6;
    return out;
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (!port || inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) return std::nullopt;
  v4->sin_family = AF_INET;
  v4->sin_port = htons(*port);
  out.length = sizeof(sockaddr_in);
  out.family = AF_INET;
  return out;
}

// Closes the descriptor unless it was handed on.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

std::string listen_address_text(std::string_view bind, uint16_t port) {
  in6_addr v6{};
  // inet_pton stops at the first NUL, so a text that is IPv6 only up to an embedded NUL must not
  // get brackets.
  const std::string host(bind);
  if (host.find('\0') == std::string::npos && inet_pton(AF_INET6, host.c_str(), &v6) == 1)
    return fmt::format("[{}]:{}", bind, port);
  return fmt::format("{}:{}", bind, port);
}

rt::Result<boost::asio::ip::tcp::acceptor, IoError> bind_listener_socket(const rt::Executor& executor,
                                                                         std::string_view listen_text) {
  auto address = parse_listen_address(listen_text);
  if (!address)
    return err(IoError::with_text(rt::IoErrorKind::InvalidInput, "invalid socket address syntax"));

  OwnedFd fd(::socket(address->family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return err(IoError::from_os(errno));
  const int one = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The error captures errno before the destructor of fd runs close, which could overwrite it.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address->storage), address->length) != 0)
    return err(IoError::from_os(errno));
  if (::listen(fd.get(), kListenBacklog) != 0) return err(IoError::from_os(errno));

  const auto protocol = address->family == AF_INET6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4();
  boost::asio::ip::tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(protocol, fd.get(), ec);
  if (ec) return err(IoError::from_error_code(ec));
  // After a successful assign the acceptor owns the descriptor; without this release it would be
  // closed twice.
  fd.release();
  return acceptor;
}

std::optional<boost::asio::ip::tcp::acceptor> bind_and_report(const rt::Executor& executor,
                                                              std::string_view listen_text,
                                                              BindReportSender report) {
  auto bound = bind_listener_socket(executor, listen_text);
  if (!bound) {
    (void)std::move(report).send(rt::err(std::move(bound).error()));
    return std::nullopt;
  }
  (void)std::move(report).send(rt::ok_status);
  // The socket is already listening when success is reported, so a client connecting at once waits
  // in the backlog until the first accept.
  return std::move(bound).value();
}

}  // namespace zelpor::core
