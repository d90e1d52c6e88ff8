// The three background tasks of a peer session: the timer task sleeps until
// the next timer event and sends rekey initiations and keepalives; the UDP
// receive task reads datagrams into pooled buffers and hands them to the
// dispatch task, which handles them in batches and delivers each decrypted
// packet to the flow of its local port. All three end when the session's
// token is cancelled.
#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "awg/io/session.h"
#include "awg/io/status.h"
#include "awg/protocol/ip_fragments.h"
#include "core/log.h"
#include "core/state.h"
#include "runtime/spawn.h"
#include "runtime/time.h"

namespace zelpor::awg {
namespace {

using Buffer = std::vector<uint8_t>;
using BufferChannel = rt::BoundedChannel<Buffer>;

constexpr std::size_t kChannelCapacity = 1024;
constexpr std::size_t kPooledBuffers = 128;
constexpr std::size_t kBatchLimit = 32;
// The largest datagram a peer may send: an IP packet of the largest size
// with the transport header, tag and padding.
constexpr std::size_t kLargestDatagram = 65535 + 64;

uint8_t battery_level() noexcept { return static_cast<uint8_t>(core::get_battery_qos_level()); }

// Errors the socket reports for one datagram or one moment (an ICMP
// unreachable answering an earlier send, an interrupted call); the next
// receive may well succeed.
bool is_transient(const rt::IoError& error) noexcept {
  using K = rt::IoErrorKind;
  return error.kind == K::ConnectionRefused || error.kind == K::ConnectionReset ||
         error.kind == K::Interrupted || error.kind == K::WouldBlock;
}

rt::Task<void> awg_timer_loop(std::shared_ptr<AwgPeerSession> session) {
  AwgPeerState& peer = *session->peer;
  const rt::LimitClock& clock = session->clock;
  for (;;) {
    if (session->cancel.is_cancelled()) co_return;
    auto woken = session->timer_wake.notified();
    const auto deadline = next_timer_deadline(peer, !session->flows.empty(), battery_level(), clock.now());
    auto cancelled = session->cancel.cancelled();
    auto elapsed = rt::sleep_for(clock.sleep_towards(deadline));
    const auto event = co_await rt::select(std::move(cancelled), std::move(woken), std::move(elapsed));
    if (event.index() == 0) {
      core::log_debug_text("AWG: background peer timer loop stopped");
      co_return;
    }
    if (event.index() == 1) continue;
    TickOutcome tick = on_timer_tick(peer, !session->flows.empty(), battery_level(), clock.now());
    if (tick.kind == TickKind::Rekey) {
      core::log_debug_text("AWG: background timer triggered rekey initiation");
    } else if (tick.kind == TickKind::Keepalive) {
      core::log_debug("AWG: background timer triggered persistent keepalive ({} bytes)",
                      tick.datagram.size());
    } else {
      continue;
    }
    (void)co_await session->send_datagram(tick.datagram);
  }
}

rt::Task<void> awg_udp_rx_loop(std::shared_ptr<AwgPeerSession> session, BufferChannel worker,
                               BufferChannel pool) {
  const std::size_t size = session->receive_buffer_size;
  auto& bytes_received = awg_status_counters().awg_bytes_received;
  // What does not fit a pooled buffer lands here and is copied on, so that
  // only the rare datagram larger than the MTU costs a larger buffer.
  Buffer overflow(kLargestDatagram - std::min(size, kLargestDatagram));
  Buffer buffer;
  // The session's end stops the wait for the next datagram, on this task's
  // loop; the wait then needs no race of its own each time.
  const rt::Executor executor = co_await rt::current_executor();
  const auto stop_waiting =
      session->cancel.on_cancel(executor, [socket = std::weak_ptr<UdpSocket>(session->socket)] {
        if (auto held = socket.lock()) held->stop_waiting();
      });
  for (;;) {
    if (session->cancel.is_cancelled()) break;
    if (buffer.empty()) buffer = pool.try_recv().value_or(Buffer());
    buffer.resize(size);
    auto received = session->socket->try_receive(buffer, overflow);
    if (!received) {
      const rt::IoError& error = received.error();
      if (error.kind == rt::IoErrorKind::WouldBlock) {
        auto ready = co_await session->socket->readable_until_stopped();
        if (!ready) {
          core::log_debug_text("AWG: background peer UDP rx loop stopped on cancellation");
          break;
        }
        if (ready->ok() || is_transient(ready->error())) continue;
        core::log_warn("AWG: UDP socket error in rx loop: {}", ready->error().to_string());
        break;
      }
      if (is_transient(error)) {
        core::log_debug("AWG: transient UDP socket error in rx loop: {}", error.to_string());
        continue;
      }
      core::log_warn("AWG: UDP socket error in rx loop: {}", error.to_string());
      break;
    }
    const std::size_t n = *received;
    if (n < 4) continue;  // the buffer serves the next receive
    session->last_rx_unix.store(session->unix_now(), std::memory_order_relaxed);
    bytes_received.fetch_add(n, std::memory_order_relaxed);
    buffer.resize(n);
    if (n > size) std::copy_n(overflow.begin(), n - size, buffer.begin() + static_cast<std::ptrdiff_t>(size));
    if (!worker.try_send(buffer)) {
      // Full: wait for room (not raced against the cancellation); closed:
      // the dispatch task has ended.
      if (worker.is_closed() || !co_await worker.send(std::move(buffer))) {
        core::log_debug_text("AWG: worker channel closed; stopping rx loop");
        break;
      }
    }
    buffer = Buffer();
  }
  worker.close();
}

// What one datagram asks of the dispatch task once it has been handled.
struct Dispatched {
  std::optional<Buffer> reply;  // to send on the socket
  bool wake_timer = false;
};

// Fragments held for one session: a few packets per flow, within the cap.
std::size_t reassembly_room(const AwgPeerSession& session) {
  return std::clamp<std::size_t>(kReassemblyPerFlow * session.flows.size(), kReassemblyPerFlow,
                                 kReassemblyCap);
}

// A decrypted packet to the flow of its local port, once it is whole.
void deliver_packet(AwgPeerSession& session, FragmentReassembly& reassembly,
                    std::span<const uint8_t> packet) {
  const auto whole = reassembly.add(packet, reassembly_room(session));
  if (whole.step != FragmentReassembly::Step::Whole) return;
  const auto port = flow_port_of_packet(whole.packet);
  if (!port) return;
  if (session.flows.deliver(*port, whole.packet) == FlowTable::Delivery::Unmapped) {
    core::log_debug("AWG: dropped packet for unmapped local port {}", *port);
  }
}

Dispatched dispatch_datagram(AwgPeerSession& session, FragmentReassembly& reassembly, Buffer& datagram) {
  auto handled = handle_datagram(*session.peer, datagram, session.clock.now());
  if (!handled) {
    core::log_debug("AWG: dropped invalid UDP packet: {}", handled.error());
    return {};
  }
  DatagramOutcome& outcome = *handled;
  switch (outcome.kind) {
    case DatagramKind::Ignored:
      return {};
    case DatagramKind::Data:
      deliver_packet(session, reassembly, outcome.packet);
      return {};
    case DatagramKind::Keepalive:
      core::log_debug_text("AWG: keepalive received from server");
      return {};
    case DatagramKind::Response:
      if (outcome.reply) core::log_line("AWG: handshake response processed; session keypair rotated");
      return {std::move(outcome.reply), true};
    case DatagramKind::CookieReply:
      if (outcome.reply) core::log_line("AWG: cookie reply challenge received; MAC2 updated");
      return {std::move(outcome.reply), true};
  }
  return {};
}

rt::Task<void> awg_dispatch_loop(std::shared_ptr<AwgPeerSession> session, BufferChannel worker,
                                 BufferChannel pool) {
  const std::size_t size = session->receive_buffer_size;
  std::vector<Buffer> batch;
  batch.reserve(kBatchLimit);
  FragmentReassembly reassembly;
  // The session's end closes the worker channel, which ends the wait for
  // the next datagram; the wait then needs no race of its own each time.
  const rt::Executor executor = co_await rt::current_executor();
  const auto close_worker = session->cancel.on_cancel(executor, [worker]() mutable { worker.close(); });
  for (;;) {
    if (session->cancel.is_cancelled()) break;
    auto first = worker.try_recv();
    if (!first) {
      first = co_await worker.recv();
      if (!first) break;  // closed and drained
    }
    batch.push_back(std::move(*first));
    while (batch.size() < kBatchLimit) {
      auto more = worker.try_recv();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    for (Buffer& datagram : batch) {
      Dispatched dispatched = dispatch_datagram(*session, reassembly, datagram);
      if (dispatched.reply) (void)co_await session->send_datagram(*dispatched.reply);
      if (dispatched.wake_timer) session->wake_timer();
      // A buffer grown for a large datagram is freed rather than pooled;
      // a full pool frees the buffer too.
      if (datagram.capacity() > size) continue;
      datagram.resize(size);
      (void)pool.try_send(datagram);
    }
    batch.clear();
  }
  worker.close();
}

}  // namespace

std::shared_ptr<AwgPeerSession> start_peer_session(rt::Executor executor, UdpEndpoint endpoint,
                                                   std::shared_ptr<UdpSocket> socket,
                                                   std::shared_ptr<AwgPeerState> peer,
                                                   std::shared_ptr<const AwgConfig> config, uint64_t revision,
                                                   rt::LimitClock clock) {
  auto session = std::make_shared<AwgPeerSession>(std::move(config), revision, std::move(endpoint),
                                                  std::move(socket), std::move(peer), clock);
  BufferChannel worker(kChannelCapacity);
  BufferChannel pool(kChannelCapacity);
  for (std::size_t i = 0; i < kPooledBuffers; ++i) {
    Buffer buffer(session->receive_buffer_size);
    (void)pool.try_send(buffer);
  }
  rt::spawn_detached(executor, awg_timer_loop(session));
  rt::spawn_detached(executor, awg_dispatch_loop(session, worker, pool));
  rt::spawn_detached(executor, awg_udp_rx_loop(session, worker, pool));
  return session;
}

}  // namespace zelpor::awg
