#include "socks5/udp_association.h"

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "awg/io/udp_socket.h"
#include "core/log.h"
#include "core/network_profile.h"
#include "core/runtime.h"
#include "runtime/spawn.h"
#include "runtime/strand.h"
#include "runtime/time.h"
#include "socks5/handshake.h"
#include "socks5/udp_datagram.h"
#include "socks5/udp_flows.h"
#include "socks5/udp_sessions.h"
#include "socks5/udp_tunnel.h"

namespace zelpor::socks5 {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using tcp = ip::tcp;
using udp = ip::udp;

constexpr auto kRequestAddressTimeout = std::chrono::seconds(5);
constexpr std::size_t kReceiveBufferSize = 65535;
constexpr std::size_t kControlReadSize = 128;
constexpr auto kNoLimit = std::chrono::hours(24);
// What an association holds of the heap, as far as handing it back goes:
// about this much for each target it opened (flow, pumps, buffers, many
// small blocks from several threads), and a buffer of its own for each
// datagram larger than kLargeDatagram. After an association that held at
// least kMuchHeld the freed pages go back to the system; after the small
// ones of a name lookup each, a pass would cost far more than it returns.
constexpr std::size_t kHeapPerTarget = 20 * 1024;
constexpr std::size_t kLargeDatagram = 4096;
constexpr std::size_t kMuchHeld = std::size_t{1} << 20;

// "a.b.c.d:port" or "[v6]:port" of a TCP or UDP endpoint.
template <class Endpoint>
std::string socket_address_text(const Endpoint& endpoint) {
  return awg::endpoint_text(udp::endpoint(endpoint.address(), endpoint.port()));
}

// Cancels the token however the association's state is let go.
struct CancelOnDrop {
  rt::CancellationToken token;
  ~CancelOnDrop() { token.cancel(); }
};

// Ends the association when the client closes the TCP connection or it
// fails; the bytes the client may still send on it are discarded.
rt::Task<void> watch_udp_control_connection(tcp::socket stream, rt::CancellationToken token) {
  auto read_until_end = [&stream]() -> rt::Task<void> {
    std::array<uint8_t, kControlReadSize> sink;
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (ec || n == 0) co_return;
    }
  };
  if (co_await rt::run_until_cancelled(token, read_until_end())) token.cancel();
  boost::system::error_code ignored;
  stream.close(ignored);
}

struct UdpTableLimits {
  std::size_t max_sessions;
  std::size_t max_connecting;
};

UdpTableLimits udp_table_limits() {
  if (core::is_mobile()) return {16, 4};
  const core::NetworkProfile profile = core::network_profile_snapshot();
  return {profile.metered || profile.cellular ? 16u : 64u, 12};
}

// Everything the receive loop works with.
struct Association {
  rt::CancellationToken token;
  std::shared_ptr<udp::socket> relay;
  UdpRouteLease lease;
  tcp::endpoint peer;
  UdpClientPin pin;
  std::shared_ptr<PinnedClient> pinned_client = std::make_shared<PinnedClient>();
  std::shared_ptr<SharedUdpSessionTable> table;
  rt::TaskSet* tasks = nullptr;
  rt::LimitClock limit_clock;
  std::optional<std::string_view> route_change;  // the association ends
  std::size_t targets_opened = 0;
  std::size_t large_datagram_bytes = 0;
  // Datagrams are being dropped: the association runs as many target tasks
  // as it may.
  bool dropping = false;

  bool held_much() const { return targets_opened * kHeapPerTarget + large_datagram_bytes >= kMuchHeld; }
};

// One line when the association begins to drop datagrams because it runs
// as many target tasks as it may; none for the rest of that burst.
void log_burst_begins(const Association& a) {
  core::log_warn(
      "SOCKS5 UDP: dropping datagrams from TCP peer {}: it runs as many target tasks as an "
      "association may ({})",
      socket_address_text(a.peer), 2 * a.table->table.max_sessions());
}

