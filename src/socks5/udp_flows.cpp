#include "socks5/udp_flows.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "awg/protocol/transport.h"
#include "core/counters.h"
#include "core/domain_key.h"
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
// A flow keeps the buffer its packets are built in up to this size; a
// larger packet's buffer is let go once it is sent, so that what a target
// holds does not depend on the largest datagram it ever sent.
constexpr std::size_t kKeptPacketBuffer = 4096;

// A datagram that could not be sent, either way: dropped and counted, with
// one debug line; the flow goes on.
void drop_datagram(UdpFlowStats& stats, std::string_view target, std::string_view why) {
  const uint64_t dropped = stats.record_dropped();
  core::log_debug("SOCKS5 UDP: dropped a datagram for {}: {} ({} dropped)", target, why, dropped);
}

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

struct UdpDestination {
  ip::address address;
  uint16_t port = 0;
};

// What both ways into the tunnel do for one flow: the check of the flow's
// session, at most once a second, each payload wrapped into one IP/UDP
// packet from the flow's port, built in a buffer kept for the flow and
// counted as sent, and what became of its send.
class UplinkPackets {
 public:
  UplinkPackets(std::shared_ptr<UdpFlowStats> stats, std::string target, const TunnelFlow& flow,
                const UdpDestination& destination)
      : stats_(std::move(stats)),
        target_(std::move(target)),
        source_v4_(flow.source_ipv4()),
        source_v6_(flow.source_ipv6()),
        source_port_(flow.local_port()),
        destination_(destination) {}

  // True when the flow's session has gone stale (silent since it last sent,
  // or out of date); asked of the session at most once a second.
  bool session_went_stale(const TunnelFlow& flow) {
    const int64_t second = core::unix_time_secs();
    if (second == checked_second_) return false;
    checked_second_ = second;
    return !flow.session_is_live();
  }

  // False, the payload dropped, when it is larger than one packet of the
  // destination's family carries.
  bool fits(std::span<const uint8_t> payload) {
    if (payload.size() <= (destination_.address.is_v6() ? kMaxIpv6UdpPayload : kMaxIpv4UdpPayload))
      return true;
    drop_datagram(*stats_, target_, fmt::format("{} bytes do not fit one IP packet", payload.size()));
    return false;
  }

  // The payload's packet after head-room for the tunnel's framing, in the
  // kept buffer, to be sealed there; none when the destination is IPv6 and
  // the tunnel has no IPv6 address.
  std::vector<uint8_t>* wrap(std::span<const uint8_t> payload) {
    const ip::address& to = destination_.address;
    constexpr std::size_t kHeadroom = awg::kTransportHeaderLen;
    if (to.is_v6()) {
      if (!source_v6_) return nullptr;
      build_ipv6_udp_packet(datagram_, kHeadroom, *source_v6_, to.to_v6(), source_port_, destination_.port,
                            payload);
    } else {
      build_ipv4_udp_packet(datagram_, kHeadroom, source_v4_, to.to_v4(), source_port_, destination_.port,
                            payload);
    }
    stats_->record_uplink(payload.size(), unix_millis_now());
    core::engine_counters().add(core::kTxBytes, static_cast<int64_t>(payload.size()));
    return &datagram_;
  }

  // After the wrapped packet's send: false once the tunnel's socket is gone
  // (the flow ends); a datagram that failed alone is dropped. A buffer
  // grown for a large packet is let go.
  bool sent(const rt::Status<TunnelSendError>& outcome) {
    if (datagram_.capacity() > kKeptPacketBuffer) datagram_ = std::vector<uint8_t>();
    if (outcome.ok()) return true;
    if (outcome.error().socket_dead) {
      core::log_warn("AWG UDP: send_ip_packet error: {}", outcome.error().text);
      return false;
    }
    drop_datagram(*stats_, target_, outcome.error().text);
    return true;
  }

