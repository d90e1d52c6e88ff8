#include "socks5/udp_tunnel.h"

#include <cerrno>
#include <chrono>

#include "awg/io/acquire.h"
#include "awg/io/session.h"
#include "awg/io/tunnel.h"
#include "awg/profile/profile.h"
#include "awg/protocol/ip_fragments.h"
#include "core/log.h"
#include "runtime/time.h"

namespace zelpor::socks5 {
namespace {

namespace ip = boost::asio::ip;

constexpr auto kAcquireDeadline = std::chrono::seconds(3);

// No flow at once unless the intent is the WARP AmneziaWG route. The
// acquisition knows when it will be given up.
rt::Task<std::optional<awg::AwgFlow>> acquire_on_warp_route(std::string target, rt::CancellationToken cancel,
                                                            rt::LimitClock clock,
                                                            rt::Clock::time_point given_up_at) {
  if (!net::route_supervisor().effective_route_intent()) co_return std::nullopt;
  co_return co_await awg::awg_acquire_tunnel(std::move(target), std::move(cancel), clock, given_up_at);
}

// A packet the session could not seal (its keypair expired or used up):
// the session's liveness check moves the flow on to a new one.
TunnelSendError seal_error(std::string text) { return {std::move(text), false}; }

// A send the socket refused: the socket closed with its session, or only
// this datagram (one too large, a route gone for a moment).
TunnelSendError socket_error(const rt::IoError& error) { return {error.to_string(), socket_is_gone(error)}; }

// One packet under the session's current keypair to the peer, a due rekey
// initiation first.
rt::Task<rt::Status<TunnelSendError>> seal_and_send(awg::AwgPeerSession& session,
                                                    std::span<const uint8_t> packet) {
  auto sealed = awg::send_ip_packet(*session.peer, packet, session.clock.now());
  if (!sealed.ok()) co_return rt::err(seal_error(std::move(sealed).error()));
  if (sealed->rekey) {
    core::log_debug_text("AWG: flow-triggered rekey initiation packet emitted");
    (void)co_await session.send_datagram(*sealed->rekey);
    session.wake_timer();
  }
  auto sent = co_await session.send_datagram(sealed->datagram);
  if (!sent.ok()) co_return rt::err(socket_error(sent.error()));
  co_return rt::ok_status;
}

// The same without waiting: the packet after the head-room of `datagram`
// sealed in place, sent if the socket has room now.
rt::Status<TunnelSendError> seal_and_send_now(awg::AwgPeerSession& session, std::vector<uint8_t>& datagram) {
  auto rekey = awg::send_ip_packet_in_place(*session.peer, datagram, session.clock.now());
  if (!rekey.ok()) return rt::err(seal_error(std::move(rekey).error()));
  if (*rekey) {
    core::log_debug_text("AWG: flow-triggered rekey initiation packet emitted");
    (void)session.socket->try_send(**rekey);
    session.wake_timer();
  }
  auto sent = session.socket->try_send(datagram);
  if (!sent.ok() && sent.error().kind != rt::IoErrorKind::WouldBlock)
    return rt::err(socket_error(sent.error()));
  return rt::ok_status;
}

// The flow may still be had: not cancelled, and the UDP route of the lease
// unchanged.
bool lease_holds(const UdpRouteLease& lease, const rt::CancellationToken& cancel) {
  return !cancel.is_cancelled() && !udp_route_change(lease);
}

}  // namespace

std::optional<UdpRouteLease> take_udp_route_lease() {
  // The profile's revision first: a profile written while the intent is
  // read shows as a change at the first check.
  const uint64_t revision = awg::awg_profile_revision();
  auto intent = net::route_supervisor().effective_route_intent();
  if (!intent) return std::nullopt;
  return UdpRouteLease{*intent, revision};
}

std::optional<std::string_view> udp_route_change(const UdpRouteLease& lease) {
  if (awg::awg_profile_revision() != lease.profile_revision) return "the AmneziaWG profile changed";
  return net::route_supervisor().udp_route_change(lease.intent);
}

bool socket_is_gone(const rt::IoError& error) noexcept {
  return error.os_code == EBADF || error.os_code == ENOTSOCK;
}

TunnelFlow::TunnelFlow(awg::AwgFlow flow) : flow_(std::move(flow)) {}

ip::address_v4 TunnelFlow::source_ipv4() const {
  return ip::address_v4(flow_.session()->config->ipv4_address);
}

std::optional<ip::address_v6> TunnelFlow::source_ipv6() const {
  const auto& v6 = flow_.session()->config->ipv6_address;
  if (!v6) return std::nullopt;
  return ip::address_v6(*v6);
}

bool TunnelFlow::session_is_live() const { return awg::check_liveness(*flow_.session()); }

rt::Task<rt::Status<TunnelSendError>> TunnelFlow::send_ip_packet(std::span<const uint8_t> packet) {
  awg::AwgPeerSession& session = *flow_.session();
  session.last_tx_unix.store(session.unix_now(), std::memory_order_relaxed);
  const auto fragments = awg::fragment_ip_packet(packet, session.config->mtu.value_or(awg::kDefaultMtu));
  if (fragments.empty()) co_return co_await seal_and_send(session, packet);
  for (const auto& fragment : fragments) {
    auto sent = co_await seal_and_send(session, fragment);
    if (!sent.ok()) co_return sent;
  }
  co_return rt::ok_status;
}

rt::Status<TunnelSendError> TunnelFlow::send_ip_packet_now(std::vector<uint8_t>& datagram) {
  awg::AwgPeerSession& session = *flow_.session();
  session.last_tx_unix.store(session.unix_now(), std::memory_order_relaxed);
  const auto packet = std::span<const uint8_t>(datagram).subspan(awg::kTransportHeaderLen);
  const auto fragments = awg::fragment_ip_packet(packet, session.config->mtu.value_or(awg::kDefaultMtu));
  if (fragments.empty()) return seal_and_send_now(session, datagram);
  for (const auto& fragment : fragments) {
    fragment_.assign(awg::kTransportHeaderLen, 0);
    fragment_.insert(fragment_.end(), fragment.begin(), fragment.end());
    if (auto sent = seal_and_send_now(session, fragment_); !sent.ok()) return sent;
  }
  return rt::ok_status;
}

rt::Task<std::shared_ptr<TunnelFlow>> acquire_udp_tunnel_flow(const std::string& target,
                                                              const UdpRouteLease& lease,
                                                              const rt::CancellationToken& cancel,
                                                              rt::LimitClock clock) {
  if (!lease_holds(lease, cancel)) co_return nullptr;
  const auto given_up_at = rt::Clock::now() + kAcquireDeadline;
  auto bounded = rt::timeout_at(given_up_at, acquire_on_warp_route(target, cancel, clock, given_up_at));
  auto outcome = co_await rt::run_until_cancelled(cancel, std::move(bounded));
  if (!outcome || !outcome->ok() || !outcome->value()) co_return nullptr;
  auto flow = std::make_shared<TunnelFlow>(std::move(*outcome->value()));
  if (!lease_holds(lease, cancel)) co_return nullptr;
  co_return flow;
}

std::shared_ptr<TunnelFlow> udp_tunnel_flow_at_once(const std::string& target, const UdpRouteLease& lease,
                                                    const rt::CancellationToken& cancel) {
  if (!lease_holds(lease, cancel) || !net::route_supervisor().effective_route_intent()) return nullptr;
  auto flow = awg::reuse_active_session(target);
  if (!flow) return nullptr;
  return std::make_shared<TunnelFlow>(std::move(*flow));
}

}  // namespace zelpor::socks5