// Steps 3.2 to 3.7 for one received datagram.
rt::Task<void> handle_client_datagram(Association& a, const udp::endpoint& source,
                                      std::span<const uint8_t> bytes) {
  if (!a.pin.address_allowed(source.address())) {
    core::log_debug("SOCKS5 UDP: rejected datagram from unauthorized IP {}", socket_address_text(source));
    co_return;
  }
  if (!a.pin.port_allowed(source)) {
    core::log_debug("SOCKS5 UDP: rejected datagram from unauthorized port {} (pinned to {})",
                    socket_address_text(source), socket_address_text(*a.pin.pinned_endpoint));
    co_return;
  }
  auto parsed = parse_socks5_udp_datagram(bytes);
  if (!parsed.ok()) {
    core::log_debug("SOCKS5 UDP parse error from {}: {}", socket_address_text(source), parsed.error());
    co_return;
  }
  Socks5UdpDatagram& datagram = parsed.value();
  if (bytes.size() > kLargeDatagram) a.large_datagram_bytes += bytes.size();
  if (!a.pin.pinned_endpoint) {
    core::log_line("SOCKS5 UDP: pinning association to client endpoint {} (TCP peer: {})",
                   socket_address_text(source), socket_address_text(a.peer));
    (void)pin_udp_client(a.pin, source);
    a.pinned_client->store(source);
  } else if (!a.pinned_client->load()) {
    a.pinned_client->store(source);
  }

  std::optional<rt::AsyncMutex::Guard> guard = a.table->mutex.try_lock();
  if (!guard) guard.emplace(co_await a.table->mutex.lock());
  if (a.tasks->size() > 2 * a.table->table.max_sessions()) {
    if (!std::exchange(a.dropping, true)) log_burst_begins(a);
    co_return;
  }
  a.dropping = false;
  UdpAdmission admission = a.table->table.admit_udp_datagram(datagram.target, a.token, datagram.payload);
  guard.reset();
  switch (admission.kind) {
    case UdpAdmission::Kind::Queued:
      break;
    case UdpAdmission::Kind::Created: {
      ++a.targets_opened;
      // No new target gets a tunnel once the UDP route has changed (a new
      // AmneziaWG profile, route intent or network): the association ends
      // and its control connection closes, so that the client associates
      // again under the route as it is now.
      if (auto change = udp_route_change(a.lease)) {
        core::log_warn("SOCKS5 UDP ASSOCIATE closed for TCP peer {}: {} since it was established",
                       socket_address_text(a.peer), *change);
        a.route_change = change;
        co_return;
      }
      // With the tunnel up the target is established before the next
      // datagram is admitted: only targets that wait for a dial count
      // against the connecting limit.
      NewUdpSession& session = *admission.created;
      auto flow = udp_tunnel_flow_at_once(datagram.target, a.lease, session.cancel);
      if (flow) session.stats->mark_established();
      UdpTargetInputs inputs{
          std::move(datagram.target),
          socks5_target_text(socks5_host_text(datagram.atyp, datagram.address), datagram.port),
          build_socks5_udp_header(datagram.atyp, datagram.address, datagram.port),
          datagram.port,
          a.lease,
          std::move(session),
          std::move(flow),
          a.table,
          a.relay,
          a.pinned_client,
          a.limit_clock};
      a.tasks->spawn(udp_target_session_task(std::move(inputs)));
      break;
    }
    case UdpAdmission::Kind::Rejected:
      core::log_debug("SOCKS5 UDP: rejected datagram for {}: {}", core::escape_log_text(datagram.target),
                      admission.reason);
      break;
  }
}

// Every datagram queued on the relay socket is taken before the loop waits
// again: one wake-up serves them all.
rt::Task<void> receive_client_datagrams(Association& a) {
  std::vector<uint8_t> buffer(kReceiveBufferSize);
  udp::endpoint source;
  boost::system::error_code ec;
  a.relay->non_blocking(true, ec);
  for (;;) {
    const std::size_t n = a.relay->receive_from(asio::buffer(buffer), source, 0, ec);
    if (ec == asio::error::would_block) {
      std::tie(ec) =
          co_await a.relay->async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (!ec) continue;
    }
    if (a.token.is_cancelled()) co_return;
    if (ec) {
      core::log_debug("SOCKS5 UDP recv error: {}", ec.message());
      co_return;
    }
    const std::span<const uint8_t> datagram{buffer.data(), n};
    co_await handle_client_datagram(a, source, datagram);
    if (a.route_change) co_return;
  }
}

std::vector<uint8_t> association_reply(const ip::address& advertise, uint16_t port) {
  std::vector<uint8_t> reply{kSocksVersion, static_cast<uint8_t>(Rep::Succeeded), 0};
  if (advertise.is_v4()) {
    reply.push_back(kAtypIpv4);
    const auto bytes = advertise.to_v4().to_bytes();
    reply.insert(reply.end(), bytes.begin(), bytes.end());
  } else {
    reply.push_back(kAtypIpv6);
    const auto bytes = advertise.to_v6().to_bytes();
    reply.insert(reply.end(), bytes.begin(), bytes.end());
  }
  reply.push_back(static_cast<uint8_t>(port >> 8));
  reply.push_back(static_cast<uint8_t>(port));
  return reply;
}

UdpClientPin initial_pin(const tcp::endpoint& peer, const Socks5RequestedAddress& request) {
  UdpClientPin pin;
  pin.loopback_only = is_loopback_address(peer.address());
  pin.expected_ip = !pin.loopback_only && request.address ? *request.address : peer.address();
  if (request.port != 0) pin.pinned_endpoint = udp::endpoint(pin.expected_ip, request.port);
  return pin;
}

