/*
 * Connects to a list of addresses one after another and reports the first that accepts, or the
 * last error when none does. A host name is resolved first and its addresses go through the same
 * loop. Each attempt has its own socket and time limit, while one deadline bounds the whole loop.
 */
#include "net/tcp_probe.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/time.h"

namespace zelpor::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

rt::Task<boost::system::error_code> connect_socket(tcp::socket& socket, tcp::endpoint address) {
  // as_tuple hands a failed connect back as a code instead of throwing, so the loop can go on to
  // the next address.
  auto [ec] = co_await socket.async_connect(address, asio::as_tuple(asio::use_awaitable));
  co_await rt::unwind_if_cancelled(ec);
  co_return ec;
}

}  // namespace

rt::Task<TcpProbeOutcome> probe_tcp_addresses(AddressList addresses, uint16_t port, uint64_t timeout_ms,
                                              Clock::time_point deadline) {
  if (addresses.empty()) co_return TcpProbeOutcome{false, -1, std::string(kTcpHostResolutionFailed)};
  const auto executor = co_await asio::this_coro::executor;
  std::string last_error(kTcpNoAddressTried);
  for (const auto& address : addresses) {
    if (Clock::now() >= deadline) {
      last_error = std::string(kTcpConnectionTimeout);
      break;
    }
    const tcp::endpoint endpoint(address, port);
    // A fresh socket per address: the next one may be of the other IP family, and leaving the loop
    // body closes a socket whose attempt failed or timed out.
    tcp::socket socket(executor);
    boost::system::error_code ec;
    socket.open(endpoint.protocol(), ec);
    if (ec) {
      last_error = rt::IoError::from_error_code(ec).to_string();
      continue;
    }
    const auto start = Clock::now();
    auto attempt = connect_socket(socket, endpoint);
    // The earlier limit wins: with a 3 s time-out and 1 s left before the deadline, this attempt
    // gets 1 s.
    auto connected =
        co_await rt::timeout_at(std::min(start + probe_duration(timeout_ms), deadline), std::move(attempt));
    // No value means the time ran out. A value is the connect's error code, which tests true on
    // failure, so the last branch is the success.
    if (!connected) {
      last_error = std::string(kTcpConnectionTimeout);
    } else if (*connected) {
      last_error = rt::IoError::from_error_code(*connected).to_string();
    } else {
      co_return TcpProbeOutcome{true, elapsed_ms_at_least_1(start), address.to_string()};
    }
  }
  co_return TcpProbeOutcome{false, -1, std::move(last_error)};
}

rt::Task<TcpProbeOutcome> probe_tcp_system_host(std::string host, uint16_t port, uint64_t timeout_ms,
                                                Clock::time_point deadline) {
  auto resolved = co_await system_resolve(std::move(host));
  // The resolver's own error is dropped here; the empty list makes the probe report the host
  // resolution failure.
  AddressList addresses = resolved.ok() ? std::move(resolved).value() : AddressList{};
  co_return co_await probe_tcp_addresses(std::move(addresses), port, timeout_ms, deadline);
}

}  // namespace zelpor::net
