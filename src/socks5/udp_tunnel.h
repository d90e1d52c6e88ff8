// What a SOCKS5 UDP target session uses of the AmneziaWG tunnel: a flow,
// that is a local port on the established tunnel with the tunnel's
// interface addresses, the sending of one IP packet and the packets the
// tunnel delivers to that port; and the route supervisor's UDP acquisition
// that gets one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "awg/io/flows.h"
#include "net/supervisor.h"
#include "runtime/cancel.h"
#include "runtime/io_error.h"
#include "runtime/result.h"
#include "runtime/task.h"
#include "runtime/time.h"

namespace zelpor::socks5 {

// Why a packet did not go into the tunnel: the error's text, and whether
// the tunnel's socket itself is gone (nothing sent on it will go again) or
// only this packet failed.
struct TunnelSendError {
  std::string text;
  bool socket_dead = false;
};

// True for the error of a socket that is no longer one (closed, its
// descriptor gone): every later send fails too. Any other send error
// concerns the one datagram.
bool socket_is_gone(const rt::IoError& error) noexcept;

// One flow's handle. Dropping it releases the flow's port.
class TunnelFlow {
 public:
  explicit TunnelFlow(awg::AwgFlow flow);

  uint16_t local_port() const noexcept { return flow_.local_port(); }
  boost::asio::ip::address_v4 source_ipv4() const;
  // None when the tunnel's profile has no IPv6 address.
  std::optional<boost::asio::ip::address_v6> source_ipv6() const;
  // Encrypts the packet and sends it to the peer, a due rekey initiation
  // first; a packet larger than the tunnel's MTU goes as fragments. The
  // error when it cannot.
  rt::Task<rt::Status<TunnelSendError>> send_ip_packet(std::span<const uint8_t> packet);
  // The same at once, without waiting: `datagram` holds the packet after
  // awg::kTransportHeaderLen bytes of head-room and is sealed in place (a
  // packet above the MTU goes as fragments, each in a buffer the flow
  // keeps); a datagram the socket has no room for is dropped, as UDP drops
  // it. One caller at a time.
  rt::Status<TunnelSendError> send_ip_packet_now(std::vector<uint8_t>& datagram);
  // The tunnel's liveness check: false once the session has gone silent
  // since it last sent, or out of date (a warning line says why).
  bool session_is_live() const;
  // Every packet for the flow's port from now on goes to `receiver`, on the
  // tunnel's dispatch task; false once the tunnel has ended.
  bool receive_directly(std::shared_ptr<awg::FlowReceiver> receiver) {
    return flow_.receive_directly(std::move(receiver));
  }

 private:
  awg::AwgFlow flow_;
  std::vector<uint8_t> fragment_;  // send_ip_packet_now's fragments, one at a time
};

// The UDP route a SOCKS5 UDP association works under: the route intent's
// lease and the revision of the AmneziaWG profile. It holds until that
// route changes: a new AmneziaWG profile, a route intent of another mode
// or generation, a new network. Settings of the other routes (TLS, the
// Worker, the anycast candidates, the trust policy, the same intent set
// again) and a tunnel reset leave it: a reset tunnel is dialled again
// under the same route.
struct UdpRouteLease {
  net::RouteIntentLease intent;
  uint64_t profile_revision = 0;
};

// The lease of the UDP route as it is now; none unless the route intent is
// the WARP AmneziaWG route.
std::optional<UdpRouteLease> take_udp_route_lease();

// What changed of the UDP route since `lease` was taken, as a phrase for a
// log line ("the AmneziaWG profile changed", "the route intent changed",
// "the network profile changed"); none while it holds.
std::optional<std::string_view> udp_route_change(const UdpRouteLease& lease);

// A flow for `target` within 3 s, while `cancel` is not cancelled and the
// route of `lease` holds, checked before and once more after the flow is
// in hand (a flow that came too late is dropped at once, which releases its
// port). None otherwise, or when no tunnel can be had. A tunnel session
// dialled for it keeps its timers by `clock`.
rt::Task<std::shared_ptr<TunnelFlow>> acquire_udp_tunnel_flow(const std::string& target,
                                                              const UdpRouteLease& lease,
                                                              const rt::CancellationToken& cancel,
                                                              rt::LimitClock clock = {});

// The same without waiting: a flow when the tunnel is up and its session
// passes its liveness check; none when getting one would mean waiting for
// a dial (or could not succeed).
std::shared_ptr<TunnelFlow> udp_tunnel_flow_at_once(const std::string& target, const UdpRouteLease& lease,
                                                    const rt::CancellationToken& cancel);

}  // namespace zelpor::socks5
