#include "socks5/udp_flows.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "core/counters.h"
#include "core/log.h"
#include "net/dns.h"
#include "runtime/select.h"
#include "runtime/spawn.h"
#include "runtime/strand.h"
#include "runtime/time.h"
#include "socks5/udp_packet.h"
#include "socks5/udp_tunnel.h"

namespace zelpor::socks5 {
namespace {

namespace ip = boost::asio::ip;

constexpr auto kDownlinkIdle = std::chrono::seconds(120);

// The uplink pump: every payload of the target's queue, wrapped into one
// IP/UDP packet from the flow's port, through the tunnel.
rt::Task<void> udp_uplink_pump(std::shared_ptr<UdpFlowStats> stats, UdpQueueReceiver queue,
                               std::shared_ptr<TunnelFlow> flow, ip::address destination, uint16_t destination_port) {
  const ip::address_v4 source_v4 = flow->source_ipv4();
  const std::optional<ip::address_v6> source_v6 = flow->source_ipv6();
  const uint16_t source_port = flow->local_port();
  while (auto payload = co_await queue.recv()) {
    const uint64_t n = payload->size();
    stats->record_uplink(n, unix_millis_now());
    std::vector<uint8_t> packet;
    if (destination.is_v6()) {
      if (!source_v6) co_return;
      packet = build_ipv6_udp_packet(*source_v6, destination.to_v6(), source_port, destination_port, *payload);
    } else {
      packet = build_ipv4_udp_packet(source_v4, destination.to_v4(), source_port, destination_port, *payload);
    }
    core::engine_counters().add(core::kTxBytes, static_cast<int64_t>(n));
    auto sent = co_await flow->send_ip_packet(packet);
    if (!sent.ok()) {
      core::log_warn(fmt::format("AWG UDP: send_ip_packet error: {}", sent.error()));
      co_return;
    }
  }
}

// Sends header and payload as one datagram from the relay socket. A full
// socket buffer drops the datagram, as UDP would; other errors are
// returned. The relay socket is shared by every pump of the association,
// so this is one system call on its descriptor and never an asio
// operation on the socket object.
bool send_to_client(ip::udp::socket& relay, const ip::udp::endpoint& client, std::span<const uint8_t> header,
                    std::span<const uint8_t> payload) {
  iovec parts[2] = {{const_cast<uint8_t*>(header.data()), header.size()},
                    {const_cast<uint8_t*>(payload.data()), payload.size()}};
  msghdr message{};
  message.msg_name = const_cast<sockaddr*>(client.data());
  message.msg_namelen = static_cast<socklen_t>(client.size());
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  for (;;) {
    if (::sendmsg(relay.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return true;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == ENOBUFS;  // EWOULDBLOCK is EAGAIN here
  }
}

// The downlink pump: the tunnel's packets for the flow's port, as SOCKS5
// UDP datagrams to the pinned client, until 120 s pass without one. The
// flow's port is released when both pumps have ended (the session task
// ends them together).
rt::Task<void> udp_downlink_pump(std::shared_ptr<TunnelFlow> flow, std::vector<uint8_t> reply_header,
                                 std::shared_ptr<UdpFlowStats> stats, std::shared_ptr<PinnedClient> pinned_client,
                                 std::shared_ptr<ip::udp::socket> relay) {
  const uint16_t local_port = flow->local_port();
  for (;;) {
    auto next = co_await rt::timeout(kDownlinkIdle, flow->next_packet());
    if (!next.ok() || !next.value()) co_return;
    const std::vector<uint8_t>& packet = *next.value();
    const auto parsed = parse_ip_udp_packet(packet);
    if (!parsed || parsed->destination_port != local_port) continue;
    stats->record_downlink(unix_millis_now());
    const auto client = pinned_client->load();
    if (!client) continue;
    core::engine_counters().add(core::kRxBytes, static_cast<int64_t>(parsed->payload.size()));
    if (!send_to_client(*relay, *client, reply_header, parsed->payload)) co_return;
  }
}

// Resolution and pumping once the flow is in hand; returns when the
// target session is over.
rt::Task<void> run_established_target(UdpTargetInputs& in, std::shared_ptr<TunnelFlow> flow) {
  const rt::CancellationToken& cancel = in.session.cancel;
  auto resolved = co_await net::resolve_target_address(in.target);
  if (!resolved.ok()) {
    core::log_warn(fmt::format("AWG UDP: failed to resolve target endpoint '{}': {}",
                               core::escape_log_text(in.target), core::escape_log_text(resolved.error().display())));
    co_return;
  }
  const ip::address destination = resolved->address();
  const uint16_t destination_port = resolved->port() != 0 ? resolved->port() : in.requested_port;
  if (destination.is_v6() && !flow->source_ipv6()) {
    core::log_warn(fmt::format("AWG UDP: target '{}' is IPv6 but no client IPv6 configured; aborting",
                               core::escape_log_text(in.target)));
    co_return;
  }

  // Each pump on its own strand of the association's loop: neither
  // direction waits for the other.
  const rt::Executor executor = rt::without_strand(co_await rt::current_executor());
  auto uplink = rt::spawn(executor, rt::run_until_cancelled(cancel, udp_uplink_pump(in.session.stats, std::move(in.session.queue),
                                                                                    flow, destination, destination_port)));
  auto downlink = rt::spawn(executor, rt::run_until_cancelled(cancel, udp_downlink_pump(std::move(flow), std::move(in.reply_header),
                                                                                        in.session.stats, in.pinned_client,
                                                                                        in.relay)));
  // Aborts both pumps however this task ends (an association that ends
  // aborts this task too).
  struct AbortPumps {
    decltype(uplink)& up;
    decltype(downlink)& down;
    const rt::CancellationToken& cancel;
    ~AbortPumps() {
      up.abort();
      down.abort();
      cancel.cancel();
    }
  } abort_pumps{uplink, downlink, cancel};
  co_await rt::select(cancel.cancelled(), uplink.join(), downlink.join());
}

}  // namespace

rt::Task<void> udp_target_session_task(UdpTargetInputs in) {
  const std::string target_text = core::escape_log_text(in.target);
  core::log_debug("SOCKS5 UDP: Acquiring UDP uplink for {}", target_text);
  auto flow = co_await acquire_udp_tunnel_flow(in.target, in.lease, in.session.cancel);
  if (!flow) {
    core::log_warn(fmt::format("SOCKS5 UDP: Failed to acquire UDP uplink for {}", target_text));
  } else {
    in.session.stats->mark_established();
    core::log_line(fmt::format("SOCKS5 UDP: Uplink established for {}", target_text));
    co_await run_established_target(in, std::move(flow));
  }
  auto guard = co_await in.table->mutex.lock();
  in.table->table.remove_udp_session_if_current(in.target, in.session.stats.get());
}

}  // namespace zelpor::socks5
