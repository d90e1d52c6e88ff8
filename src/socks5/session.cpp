/*
 * Serves one SOCKS5 client: after the handshake it branches on the command, CONNECT or otherwise
 * UDP association. A CONNECT to a Telegram host is answered at once, its first bytes are collected
 * to pick a DC, and socket, bytes and seat move into a session for the uplink. Other CONNECT
 * targets are passed through directly or refused. The helpers borrow the socket by reference from
 * the entry coroutine, which closes whatever is still its own at the end.
 */
#include "socks5/session.h"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/counters.h"
#include "core/log.h"
#include "core/settings.h"
#include "frontend/activity.h"
#include "frontend/dc_tables.h"
#include "mtproto/crypto.h"
#include "net/supervisor.h"
#include "runtime/time.h"
#include "socks5/handshake.h"
#include "socks5/passthrough.h"
#include "socks5/telegram.h"
#include "socks5/udp_association.h"
#include "socks5/uplink.h"
#include "ws/socket_tuning.h"

namespace zelpor::socks5 {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline constexpr size_t kFirstBytesCapacity = 4096;
inline constexpr auto kInitReadTimeout = std::chrono::seconds(15);
inline constexpr auto kCoalesceWait = std::chrono::milliseconds(5);
inline constexpr std::string_view kHttpBadRequest = "HTTP/1.1 400 Bad Request\r\n\r\n";

// Bytes at and after `fill` are not received data. The span from `bytes()` points into this
// object, so it must not outlive it.
struct FirstBytes {
  std::array<uint8_t, kFirstBytesCapacity> buffer{};
  size_t fill = 0;
  std::span<const uint8_t> bytes() const { return {buffer.data(), fill}; }
};

// An error and the end of the stream both come back as 0, so callers have one value to test. The
// memory behind `into` must stay alive until the read completes.
rt::Task<size_t> read_some(tcp::socket& client, std::span<uint8_t> into) {
  auto [ec, n] = co_await client.async_read_some(asio::buffer(into.data(), into.size()),
                                                 asio::as_tuple(asio::use_awaitable));
  co_return ec ? 0 : n;
}

// Reads until the 64-byte init is in (15 s per read), then whatever is
// already queued, and waits up to 5 ms for one more piece when exactly the
// init arrived alone. False when the client went away first.
rt::Task<bool> read_first_bytes(tcp::socket& client, const rt::CancellationToken& shutdown,
                                FirstBytes& first) {
  // Computed anew on each call, because `fill` moves between reads.
  auto tail = [&] {
    return std::span<uint8_t>(first.buffer.data() + first.fill, first.buffer.size() - first.fill);
  };
  // TCP may split the init: pieces of 10 and 54 bytes take two passes, each with a fresh time
  // limit.
  while (first.fill < mtproto::kInitSize) {
    auto got =
        co_await rt::timeout(kInitReadTimeout, rt::run_until_cancelled(shutdown, read_some(client, tail())));
    // Two layers of result: the outer one fails on the time limit, the inner one is empty when
    // `shutdown` was cancelled. The inner value may be read only after both checks.
    if (got.ok() && !got.value().has_value()) co_return false;  // shutdown: silently
    if (!got.ok() || *got.value() == 0) {
      core::log_debug_text("SOCKS5 Telegram client disconnected before 64-byte init packet");
      co_return false;
    }
    first.fill += *got.value();
  }
  boost::system::error_code ec;
  // `available` keeps this plain read from waiting, since it asks only for bytes already there.
  // The cap at the free space matters when more is queued than the buffer holds. An error here is
  // not fatal, as the init is already complete.
  if (size_t ready = client.available(ec); !ec && ready > 0) {
    size_t n = client.read_some(asio::buffer(tail().data(), std::min(ready, tail().size())), ec);
    if (!ec) first.fill += n;
  }
  // With 65 bytes or more something already followed the init, so no wait is spent. A timeout, a
  // cancellation or a closed client here still leaves a usable init, and the result stays true.
  if (first.fill == mtproto::kInitSize) {
    auto more =
        co_await rt::timeout(kCoalesceWait, rt::run_until_cancelled(shutdown, read_some(client, tail())));
    if (more.ok() && more.value().has_value()) first.fill += *more.value();
  }
  co_return true;
}

// `client` and `seat` are moved from only at the very end; each earlier return leaves both with
// the caller.
rt::Task<void> run_telegram_path(tcp::socket& client, const rt::CancellationToken& shutdown,
                                 const Socks5Request& request, rt::LoopSeat& seat) {
  boost::system::error_code ignored;
  client.set_option(tcp::no_delay(true), ignored);
  const auto ok = socks5_reply(Rep::Succeeded);
  // Success is reported before an uplink exists, because the client sends its init only after this
  // reply. A later failure can therefore no longer be told as a SOCKS5 reply code.
  if (!co_await socks5_write(client, ok)) co_return;

  FirstBytes first;
  if (!co_await read_first_bytes(client, shutdown, first)) co_return;
  if (mtproto::is_http_request(first.bytes())) {
    core::engine_counters().increment(core::kHttpRejects);
    core::log_debug("SOCKS5 rejected HTTP transport on port {}", request.port);
    const std::span<const uint8_t> bad_request{reinterpret_cast<const uint8_t*>(kHttpBadRequest.data()),
                                               kHttpBadRequest.size()};
    co_await socks5_write(client, bad_request);
    co_return;
  }
  // Taking the first 64 bytes is valid because `read_first_bytes` returns true only once they are
  // in.
  const DcChoice choice = choose_socks5_dc(request.host, first.bytes().first(mtproto::kInitSize));
  const DcAddress address = socks5_dc_address(request.host, request.port, true, choice.dc, choice.is_media);
  // This check precedes the choice of uplink mode, so it ends the session for either mode.
  if (!core::custom_worker_enabled()) {
    core::log_warn(
        "SOCKS5 Worker disabled; direct TCP connection to Telegram DC{} {}:{} suppressed to "
        "prevent stalls",
        choice.dc, core::escape_log_text(address.host), address.port);
    co_return;
  }
  const bool anycast = core::socks5_uplink_mode() == core::Socks5UplinkMode::AnycastCdn;
  core::log_debug("SOCKS5 routing to {} for DC{}{}: {}:{} (coalesced: {} bytes)",
                  anycast ? "Anycast CDN Vorandel" : "Cloudflare Worker", choice.dc,
                  choice.is_media ? " (media)" : "", core::escape_log_text(address.host), address.port,
                  first.fill);
  TelegramSession session;
  // The session needs shared ownership of the socket. The caller's object stays valid but no
  // longer holds the connection.
  session.client = std::make_shared<tcp::socket>(std::move(client));
  session.shutdown = shutdown;
  session.dc = choice.dc;
  session.is_media = choice.is_media;
  session.transport = choice.transport;
  session.dc_host = address.host;
  session.dc_port = address.port;
  // Everything read so far goes along, init included: 64 bytes plus 100 coalesced ones make 164.
  session.first_bytes.assign(first.bytes().begin(), first.bytes().end());
  session.seat = std::move(seat);
  co_await run_socks5_uplink(std::move(session));
}

rt::Task<void> run_connect(tcp::socket& client, const rt::CancellationToken& shutdown,
                           const HandshakeResult& handshake, rt::LoopSeat& seat) {
  const auto& request = handshake.request;
  // Telegram targets are tested first, so they are served whether or not the handshake required
  // authentication.
  if (frontend::is_telegram_target(request.host)) {
    co_await run_telegram_path(client, shutdown, request, seat);
  } else if (handshake.auth_required) {
    core::log_debug("SOCKS5 passthrough for non-Telegram target {}", core::escape_log_text(request.target()));
    co_await run_direct_passthrough(client, shutdown, request.host, request.port);
  } else {
    core::log_warn("SOCKS5 rejected unauthenticated non-Telegram passthrough to {}",
                   core::escape_log_text(request.target()));
    const auto refused = socks5_reply(Rep::NotAllowed);
    co_await socks5_write(client, refused);
  }
}

}  // namespace

rt::Task<void> handle_socks5_client(tcp::socket client, rt::CancellationToken shutdown, rt::LoopSeat seat,
                                    std::shared_ptr<UdpAssociationCount> udp_count) {
  frontend::ActiveConnection active;
  ws::apply_client_socket_options(client);
  auto handshake = co_await run_socks5_handshake(client, shutdown);
  if (!handshake) co_return;
  // The request's address is still unread for the UDP branches; `run_udp_association` reads it
  // itself, using `atyp`.
  if (handshake->request.command == kCmdConnect) {
    co_await run_connect(client, shutdown, *handshake, seat);
  } else if (!net::route_supervisor().supports_udp()) {
    core::log_warn(
        "SOCKS5 UDP ASSOCIATE rejected early: active route does not support UDP relay (prompting "
        "Telegram VoIP TCP TURN fallback)");
    const auto refused = socks5_reply(Rep::CommandNotSupported);
    co_await socks5_write(client, refused);
  } else {
    co_await run_udp_association(client, shutdown, handshake->request.atyp, std::move(udp_count));
  }
  // Does nothing where the socket was moved into a session or a UDP association.
  boost::system::error_code ignored;
  client.close(ignored);
}

}  // namespace zelpor::socks5
