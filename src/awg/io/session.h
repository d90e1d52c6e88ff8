// A peer session: one established AmneziaWG tunnel, from the end of a
// successful dial until it is dropped. `AwgPeerState` holds the keypairs and
// the timer state (rekeying before a keypair ages out, retransmitting a
// rekey initiation, persistent and passive keepalives, expiry of the
// previous keypair); `AwgPeerSession` is the tunnel as the engine holds it:
// the profile copy, the connected socket, the flows, and the three
// background tasks (timer, UDP receive, dispatch) that run until its token
// is cancelled.
//
// The operations on the peer state are synchronous and touch no socket:
// they return the datagrams to send. They take `now` so that the timer rules
// can be exercised at any instant; the session's tasks and its flows' sends
// pass the time of the session's clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "awg/io/flows.h"
#include "awg/io/udp_socket.h"
#include "awg/profile/profile.h"
#include "awg/protocol/framing.h"
#include "awg/protocol/handshake.h"
#include "awg/protocol/transport.h"
#include "runtime/cancel.h"
#include "runtime/result.h"
#include "runtime/sync.h"
#include "runtime/time.h"

namespace zelpor::awg {

using SessionClock = std::chrono::steady_clock;

// A monotonic instant read and written by several threads without a lock.
class AtomicInstant {
 public:
  explicit AtomicInstant(SessionClock::time_point t) noexcept : ticks_(t.time_since_epoch().count()) {}
  SessionClock::time_point load() const noexcept {
    return SessionClock::time_point(SessionClock::duration(ticks_.load(std::memory_order_acquire)));
  }
  void store(SessionClock::time_point t) noexcept {
    ticks_.store(t.time_since_epoch().count(), std::memory_order_release);
  }

 private:
  std::atomic<SessionClock::rep> ticks_;
};

// The rekey initiation in flight.
struct PendingRekey {
  PendingInitiation initiation;
  SessionClock::time_point sent_at;  // its last transmission
  uint32_t attempts = 1;
};

class AwgPeerState {
 public:
  AwgPeerState(std::shared_ptr<const AwgConfig> config, const AwgTimers& timers,
               std::shared_ptr<TransportKeys> current, SessionClock::time_point now);

  const std::shared_ptr<const AwgConfig> config;
  const AwgTimers timers;
  const Framing framing;  // of `config`, for every datagram of the session

  struct Keypairs {
    std::shared_ptr<TransportKeys> current;
    std::shared_ptr<TransportKeys> previous;
  };
  // Both keypairs, read under the keypair lock.
  Keypairs keypairs() const;
  std::shared_ptr<TransportKeys> current() const;

  // Keypair lock: `current` sends and is tried first on receipt; `previous`
  // (the keypair `current` replaced) still receives until it expires.
  mutable std::shared_mutex keypair_mutex;
  std::shared_ptr<TransportKeys> current_keys;
  std::shared_ptr<TransportKeys> previous_keys;

  // Pending mutex, over the rekey in flight and when it was started.
  std::mutex pending_mutex;
  std::optional<PendingRekey> pending;
  std::optional<SessionClock::time_point> rekey_started;

  AtomicInstant last_sent;      // a transport datagram (data or keepalive) was built
  AtomicInstant last_received;  // a transport datagram opened
  // The first data packet sent since the peer was last heard from (a
  // transport datagram opened or a rekey completed); kNothingUnanswered
  // while every send has been answered.
  AtomicInstant unanswered_since;
};

inline constexpr SessionClock::time_point kNothingUnanswered = SessionClock::time_point::max();

// The profile's timers, or WireGuard's defaults.
AwgTimers session_timers(const AwgConfig& config);

// The peer state for a fresh handshake's keypair: the keypair itself when
// its limits already are the session's, else a copy under them (with the
// profile's obfuscation and MTU where the keypair has none).
std::shared_ptr<AwgPeerState> peer_state_from_config(std::shared_ptr<const AwgConfig> config,
                                                     std::shared_ptr<TransportKeys> keys,
                                                     SessionClock::time_point now = SessionClock::now());

class AwgPeerSession {
 public:
  AwgPeerSession(std::shared_ptr<const AwgConfig> config, uint64_t revision, UdpEndpoint endpoint,
                 std::shared_ptr<UdpSocket> socket, std::shared_ptr<AwgPeerState> peer,
                 rt::LimitClock clock = {});