 private:
  const std::shared_ptr<UdpFlowStats> stats_;
  const std::string target_;  // escaped for the log
  const ip::address_v4 source_v4_;
  const std::optional<ip::address_v6> source_v6_;
  const uint16_t source_port_;
  const UdpDestination destination_;
  int64_t checked_second_ = 0;
  std::vector<uint8_t> datagram_;
};

// The uplink pump: every payload of the target's queue through the tunnel.
// It leaves when the flow's session has gone stale, so that the target
// re-acquires, or when the tunnel's socket is gone.
rt::Task<void> udp_uplink_pump(std::shared_ptr<UdpFlowStats> stats, std::string target,
                               std::shared_ptr<UplinkQueue> uplink, std::shared_ptr<TunnelFlow> flow,
                               UdpDestination destination) {
  UplinkPackets packets(stats, std::move(target), *flow, destination);
  for (;;) {
    std::optional<UdpPayload> payload = std::exchange(uplink->held, std::nullopt);
    if (!payload) payload = co_await uplink->queue.recv();
    if (!payload) co_return;
    if (packets.session_went_stale(*flow)) {
      uplink->held = std::move(payload);
      uplink->stale.store(true, std::memory_order_release);
      co_return;
    }
    stats->release_buffered(payload->size());
    if (!packets.fits(*payload)) continue;
    const std::vector<uint8_t>* datagram = packets.wrap(*payload);
    if (datagram == nullptr) co_return;
    auto sent = co_await flow->send_ip_packet(std::span(*datagram).subspan(awg::kTransportHeaderLen));
    if (!packets.sent(sent)) co_return;
  }
}

// The target's uplink once its flow is established: each payload the
// association admits goes through the tunnel at once, on the
// association's loop, with no queue and no wait. It takes nothing more
// once the flow's session has gone stale (the target then re-acquires), the
// tunnel's socket is gone, or the flow has ended.
class InlineUplink final : public UdpInlineUplink {
 public:
  InlineUplink(std::shared_ptr<UdpFlowStats> stats, std::string target, std::shared_ptr<UplinkQueue> uplink,
               const std::shared_ptr<TunnelFlow>& flow, const UdpDestination& destination)
      : uplink_(std::move(uplink)),
        flow_(flow),
        packets_(std::move(stats), std::move(target), *flow, destination) {}

  bool send(std::span<const uint8_t> payload) override {
    if (ended_.is_cancelled()) return false;
    const std::shared_ptr<TunnelFlow> flow = flow_.lock();
    if (!flow) return false;
    if (packets_.session_went_stale(*flow)) {
      uplink_->stale.store(true, std::memory_order_release);
      ended_.cancel();
      return false;
    }
    if (!packets_.fits(payload)) return true;
    std::vector<uint8_t>* datagram = packets_.wrap(payload);
    if (datagram == nullptr) {
      ended_.cancel();
      return false;
    }
    if (!packets_.sent(flow->send_ip_packet_now(*datagram))) ended_.cancel();
    return true;
  }

  const rt::CancellationToken& ended() const noexcept { return ended_; }

 private:
  const std::shared_ptr<UplinkQueue> uplink_;
  const std::weak_ptr<TunnelFlow> flow_;  // held by the uplink pump
  UplinkPackets packets_;
  const rt::CancellationToken ended_;
};

