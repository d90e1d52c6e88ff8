#include "socks5/udp_flows.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "core/counters.h"
#include "core/log.h"
#include "net/dns.h"
#include "net/target_address.h"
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

// The target's queue, read by the uplink pump of each flow the target
// holds in turn, and what a pump leaves when its flow's session has gone
// stale: the payload it took and did not send. `stale` is set last (the
// pump may still be winding down on another thread while the target reads
// it).
struct UplinkQueue {
  UdpQueueReceiver queue;
  std::optional<UdpPayload> held;
  std::atomic<bool> stale{false};
};

// The uplink pump: every payload of the target's queue, wrapped into one
// IP/UDP packet from the flow's port, through the tunnel. At most once a
// second it checks the flow's session, and leaves when that has gone
// stale (silent since it last sent, or out of date), so that the target
// re-acquires.
rt::Task<void> udp_uplink_pump(std::shared_ptr<UdpFlowStats> stats, std::shared_ptr<UplinkQueue> uplink,
                               std::shared_ptr<TunnelFlow> flow, ip::address destination, uint16_t destination_port) {
  const ip::address_v4 source_v4 = flow->source_ipv4();
  const std::optional<ip::address_v6> source_v6 = flow->source_ipv6();
  const uint16_t source_port = flow->local_port();
  int64_t checked_second = 0;
  for (;;) {
    std::optional<UdpPayload> payload = std::exchange(uplink->held, std::nullopt);
    if (!payload) payload = co_await uplink->queue.recv();
    if (!payload) co_return;
    if (const int64_t second = core::unix_time_secs(); second != checked_second) {
      checked_second = second;
      if (!flow->session_is_live()) {
        uplink->held = std::move(payload);
        uplink->stale.store(true, std::memory_order_release);
        co_return;
      }
    }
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

// When a flow last had a packet from the tunnel, in steady-clock ticks:
// written by the downlink pump, read by the flow's idle timer.
using LastPacket = std::atomic<std::chrono::steady_clock::rep>;

std::chrono::steady_clock::rep steady_now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// The flow's one idle timer: it sleeps until 120 s after the last packet
// and ends once that much time has passed without one.
rt::Task<void> downlink_idle_timer(std::shared_ptr<LastPacket> last_packet) {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    const Clock::time_point last{Clock::duration(last_packet->load(std::memory_order_relaxed))};
    const Clock::duration idle = Clock::now() - last;
    if (idle >= kDownlinkIdle) co_return;
    co_await rt::sleep_for(kDownlinkIdle - idle);
  }
}

// The downlink pump: the tunnel's packets for the flow's port, as SOCKS5
// UDP datagrams to the pinned client, each stamped for the idle timer. The
// flow's port is released when both pumps have ended (the session task
// ends them together).
rt::Task<void> udp_downlink_pump(std::shared_ptr<TunnelFlow> flow, std::vector<uint8_t> reply_header,
                                 std::shared_ptr<UdpFlowStats> stats, std::shared_ptr<PinnedClient> pinned_client,
                                 std::shared_ptr<ip::udp::socket> relay, std::shared_ptr<LastPacket> last_packet) {
  const uint16_t local_port = flow->local_port();
  for (;;) {
    auto next = co_await flow->next_packet();
    if (!next) co_return;
    last_packet->store(steady_now(), std::memory_order_relaxed);
    const std::vector<uint8_t>& packet = *next;
    const auto parsed = parse_ip_udp_packet(packet);
    if (!parsed || parsed->destination_port != local_port) continue;
    stats->record_downlink(unix_millis_now());
    const auto client = pinned_client->load();
    if (!client) continue;
    core::engine_counters().add(core::kRxBytes, static_cast<int64_t>(parsed->payload.size()));
    if (!send_to_client(*relay, *client, reply_header, parsed->payload)) co_return;
  }
}

struct UdpDestination {
  ip::address address;
  uint16_t port = 0;
};

// Both pumps on one flow, until either ends, 120 s pass without a packet
// from the tunnel, or the target is cancelled.
rt::Task<void> pump_flow(UdpTargetInputs& in, std::shared_ptr<UplinkQueue> uplink, std::shared_ptr<TunnelFlow> flow,
                         const UdpDestination& destination) {
  const rt::CancellationToken& cancel = in.session.cancel;
  // Each pump on its own strand of the association's loop: neither
  // direction waits for the other. The target's cancellation ends them
  // through this wait (they are aborted), not through a wait of their own.
  const rt::Executor executor = rt::without_strand(co_await rt::current_executor());
  auto uplink_pump = rt::spawn(executor, udp_uplink_pump(in.session.stats, std::move(uplink), flow, destination.address,
                                                         destination.port));
  auto last_packet = std::make_shared<LastPacket>(steady_now());
  auto downlink_pump = rt::spawn(executor, udp_downlink_pump(std::move(flow), in.reply_header, in.session.stats,
                                                             in.pinned_client, in.relay, last_packet));
  // Aborts both pumps however this ends (an association that ends aborts
  // the target's task too).
  struct AbortPumps {
    decltype(uplink_pump)& up;
    decltype(downlink_pump)& down;
    ~AbortPumps() {
      up.abort();
      down.abort();
    }
  } abort_pumps{uplink_pump, downlink_pump};
  co_await rt::select(cancel.cancelled(), uplink_pump.join(), downlink_pump.join(),
                      downlink_idle_timer(std::move(last_packet)));
}

// Resolution and pumping once the flow is in hand, on a new flow whenever
// the session of the last one has gone stale; returns when the target
// session is over, its token cancelled.
rt::Task<void> run_established_target(UdpTargetInputs& in, std::shared_ptr<TunnelFlow> flow) {
  const rt::CancellationToken& cancel = in.session.cancel;
  struct CancelTarget {
    const rt::CancellationToken& cancel;
    ~CancelTarget() { cancel.cancel(); }
  } cancel_target{cancel};
  auto resolved = co_await net::resolve_target_address(in.destination);
  if (!resolved.ok()) {
    core::log_warn(fmt::format("AWG UDP: failed to resolve target endpoint '{}': {}",
                               core::escape_log_text(in.target), core::escape_log_text(resolved.error().display())));
    co_return;
  }
  // An IPv4-mapped address goes out as IPv4, as the peer answers it.
  const UdpDestination destination{net::unmapped(resolved->address()),
                                   resolved->port() != 0 ? resolved->port() : in.requested_port};
  auto uplink = std::make_shared<UplinkQueue>(std::move(in.session.queue));
  while (flow) {
    if (destination.address.is_v6() && !flow->source_ipv6()) {
      core::log_warn(fmt::format("AWG UDP: target '{}' is IPv6 but no client IPv6 configured; aborting",
                                 core::escape_log_text(in.target)));
      co_return;
    }
    co_await pump_flow(in, uplink, std::move(flow), destination);
    if (!uplink->stale.load(std::memory_order_acquire) || cancel.is_cancelled()) co_return;
    uplink->stale.store(false, std::memory_order_relaxed);
    flow = co_await acquire_udp_tunnel_flow(in.target, in.lease, cancel);
    if (!flow) {
      core::log_warn(fmt::format("SOCKS5 UDP: Failed to acquire UDP uplink for {}", core::escape_log_text(in.target)));
    }
  }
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
