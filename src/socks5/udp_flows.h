// One SOCKS5 UDP target carried through the AmneziaWG tunnel: its session
// task obtains a tunnel flow, finds the target's address and runs two
// pumps, one wrapping the client's payloads into IP/UDP packets for the
// tunnel, one turning the tunnel's packets for the flow's port into SOCKS5
// UDP datagrams for the client.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "runtime/task.h"
#include "runtime/time.h"
#include "socks5/udp_sessions.h"
#include "socks5/udp_tunnel.h"

namespace zelpor::socks5 {

// The client endpoint an association is pinned to, written by the
// association and read by every downlink pump.
class PinnedClient {
 public:
  std::optional<boost::asio::ip::udp::endpoint> load() const {
    std::shared_lock lock(mutex_);
    return endpoint_;
  }
  void store(const boost::asio::ip::udp::endpoint& endpoint) {
    std::unique_lock lock(mutex_);
    endpoint_ = endpoint;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::optional<boost::asio::ip::udp::endpoint> endpoint_;
};

// What the association hands a new target's session task.
struct UdpTargetInputs {
  std::string target;
  // The host and port to reach, the host bracketed when it holds a colon
  // (a name that is an IPv6 literal is read apart from its port).
  std::string destination;
  // The header of every datagram sent back for this target: the ATYP,
  // address and port of the datagram that created the session.
  std::vector<uint8_t> reply_header;
  uint16_t requested_port = 0;  // DST.PORT of that datagram
  UdpRouteLease lease;
  NewUdpSession session;
  // The flow the association got at once (the tunnel was up), or null:
  // the task then acquires one.
  std::shared_ptr<TunnelFlow> flow;
  std::shared_ptr<SharedUdpSessionTable> table;
  std::shared_ptr<boost::asio::ip::udp::socket> relay;
  std::shared_ptr<PinnedClient> pinned_client;
  // The clock the flow's silence is kept by (its packets stamped, its 120 s
  // limit counted), and the timers of a tunnel session dialled for it: the
  // steady clock, or one a test moves on.
  rt::LimitClock limit_clock;
};

rt::Task<void> udp_target_session_task(UdpTargetInputs inputs);

}  // namespace zelpor::socks5