  const std::shared_ptr<const AwgConfig> config;  // the profile the dial used
  // The tunnel generation the dial's profile copy belongs to.
  const uint64_t revision;
  const UdpEndpoint endpoint_addr;
  const std::shared_ptr<UdpSocket> socket;
  const std::shared_ptr<AwgPeerState> peer;
  // The clock of the session's timers, its stale-session rule and its
  // liveness check: every `now` its tasks and its flows' sends pass, and its
  // Unix-second stamps. The steady clock, or one a test moves on.
  const rt::LimitClock clock;
  FlowTable flows;
  const rt::CancellationToken cancel;
  // Wakes the timer task so that it recomputes its deadline. The task
  // registers for the next wake-up before it reads the state the deadline
  // depends on, so no wake-up is missed.
  rt::Notify timer_wake;
  // Whole Unix seconds (unix_now) of the last datagram of at least 4 bytes
  // received, and of the last IP packet the flows' sender handed to
  // send_ip_packet (the sender stores it just before each call).
  std::atomic<uint64_t> last_rx_unix;
  std::atomic<uint64_t> last_tx_unix;
  std::atomic<uint16_t> next_port{kFlowPortFirst};
  // Every pooled receive buffer of the session: room for a datagram of the
  // profile's MTU and the transport overhead. A larger datagram (up to the
  // largest IP packet) is received into a buffer of its own.
  const std::size_t receive_buffer_size;