// Sends header and payload as one datagram from the relay socket. A full
// socket buffer drops the datagram, as UDP would; other errors are
// returned. The relay socket is shared by every pump of the association,
// so this is one system call on its descriptor and never an asio
// operation on the socket object.
std::optional<rt::IoError> send_to_client(ip::udp::socket& relay, const ip::udp::endpoint& client,
                                          std::span<const uint8_t> header, std::span<const uint8_t> payload) {
  iovec parts[2] = {{const_cast<uint8_t*>(header.data()), header.size()},
                    {const_cast<uint8_t*>(payload.data()), payload.size()}};
  msghdr message{};
  message.msg_name = const_cast<sockaddr*>(client.data());
  message.msg_namelen = static_cast<socklen_t>(client.size());
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  for (;;) {
    if (::sendmsg(relay.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return std::nullopt;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == ENOBUFS) return std::nullopt;  // EWOULDBLOCK is EAGAIN here
    return rt::IoError::from_os(errno);
  }
}

// The flow's answers, straight from the tunnel's dispatch task to the
// pinned client as SOCKS5 UDP datagrams, each stamped by the flow's silence
// clock for its idle timer. An answer the relay socket cannot send (one too
// large for a datagram with its header) is dropped; a relay socket that is
// gone, or the tunnel's end, ends the flow.
class DownlinkToClient final : public awg::FlowReceiver {
 public:
  DownlinkToClient(uint16_t local_port, std::string target, const UdpTargetInputs& in)
      : local_port_(local_port),
        target_(std::move(target)),
        reply_header_(in.reply_header),
        stats_(in.session.stats),
        pinned_client_(in.pinned_client),
        relay_(in.relay),
        clock_(in.limit_clock),
        last_packet_(stamp()) {}

  void on_packet(std::span<const uint8_t> packet) override {
    if (ended_.is_cancelled()) return;
    last_packet_.store(stamp(), std::memory_order_relaxed);
    const auto parsed = parse_ip_udp_packet(packet);
    if (!parsed || parsed->destination_port != local_port_) return;
    stats_->record_downlink(unix_millis_now());
    const auto client = pinned_client_->load();
    if (!client) return;
    core::engine_counters().add(core::kRxBytes, static_cast<int64_t>(parsed->payload.size()));
    const auto failed = send_to_client(*relay_, *client, reply_header_, parsed->payload);
    if (!failed) return;
    if (socket_is_gone(*failed)) {
      ended_.cancel();
      return;
    }
    drop_datagram(*stats_, target_, failed->to_string());
  }
  void on_closed() override { ended_.cancel(); }

  const rt::CancellationToken& ended() const noexcept { return ended_; }
  const rt::LimitClock& clock() const noexcept { return clock_; }
  rt::Clock::time_point last_packet() const noexcept {
    return rt::Clock::time_point{rt::Clock::duration(last_packet_.load(std::memory_order_relaxed))};
  }

 private:
  rt::Clock::rep stamp() const { return clock_.now().time_since_epoch().count(); }

  const uint16_t local_port_;
  const std::string target_;  // escaped for the log
  const std::vector<uint8_t> reply_header_;
  const std::shared_ptr<UdpFlowStats> stats_;
  const std::shared_ptr<PinnedClient> pinned_client_;
  const std::shared_ptr<ip::udp::socket> relay_;
  const rt::LimitClock clock_;
  const rt::CancellationToken ended_;
  std::atomic<rt::Clock::rep> last_packet_;
};

// The flow's one idle timer: it sleeps until 120 s after the last packet
// and ends once that much time has passed without one.
rt::Task<void> downlink_idle_timer(std::shared_ptr<const DownlinkToClient> downlink) {
  const rt::LimitClock& clock = downlink->clock();
  for (;;) {
    const auto idle = clock.now() - downlink->last_packet();
    if (idle >= kDownlinkIdle) co_return;
    co_await rt::sleep_for(clock.sleep_towards(kDownlinkIdle - idle));
  }
}

// One flow until the uplink pump ends, the inline uplink or the downlink
// ends, 120 s pass without a packet from the tunnel, or the target is
// cancelled. The flow's port is released when the uplink pump, the last
// holder, is gone.
rt::Task<void> pump_flow(UdpTargetInputs& in, std::shared_ptr<UplinkQueue> uplink,
                         std::shared_ptr<TunnelFlow> flow, const UdpDestination& destination) {
  const rt::CancellationToken& cancel = in.session.cancel;
  const std::string target = core::escape_log_text(in.target);
  auto downlink = std::make_shared<DownlinkToClient>(flow->local_port(), target, in);
  if (!flow->receive_directly(downlink)) co_return;  // the tunnel has ended
  auto inline_uplink = std::make_shared<InlineUplink>(in.session.stats, target, uplink, flow, destination);
  // The uplink pump on its own strand of the association's loop, for what
  // was queued before the flow was in hand. The target's cancellation ends
  // it through this wait (it is aborted), not through a wait of its own.
  const rt::Executor executor = rt::without_strand(co_await rt::current_executor());
  auto uplink_pump = rt::spawn(
      executor, udp_uplink_pump(in.session.stats, target, std::move(uplink), std::move(flow), destination));
  // However this ends (an association that ends aborts the target's task
  // too): the pump is aborted and the inline uplink takes nothing more.
  struct EndFlow {
    decltype(uplink_pump)& up;
    const InlineUplink& inline_up;
    ~EndFlow() {
      up.abort();
      inline_up.ended().cancel();
    }
  } end_flow{uplink_pump, *inline_uplink};
  {
    auto guard = co_await in.table->mutex.lock();
    in.table->table.attach_uplink(in.target, in.session.stats.get(), inline_uplink);
  }
  co_await rt::select(cancel.cancelled(), uplink_pump.join(), inline_uplink->ended().cancelled(),
                      downlink->ended().cancelled(), downlink_idle_timer(downlink));
}

// The destination's address. A host that is no IP literal goes to the
// system resolver only when it is a host name: a byte no host name holds
// (a NUL would cut the name short there) makes it an invalid target.
rt::Task<rt::Result<ip::tcp::endpoint, net::ResolveError>> resolve_destination(
    const std::string& destination) {
  if (auto parsed = net::parse_target_address(destination); parsed.ok()) {
    const std::string_view host = parsed->host;
    if (!net::parse_ip_literal(host) && !core::is_valid_host_name(core::strip_trailing_dots(host)))
      co_return rt::err(net::ResolveError::invalid_target(destination));
  }
  co_return co_await net::resolve_target_address(destination);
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
  auto resolved = co_await resolve_destination(in.destination);
  if (!resolved.ok()) {
    core::log_warn("AWG UDP: failed to resolve target endpoint '{}': {}", core::escape_log_text(in.target),
                   core::escape_log_text(resolved.error().display()));
    co_return;
  }
  // An IPv4-mapped address goes out as IPv4, as the peer answers it.
  const UdpDestination destination{net::unmapped(resolved->address()),
                                   resolved->port() != 0 ? resolved->port() : in.requested_port};
  auto uplink = std::make_shared<UplinkQueue>(std::move(in.session.queue));
  while (flow) {
    if (destination.address.is_v6() && !flow->source_ipv6()) {
      core::log_warn("AWG UDP: target '{}' is IPv6 but no client IPv6 configured; aborting",
                     core::escape_log_text(in.target));
      co_return;
    }
    co_await pump_flow(in, uplink, std::move(flow), destination);
    if (!uplink->stale.load(std::memory_order_acquire) || cancel.is_cancelled()) co_return;
    uplink->stale.store(false, std::memory_order_relaxed);
    flow = co_await acquire_udp_tunnel_flow(in.target, in.lease, cancel, in.limit_clock);
    if (!flow) {
      core::log_warn(
          fmt::format("SOCKS5 UDP: Failed to acquire UDP uplink for {}", core::escape_log_text(in.target)));
    }
  }
}

}  // namespace

rt::Task<void> udp_target_session_task(UdpTargetInputs in) {
  const std::string target_text = core::escape_log_text(in.target);
  core::log_debug("SOCKS5 UDP: Acquiring UDP uplink for {}", target_text);
  std::shared_ptr<TunnelFlow> flow = std::move(in.flow);
  if (!flow) flow = co_await acquire_udp_tunnel_flow(in.target, in.lease, in.session.cancel, in.limit_clock);
  if (!flow) {
    core::log_warn("SOCKS5 UDP: Failed to acquire UDP uplink for {}", target_text);
  } else {
    in.session.stats->mark_established();
    core::log_line("SOCKS5 UDP: Uplink established for {}", target_text);
    co_await run_established_target(in, std::move(flow));
  }
  auto guard = co_await in.table->mutex.lock();
  in.table->table.remove_udp_session_if_current(in.target, in.session.stats.get());
}

}  // namespace zelpor::socks5
