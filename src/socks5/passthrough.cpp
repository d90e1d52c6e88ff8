#include "socks5/passthrough.h"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/log.h"
#include "frontend/dc_tables.h"
#include "runtime/select.h"
#include "runtime/spawn.h"
#include "runtime/time.h"
#include "socks5/handshake.h"
#include "ws/socket_tuning.h"

namespace zelpor::socks5 {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline constexpr auto kConnectTimeout = std::chrono::seconds(3);
inline constexpr size_t kCopyBufferSize = 8192;

using Addresses = std::optional<tcp::resolver::results_type>;

rt::Task<Addresses> look_up(std::string host, uint16_t port) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] =
      co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  if (ec || results.empty()) co_return std::nullopt;
  co_return results;
}

// The runtime's host lookup (off the worker threads). The system lookup
// cannot be cancelled, so it runs in a task of its own: the session stops
// waiting as soon as it is cancelled, and a late result is dropped.
rt::Task<Addresses> resolve_target(std::string host, uint16_t port, const rt::CancellationToken& shutdown) {
  if (shutdown.is_cancelled()) co_return std::nullopt;
  const auto lookup = rt::spawn(co_await rt::current_executor(), look_up(std::move(host), port));
  auto outcome = co_await rt::run_until_cancelled(shutdown, lookup.join());
  if (!outcome || !*outcome) co_return std::nullopt;
  co_return std::move(**outcome);
}

// Stage 1: the first resolved address over a tuned socket, 3 s.
rt::Task<std::optional<tcp::socket>> connect_tuned(const tcp::resolver::results_type& addresses) {
  auto connected = co_await ws::tcp_connect_tuned(addresses.begin()->endpoint(), kConnectTimeout);
  if (!connected) co_return std::nullopt;
  co_return std::move(connected.value());
}

// Stage 2: every resolved address in order, within 3 s in all.
rt::Task<std::optional<tcp::socket>> connect_fallback(std::string host, uint16_t port,
                                                      const rt::CancellationToken& shutdown) {
  auto attempt = [&]() -> rt::Task<std::optional<tcp::socket>> {
    auto addresses = co_await resolve_target(host, port, shutdown);
    if (!addresses) co_return std::nullopt;
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [ec, endpoint] =
        co_await asio::async_connect(socket, *addresses, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::move(socket);
  };
  auto outcome = co_await rt::timeout(kConnectTimeout, attempt());
  if (!outcome) co_return std::nullopt;
  co_return std::move(outcome.value());
}

// Copies one direction until end of stream, then shuts down the write side
// of the destination. False when a read or a write failed.
rt::Task<bool> copy_direction(tcp::socket& from, tcp::socket& to) {
  std::array<uint8_t, kCopyBufferSize> buffer;
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (rec == asio::error::eof) break;
    if (rec) co_return false;
    auto [wec, written] =
        co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return false;
  }
  boost::system::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
  co_return true;
}

// Both directions at once until both have ended; the first failure ends
// the other. The branches share one strand (select), so the count needs no
// lock, and a direction that ended cleanly only waits, holding no bytes.
rt::Task<void> copy_both_ways(tcp::socket& client, tcp::socket& upstream) {
  int ended = 0;
  auto direction = [&ended](tcp::socket& from, tcp::socket& to) -> rt::Task<void> {
    if (!co_await copy_direction(from, to)) co_return;
    if (++ended == 2) co_return;
    co_await rt::sleep_for(std::chrono::hours(24 * 365));  // until the other ends
  };
  co_await rt::select(direction(client, upstream), direction(upstream, client));
}

}  // namespace

rt::Task<void> run_direct_passthrough(tcp::socket& client, const rt::CancellationToken& shutdown,
                                      std::string target_host, uint16_t port) {
  const std::string target = socks5_target_text(target_host, port);
  const std::string host(frontend::strip_brackets(target_host));
  std::optional<tcp::socket> upstream;
  if (auto addresses = co_await resolve_target(host, port, shutdown))
    upstream = co_await connect_tuned(*addresses);
  if (shutdown.is_cancelled()) co_return;
  if (!upstream) upstream = co_await connect_fallback(host, port, shutdown);
  if (!upstream) {
    if (shutdown.is_cancelled()) co_return;
    core::log_warn("SOCKS5 passthrough connection failed for {}", core::escape_log_text(target));
    const auto refused = socks5_reply(Rep::ConnectionRefused);
    co_await socks5_write(client, refused);
    co_return;
  }
  ws::apply_socket_tuning(*upstream);
  const auto ok = socks5_reply(Rep::Succeeded);
  if (!co_await socks5_write(client, ok)) co_return;

  co_await rt::run_until_cancelled(shutdown, copy_both_ways(client, *upstream));
  boost::system::error_code ignored;
  upstream->close(ignored);
}

}  // namespace zelpor::socks5