// Holds one place of the listener's count for the association's life.
struct AssociationPlace {
  std::shared_ptr<UdpAssociationCount> count;
  ~AssociationPlace() {
    if (count) count->close();
  }
};

}  // namespace

bool UdpAssociationCount::try_open() noexcept {
  std::size_t open = open_.load(std::memory_order_acquire);
  do {
    if (open >= kMaxUdpAssociations) return false;
  } while (!open_.compare_exchange_weak(open, open + 1, std::memory_order_acq_rel));
  return true;
}

UdpRelayBind udp_relay_bind_address(const tcp::endpoint& local, const tcp::endpoint& peer) {
  const ip::address& p = peer.address();
  if (p.is_v6() && p.to_v6() == ip::address_v6::loopback()) return {{ip::address_v6::loopback(), 0}, p};
  if (p.is_v4() && p.to_v4().to_bytes()[0] == 127)
    return {{ip::address_v4::loopback(), 0}, ip::address_v4::loopback()};
  if (!local.address().is_unspecified()) return {{local.address(), 0}, local.address()};
  const ip::address any = p.is_v6() ? ip::address(ip::address_v6::any()) : ip::address(ip::address_v4::any());
  return {{any, 0}, p};
}

rt::Task<void> run_udp_association(tcp::socket& client, const rt::CancellationToken& shutdown, uint8_t atyp,
                                   std::shared_ptr<UdpAssociationCount> count, rt::LimitClock limit_clock) {
  boost::system::error_code ec;
  const tcp::endpoint local = client.local_endpoint(ec);
  if (ec) co_return;
  const tcp::endpoint peer = client.remote_endpoint(ec);
  if (ec) co_return;
  auto read_request = rt::run_until_cancelled(shutdown, read_socks5_address(client, atyp));
  auto requested = co_await rt::timeout(kRequestAddressTimeout, std::move(read_request));
  if (!requested.ok() || !requested.value() || !*requested.value()) co_return;
  const Socks5RequestedAddress request = **requested.value();

  auto lease = take_udp_route_lease();
  if (!lease) {
    core::log_warn("SOCKS5 UDP ASSOCIATE rejected: Active route does not support UDP");
    const auto refused = socks5_reply(Rep::CommandNotSupported);
    co_await socks5_write(client, refused);
    co_return;
  }

  if (count && !count->try_open()) {
    core::log_warn("SOCKS5 UDP ASSOCIATE rejected for TCP peer {}: {} associations already open",
                   socket_address_text(peer), kMaxUdpAssociations);
    const auto refused = socks5_reply(Rep::GeneralFailure);
    co_await socks5_write(client, refused);
    co_return;
  }
  const AssociationPlace place{std::move(count)};

  const UdpRelayBind bind = udp_relay_bind_address(local, peer);
  const rt::Executor executor = co_await rt::current_executor();
  auto relay = std::make_shared<udp::socket>(executor);
  if (relay->open(bind.bind.protocol(), ec); !ec) relay->bind(bind.bind, ec);
  if (ec) {
    core::log_warn("SOCKS5 UDP ASSOCIATE: Failed to bind UDP relay on {}: {}", socket_address_text(bind.bind),
                   ec.message());
    const auto failed = socks5_reply(Rep::GeneralFailure);
    co_await socks5_write(client, failed);
    co_return;
  }
  const udp::endpoint bound = relay->local_endpoint(ec);
  if (ec || shutdown.is_cancelled() || udp_route_change(*lease)) co_return;
  const auto reply = association_reply(bind.advertise, bound.port());
  if (!co_await socks5_write(client, reply)) co_return;
  core::log_line("SOCKS5 UDP ASSOCIATE established: bound {} for TCP peer {}", socket_address_text(bound),
                 socket_address_text(peer));

  Association a;
  a.token = shutdown.child_token();
  CancelOnDrop drop_guard{a.token};
  rt::TaskSet tasks(rt::without_strand(executor));
  a.tasks = &tasks;
  tasks.spawn(watch_udp_control_connection(std::move(client), a.token));
  const UdpTableLimits limits = udp_table_limits();
  a.table = std::make_shared<SharedUdpSessionTable>(limits.max_sessions, limits.max_connecting);
  a.relay = relay;
  a.lease = *lease;
  a.peer = peer;
  a.pin = initial_pin(peer, request);
  a.limit_clock = limit_clock;
  if (a.pin.pinned_endpoint) a.pinned_client->store(*a.pin.pinned_endpoint);

  co_await rt::run_until_cancelled(a.token, receive_client_datagrams(a));

  a.token.cancel();
  tasks.abort_all();
  co_await tasks.join_all(kNoLimit);
  // Its targets' flows, pumps and buffers were many small blocks from every
  // loop's thread; after an association that held much, what they freed
  // goes back to the system rather than staying resident in the
  // allocator's arenas.
  if (a.held_much()) core::return_freed_heap_to_system();
}

}  // namespace zelpor::socks5
