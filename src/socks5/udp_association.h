// A SOCKS5 UDP ASSOCIATE: the relay port the client sends its SOCKS5 UDP
// datagrams to, the check of who may send, and the hand-over of each
// payload to the association's target sessions, until the TCP connection
// that asked for it ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "runtime/cancel.h"
#include "runtime/task.h"
#include "runtime/time.h"

namespace zelpor::socks5 {

struct UdpRelayBind {
  boost::asio::ip::udp::endpoint bind;  // always port 0
  boost::asio::ip::address advertise;   // the address named in the reply
};

// Loopback peers get a loopback relay of their family; otherwise the
// control connection's own local address, or the unspecified address of
// the peer's family advertising the peer's address.
UdpRelayBind udp_relay_bind_address(const boost::asio::ip::tcp::endpoint& local,
                                    const boost::asio::ip::tcp::endpoint& peer);

// UDP associations open at once through one listener; each may hold up to
// 64 targets, so this bounds what local clients can make the engine keep.
inline constexpr std::size_t kMaxUdpAssociations = 32;

// The associations open through one listener, shared by its sessions.
class UdpAssociationCount {
 public:
  // Counts one more unless kMaxUdpAssociations are open already.
  bool try_open() noexcept;
  void close() noexcept { open_.fetch_sub(1, std::memory_order_acq_rel); }

 private:
  std::atomic<std::size_t> open_{0};
};

// The UDP ASSOCIATE branch of a SOCKS5 session, once the request header
// (with its ATYP) has been read. Returns when the association and all its
// tasks have ended; the control connection is closed by then. With a
// listener's count, a request beyond its cap is refused with a general
// failure. The targets' flows keep their silence limit by `limit_clock`,
// and a tunnel session dialled for them its timers (only tests set one).
rt::Task<void> run_udp_association(boost::asio::ip::tcp::socket& client,
                                   const rt::CancellationToken& shutdown, uint8_t atyp,
                                   std::shared_ptr<UdpAssociationCount> count = nullptr,
                                   rt::LimitClock limit_clock = {});

}  // namespace zelpor::socks5
