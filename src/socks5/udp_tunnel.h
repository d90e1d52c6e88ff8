// What a SOCKS5 UDP target session needs of the AmneziaWG tunnel: one flow,
// that is a local port on the established tunnel with the tunnel's
// interface addresses, the sending of one IP packet and the packets the
// tunnel delivers to that port. Dropping the flow releases its port.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "net/supervisor.h"
#include "runtime/cancel.h"
#include "runtime/result.h"
#include "runtime/task.h"

namespace zelpor::socks5 {

class TunnelFlow {
 public:
  virtual ~TunnelFlow() = default;
  virtual uint16_t local_port() const = 0;
  virtual boost::asio::ip::address_v4 source_ipv4() const = 0;
  // None when the tunnel's profile has no IPv6 address.
  virtual std::optional<boost::asio::ip::address_v6> source_ipv6() const = 0;
  // Encrypts the packet and sends it to the peer (a due rekey initiation
  // first); the error's text when it cannot.
  virtual rt::Task<rt::Status<std::string>> send_ip_packet(std::span<const uint8_t> packet) = 0;
  // The next packet the tunnel delivered to the flow's port; none once the
  // flow's channel is closed.
  virtual rt::Task<std::optional<std::vector<uint8_t>>> next_packet() = 0;
};

// The route supervisor's UDP acquisition: a flow for `target` while the
// route intent captured in `lease` is still the WARP AmneziaWG route and
// `cancel` is not cancelled; none otherwise or when no tunnel can be had.
// The caller bounds it with its own deadline.
rt::Task<std::shared_ptr<TunnelFlow>> acquire_udp_tunnel_flow(std::string target, net::RouteIntentLease lease,
                                                              rt::CancellationToken cancel);

}  // namespace zelpor::socks5