  // Sends one datagram to the peer on the session's socket.
  rt::Task<rt::Status<rt::IoError>> send_datagram(std::span<const uint8_t> datagram) {
    return socket->send(datagram);
  }
  void wake_timer() { timer_wake.notify_all(); }
  // Whole seconds since the Unix epoch by the wall clock, moved on as far
  // as the session's clock is.
  uint64_t unix_now() const;
};

// Builds the session on `clock`, starts its timer, dispatch and UDP receive
// tasks on `executor`, and returns it; the caller registers it.
std::shared_ptr<AwgPeerSession> start_peer_session(rt::Executor executor, UdpEndpoint endpoint,
                                                   std::shared_ptr<UdpSocket> socket,
                                                   std::shared_ptr<AwgPeerState> peer,
                                                   std::shared_ptr<const AwgConfig> config, uint64_t revision,
                                                   rt::LimitClock clock = {});

// Cancels the token (the tasks end) and closes every flow's queue, so that
// the flows' readers end and the socket goes with the last reference.
void cancel_session(AwgPeerSession& session);

// ---- Operations on the peer state --------------------------------------------

// An initiation of the dial sent after the one the peer answered: the peer
// may have taken it in place of the answered one (a peer keeps the keypair
// of the last initiation it answers). It waits as the session's pending
// rekey, so that its response, still on the way, moves the session onto
// that keypair; unanswered, it is retransmitted like any rekey. Called
// before the session starts.
void await_later_initiation(AwgPeerState& peer, PendingInitiation initiation,
                            SessionClock::time_point sent_at);

// The stale-session rule: data has been sent and nothing heard from the
// peer for keepalive_timeout + rekey_timeout (15 s by default) since the
// first of those sends, as when the peer has lost its state. The next send
// or timer tick then starts a new handshake, once per run of unanswered
// sends. A caller deciding whether a session can still carry a flow asks
// check_liveness (awg/io/tunnel.h), which also covers a peer that stays
// silent after the new handshake.
bool heard_nothing_since_sending(const AwgPeerState& peer,
                                 SessionClock::time_point now = SessionClock::now());

// A rekey initiation: the pending one when it was sent less than
// `rekey_timeout` ago, else a fresh one that replaces it.
rt::Result<std::vector<uint8_t>, std::string> initiate_rekey(
    AwgPeerState& peer, SessionClock::time_point now = SessionClock::now());

enum class DatagramKind : uint8_t { Data, Keepalive, Response, CookieReply, Ignored };

struct DatagramOutcome {
  DatagramKind kind = DatagramKind::Ignored;
  std::span<uint8_t> packet;                  // Data: the IP packet, inside the datagram
  std::optional<std::vector<uint8_t>> reply;  // Response, CookieReply: what to send
};

// Classifies a received datagram and handles it; a Data packet is opened
// in place. A handshake message that answers no pending rekey of this
// session is taken through the transport rules like any other datagram.
rt::Result<DatagramOutcome, std::string> handle_datagram(AwgPeerState& peer, std::span<uint8_t> datagram,
                                                         SessionClock::time_point now = SessionClock::now());

// What a handshake answer did: nothing when it answers no pending rekey.
struct HandshakeAnswer {
  bool matched = false;
  std::optional<std::vector<uint8_t>> reply;
};

// A response to the pending rekey: checked first, and only once it checks
// out the pending rekey is consumed, the keypairs rotate and a keepalive
// under the new keypair comes back to confirm it.
rt::Result<HandshakeAnswer, std::string> handle_rekey_response(
    AwgPeerState& peer, std::span<const uint8_t> datagram,
    SessionClock::time_point now = SessionClock::now());

// A cookie reply to the pending rekey: the initiation again, with its MAC2
// under the new cookie.
HandshakeAnswer handle_cookie_reply(AwgPeerState& peer, std::span<const uint8_t> datagram,
                                    SessionClock::time_point now = SessionClock::now());

struct SendOutcome {
  std::vector<uint8_t> datagram;
  std::optional<std::vector<uint8_t>> rekey;  // to send first
};

// The transport datagram of one IP packet under the current keypair, and a
// rekey initiation when one is due. Sends nothing.
rt::Result<SendOutcome, std::string> send_ip_packet(AwgPeerState& peer, std::span<const uint8_t> packet,
                                                    SessionClock::time_point now = SessionClock::now());

// The same sealed in place: `datagram` holds the packet after
// kTransportHeaderLen bytes of head-room and becomes the transport
// datagram (its capacity is kept from call to call); the result is the
// rekey initiation, if one is due.
rt::Result<std::optional<std::vector<uint8_t>>, std::string> send_ip_packet_in_place(
    AwgPeerState& peer, std::vector<uint8_t>& datagram, SessionClock::time_point now = SessionClock::now());

// The same for several packets at once, sealed into `out` in packet order;
// the result is the rekey initiation, if one is due.
rt::Result<std::optional<std::vector<uint8_t>>, std::string> send_ip_packets(
    AwgPeerState& peer, std::span<const std::vector<uint8_t>> packets, TransportBatch& out,
    SessionClock::time_point now = SessionClock::now());

// A 32-byte transport datagram with an empty payload under `current`.
rt::Result<std::vector<uint8_t>, std::string> build_keepalive_packet(AwgPeerState& peer);

// The persistent keepalive interval at a battery QoS level: the profile's
// seconds at level 0, x1.5 at level 1, x2 at level 2 with flows and x3
// (at most 60 s) without; none without a persistent keepalive.
std::optional<std::chrono::nanoseconds> keepalive_interval(const AwgPeerState& peer, bool has_flows,
                                                           uint8_t level);

enum class TickKind : uint8_t { Nothing, Rekey, Keepalive };
struct TickOutcome {
  TickKind kind = TickKind::Nothing;
  std::vector<uint8_t> datagram;
};

// One run of the timers: expires the previous keypair, retransmits (as a
// fresh initiation) or abandons the pending rekey, starts a due rekey or
// the new handshake of a stale session, or builds a due keepalive.
TickOutcome on_timer_tick(AwgPeerState& peer, bool has_flows, uint8_t level,
                          SessionClock::time_point now = SessionClock::now());

// How long the timer task sleeps before its next tick: 50 ms at least, and
// at most 60 s unless a pending rekey waits longer.
SessionClock::duration next_timer_deadline(AwgPeerState& peer, bool has_flows, uint8_t level,
                                           SessionClock::time_point now = SessionClock::now());

}  // namespace zelpor::awg
