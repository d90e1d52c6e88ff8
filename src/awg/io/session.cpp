/*
 * Runs the state of one peer session: which keypair seals and opens data, when a new handshake is
 * due, and when a keepalive goes out. Its functions take the current time and return the datagrams
 * to send, leaving the socket to the caller. Incoming datagrams pass through handle_datagram,
 * which may rotate the keypairs; outgoing packets pass the key limits first and can bring back a
 * rekey initiation to send along. on_timer_tick covers what traffic does not trigger, and
 * next_timer_deadline tells how long to wait before calling it again. The pending handshake and
 * the keypairs have a mutex each, and the two are not held together.
 */
#include "awg/io/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/random.h"
#include "awg/profile/log_forms.h"
#include "awg/protocol/cookie.h"
#include "core/byte_order.h"
#include "core/log.h"

namespace zelpor::awg {
namespace {

using namespace std::chrono_literals;

// Keeps the timer from spinning when something is already due but the tick could not settle it,
// for instance when building an initiation failed.
constexpr SessionClock::duration kTickFloor = 50ms;
// Bounds the sleep, so that things no deadline is computed for, such as the expiry of the previous
// keypair, are still noticed within a minute.
constexpr SessionClock::duration kTickCeiling = 60s;
constexpr std::chrono::seconds kKeepaliveCapWithoutFlows{60};

SessionClock::duration remaining(SessionClock::duration limit, SessionClock::duration elapsed) {
  return elapsed >= limit ? SessionClock::duration::zero() : limit - elapsed;
}

// A keypair under the session's limits.
std::shared_ptr<TransportKeys> under_limits(std::unique_ptr<TransportKeys> keys, const AwgTimers& limits) {
  // Keys that already have these limits change owner without a copy; otherwise a new object with
  // the session's limits takes their place.
  if (keys->limits == limits) return std::shared_ptr<TransportKeys>(std::move(keys));
  return std::shared_ptr<TransportKeys>(transport_keys_with_limits(*keys, limits));
}

// A new initiation to the session's peer, with a fresh sender index and the
// peer's cookie when one is stored.
rt::Result<PendingInitiation, std::string> fresh_initiation(const AwgPeerState& peer) {
  // The low 32 bits of the random number become the sender index, by which a response or cookie
  // reply is later matched to this initiation.
  return create_initiation_with_cookie(*peer.config, static_cast<uint32_t>(core::random_u64()));
}

bool rekey_pending(AwgPeerState& peer) {
  // Takes the mutex itself, so it is called with pending_mutex released, as on_timer_tick does.
  std::lock_guard lock(peer.pending_mutex);
  return peer.pending.has_value();
}

// A peer that received data but has none to send answers with a keepalive after keepalive_timeout;
// rekey_timeout is added as slack. With limits of 10 s and 5 s, a session is stale 15 s after the
// first unanswered send.
SessionClock::duration stale_after(const AwgTimers& t) { return t.keepalive_timeout + t.rekey_timeout; }

// Data went out: the stale-session clock starts unless it already runs.
void note_data_sent(AwgPeerState& peer, SessionClock::time_point now) {
  // Later sends do not move the start: with sends at 0 s and 5 s and no answer, silence is counted
  // from 0 s.
  if (peer.unanswered_since.load() == kNothingUnanswered) peer.unanswered_since.store(now);
}

// The peer was heard from: every send so far counts as answered.
void note_peer_heard(AwgPeerState& peer) {
  if (peer.unanswered_since.load() != kNothingUnanswered) peer.unanswered_since.store(kNothingUnanswered);
}

// The stale-session rule fired: the clock stops until the next send, and
// the new handshake follows.
void note_stale_session(AwgPeerState& peer, SessionClock::time_point now) {
  core::log_debug(
      "AWG session: nothing heard from the peer for {} since data was sent; starting a new handshake",
      duration_text(now - peer.unanswered_since.load()));
  // Cleared after the log line has read it. Left set, the rule would fire again on later sends and
  // ticks for the same silence.
  peer.unanswered_since.store(kNothingUnanswered);
}

// The rekey initiation a send carries when a rekey is due, or the session
// has gone stale, and none was sent within `rekey_timeout`.
std::optional<std::vector<uint8_t>> rekey_for_send(AwgPeerState& peer, uint64_t counter,
                                                   SessionClock::duration age, SessionClock::time_point now) {
  const AwgTimers& t = peer.timers;
  const bool stale = heard_nothing_since_sending(peer, now);
  if (!stale && counter < t.rekey_after_messages && age < t.rekey_after_time) return std::nullopt;
  {
    std::lock_guard lock(peer.pending_mutex);
    // Without this check initiate_rekey would return the pending packet again, and every data
    // packet sent while the rekey waits would carry another copy. The lock is released before that
    // call, which takes it itself.
    if (peer.pending && now - peer.pending->sent_at < t.rekey_timeout) return std::nullopt;
  }
  if (stale) note_stale_session(peer, now);
  auto rekey = initiate_rekey(peer, now);
  // A failed initiation does not stop the data: the packet still goes out under the current
  // keypair.
  if (!rekey) return std::nullopt;
  return std::move(rekey).value();
}

// The key of an incoming transport datagram, by its receiver index.
rt::Result<std::shared_ptr<TransportKeys>, std::string> receiving_keys(const AwgPeerState& peer,
                                                                       uint32_t receiver,
                                                                       SessionClock::time_point now) {
  // The pair is copied under one lock, so a rotation running meanwhile cannot make an index appear
  // in neither or both.
  const auto [current, previous] = peer.keypairs();
  const auto reject = peer.timers.reject_after_time;
  if (receiver == current->local_index) {
    if (now - current->created >= reject) {
      return rt::err(std::string("AWG current receive key expired (reject_after_time exceeded)"));
    }
    return current;
  }
  // Datagrams the peer sealed before the last rotation may still be on their way, so the replaced
  // keypair goes on receiving until its own age limit.
  if (previous && receiver == previous->local_index) {
    if (now - previous->created >= reject) {
      return rt::err(std::string("AWG previous receive key expired (reject_after_time exceeded)"));
    }
    return previous;
  }
  const std::string prev =
      previous ? fmt::format("Some({:08x})", previous->local_index) : std::string("None");
  return rt::err(fmt::format("AWG unknown receiver index 0x{:08x} (current: 0x{:08x}, prev: {})", receiver,
                             current->local_index, prev));
}

}  // namespace

// The framing is computed from the member config, because the parameter has been moved from by
// then; config must therefore be initialised first. Both activity times start at the same instant,
// so a new session owes no passive keepalive.
AwgPeerState::AwgPeerState(std::shared_ptr<const AwgConfig> profile, const AwgTimers& limits,
                           std::shared_ptr<TransportKeys> current, SessionClock::time_point now)
    : config(std::move(profile)),
      timers(limits),
      framing(awg::framing(*config)),
      current_keys(std::move(current)),
      last_sent(now),
      last_received(now),
      unanswered_since(kNothingUnanswered) {}

AwgPeerState::Keypairs AwgPeerState::keypairs() const {
  // Both pointers are read under one lock, and the copies keep the keys alive even if a rotation
  // drops them from the session.
  std::shared_lock lock(keypair_mutex);
  return {current_keys, previous_keys};
}

std::shared_ptr<TransportKeys> AwgPeerState::current() const {
  std::shared_lock lock(keypair_mutex);
  return current_keys;
}

AwgTimers session_timers(const AwgConfig& config) { return config.timers.value_or(AwgTimers{}); }

std::shared_ptr<AwgPeerState> peer_state_from_config(std::shared_ptr<const AwgConfig> config,
                                                     std::shared_ptr<TransportKeys> keys,
                                                     SessionClock::time_point now) {
  const AwgTimers limits = session_timers(*config);
  if (!(keys->limits == limits)) {
    auto copy = transport_keys_with_limits(*keys, limits);
    if (!copy->obfuscation) copy->obfuscation = config->obfuscation;
    if (copy->mtu == 0) copy->mtu = config->mtu.value_or(kDefaultMtu);
    keys = std::move(copy);
  }
  return std::make_shared<AwgPeerState>(std::move(config), limits, std::move(keys), now);
}

// Members are computed from members, not from the moved-from parameters, so config and clock must
// be initialised before the times and the buffer size. The buffer is the MTU plus 64 bytes but at
// least 2048: an MTU of 1420 gives 2048, one of 9000 gives 9064.
AwgPeerSession::AwgPeerSession(std::shared_ptr<const AwgConfig> profile, uint64_t dial_revision,
                               UdpEndpoint endpoint, std::shared_ptr<UdpSocket> udp,
                               std::shared_ptr<AwgPeerState> state, rt::LimitClock timers_clock)
    : config(std::move(profile)),
      revision(dial_revision),
      endpoint_addr(std::move(endpoint)),
      socket(std::move(udp)),
      peer(std::move(state)),
      clock(timers_clock),
      last_rx_unix(unix_now()),
      last_tx_unix(last_rx_unix.load()),
      receive_buffer_size(std::max<std::size_t>(2048, config->mtu.value_or(kDefaultMtu) + 64u)) {}

uint64_t AwgPeerSession::unix_now() const {
  // Wall time is shifted by the session clock's offset, cut to whole seconds: an offset of 2.9 s
  // adds 2.
  const auto ahead = std::chrono::duration_cast<std::chrono::seconds>(clock.offset());
  return static_cast<uint64_t>(core::unix_time_secs() + ahead.count());
}

void cancel_session(AwgPeerSession& session) {
  // Cancelled before the flows are closed, so whoever sees a queue close can already see the
  // session as cancelled.
  session.cancel.cancel();
  session.flows.close_all();
}

// ---- Rekeying ---------------------------------------------------------------------

void await_later_initiation(AwgPeerState& peer, PendingInitiation initiation,
                            SessionClock::time_point sent_at) {
  std::lock_guard lock(peer.pending_mutex);
  // Replaces whatever was pending. The times are those of the real send, not of this call, so the
  // retransmission and the give-up limit count from when the datagram left.
  peer.pending = PendingRekey{std::move(initiation), sent_at, 1};
  peer.rekey_started = sent_at;
}

bool heard_nothing_since_sending(const AwgPeerState& peer, SessionClock::time_point now) {
  const auto since = peer.unanswered_since.load();
  // `now` comes from the caller and can lie before a send that another task has just noted; such a
  // send is not stale.
  return since != kNothingUnanswered && now >= since && now - since >= stale_after(peer.timers);
}

rt::Result<std::vector<uint8_t>, std::string> initiate_rekey(AwgPeerState& peer,
                                                             SessionClock::time_point now) {
  std::lock_guard lock(peer.pending_mutex);
  // Two triggers close together share one handshake: the second gets the packet already pending
  // instead of replacing it, which would make the peer's answer to the first one unmatched.
  if (peer.pending && now - peer.pending->sent_at < peer.timers.rekey_timeout) {
    return peer.pending->initiation.packet;
  }
  auto initiation = fresh_initiation(peer);
  // On failure an older pending handshake stays in place and can still be answered.
  if (!initiation) return rt::err(std::move(initiation).error());
  peer.pending = PendingRekey{std::move(initiation).value(), now, 1};
  // Starts the window after which on_timer_tick gives up. Retransmissions by the timer renew
  // sent_at but leave this alone.
  peer.rekey_started = now;
  const PendingInitiation& sent = peer.pending->initiation;
  core::log_debug("AWG session: rekey initiated (local_index: 0x{:08x}, packet_len: {})", sent.sender_index,
                  sent.packet.size());
  return sent.packet;
}

rt::Result<HandshakeAnswer, std::string> handle_rekey_response(AwgPeerState& peer,
                                                               std::span<const uint8_t> datagram,
                                                               SessionClock::time_point now) {
  const Framing& f = peer.framing;
  const std::size_t needed = f.response_prefix + kResponseLen;
  if (datagram.size() < needed) {
    return rt::err(fmt::format("AWG response too short: {} (expected >= {})", datagram.size(), needed));
  }
  const uint32_t type = core::load_le32(datagram.data() + f.response_prefix);
  if (type != f.response_type) {
    return rt::err(
        fmt::format("AWG response message type mismatch: {} (expected H2={})", type, f.response_type));
  }
  // The receiver index follows the type and the peer's sender index, 4 bytes each, hence offset 8.
  const uint32_t receiver = core::load_le32(datagram.data() + f.response_prefix + 8);
  std::unique_ptr<TransportKeys> fresh;
  {
    std::lock_guard lock(peer.pending_mutex);
    // An unmatched answer is not an error: handle_datagram then tries the datagram as another
    // kind.
    if (!peer.pending || receiver != peer.pending->initiation.sender_index) return HandshakeAnswer{};
    // Checked before the pending rekey is let go: a response that does not
    // check out leaves the rekey waiting for the real one.
    auto keys = consume_response(peer.pending->initiation, *peer.config, datagram);
    if (!keys) return rt::err(std::move(keys).error());
    fresh = std::move(keys).value();
    // Once let go, a duplicate of the same response no longer matches and cannot rotate the keys a
    // second time.
    peer.pending.reset();
  }
  const auto current = under_limits(std::move(fresh), peer.timers);
  {
    std::unique_lock lock(peer.keypair_mutex);
    // With A previous and B current, a new C leaves B previous and C current. A is dropped from
    // the session, and datagrams under its index are refused from then on.
    peer.previous_keys = std::exchange(peer.current_keys, current);
  }
  note_peer_heard(peer);
  core::log_line(
      fmt::format("AWG session: rekey complete. Rotated to local_index 0x{:08x}, peer_index 0x{:08x}",
                  current->local_index, current->peer_index));
  // In WireGuard the responder may not send on a new keypair until it has received something under
  // it, so an empty packet goes out at once instead of waiting for data.
  auto keepalive = encapsulate_into_buffer(*current, f.transport_type, {});
  // The rotation has already taken place here; the error only means that no confirming packet is
  // sent.
  if (!keepalive) return rt::err(std::move(keepalive).error());
  // note_data_sent is not called, since a keepalive asks for no answer and must not start the
  // stale-session clock.
  peer.last_sent.store(now);
  return HandshakeAnswer{true, std::move(keepalive).value()};
}

HandshakeAnswer handle_cookie_reply(AwgPeerState& peer, std::span<const uint8_t> datagram,
                                    SessionClock::time_point now) {
  if (datagram.size() < kCookieReplyLen) return {};
  const Framing& f = peer.framing;
  const uint32_t receiver = core::load_le32(datagram.data() + 4);
  std::lock_guard lock(peer.pending_mutex);
  // Returns as unmatched, so that handle_datagram goes on to look at the transport type.
  if (!peer.pending || receiver != peer.pending->initiation.sender_index) return {};
  PendingInitiation& initiation = peer.pending->initiation;
  // The reply is checked against the MAC1 of the pending initiation, which binds it to that very
  // packet.
  auto cookie = consume_cookie_reply(peer.config->peer_public_key, f.cookie_type, initiation.sender_index,
                                     initiation.mac1, datagram);
  if (!cookie) {
    core::log_debug("AWG session: dropped invalid cookie reply: {}", cookie.error());
    // Matched but without a reply: the datagram is used up, and the pending initiation stays as it
    // was for the timer to retransmit.
    return {true, std::nullopt};
  }
  // Stored by peer key, so that later initiations of this peer are built with the cookie too.
  store_cookie(peer.config->peer_public_key, *cookie);
  if (auto rewritten = set_initiation_mac2(initiation.packet, f.initiation_prefix, *cookie); !rewritten) {
    core::log_warn(
        fmt::format("AWG session: failed to update MAC2 in pending initiation: {}", rewritten.error()));
    return {true, std::nullopt};
  }
  // Restarts the retransmission wait for the rewritten packet. rekey_started is unchanged, so
  // cookie replies cannot stretch the whole attempt.
  peer.pending->sent_at = now;
  core::log_debug(
      "AWG session: cookie reply verified for local_index 0x{:08x}, retransmitting initiation with MAC2",
      initiation.sender_index);
  return {true, initiation.packet};
}

// ---- Receiving --------------------------------------------------------------------

rt::Result<DatagramOutcome, std::string> handle_datagram(AwgPeerState& peer, std::span<uint8_t> datagram,
                                                         SessionClock::time_point now) {
  const Framing& f = peer.framing;
  const std::size_t n = datagram.size();
  // Tried first because a response has its type after a prefix rather than at offset 0. Bytes of a
  // data packet can look like that type by chance; with no matching index the datagram falls
  // through to the checks below.
  if (n >= f.response_prefix + kResponseLen &&
      core::load_le32(datagram.data() + f.response_prefix) == f.response_type) {
    auto answer = handle_rekey_response(peer, datagram, now);
    if (!answer) return rt::err(std::move(answer).error());
    if (answer->matched) return DatagramOutcome{DatagramKind::Response, {}, std::move(answer->reply)};
  }
  if (n < kTransportOverhead) {
    if (n < 4) return rt::err(std::string("AWG datagram too short (< 4 bytes)"));
    // Too short to carry sealed data but long enough for a type: ignored rather than reported as
    // an error.
    return DatagramOutcome{};
  }
  const uint32_t type = core::load_le32(datagram.data());
  if (n >= kCookieReplyLen && type == f.cookie_type) {
    auto answer = handle_cookie_reply(peer, datagram, now);
    if (answer.matched) return DatagramOutcome{DatagramKind::CookieReply, {}, std::move(answer.reply)};
  }
  // Datagrams of an unknown type are dropped without an error, as are cookie replies that matched
  // no pending handshake, unless both types are the same.
  if (type != f.transport_type) return DatagramOutcome{};
  auto keys = receiving_keys(peer, core::load_le32(datagram.data() + 4), now);
  if (!keys) return rt::err(std::move(keys).error());
  auto packet = decapsulate_transport_in_place(**keys, f.transport_type, datagram);
  if (!packet) return rt::err(std::move(packet).error());
  // Reached only after the datagram has been opened successfully, so one that fails to open
  // neither marks the peer as alive nor calls for a passive keepalive.
  peer.last_received.store(now);
  note_peer_heard(peer);
  if (packet->empty()) return DatagramOutcome{DatagramKind::Keepalive, {}, std::nullopt};
  return DatagramOutcome{DatagramKind::Data, *packet, std::nullopt};
}

// ---- Sending ----------------------------------------------------------------------

namespace {

// The keypair a send seals with, once its age and counter allow it, and
// the rekey initiation the send makes due.
struct SendKeys {
  std::shared_ptr<TransportKeys> keys;
  // Empty when no rekey is due; otherwise the caller has to send it beside the data.
  std::optional<std::vector<uint8_t>> rekey;
};

rt::Result<SendKeys, std::string> keys_for_send(AwgPeerState& peer, SessionClock::time_point now) {
  auto keys = peer.current();
  const auto age = now - keys->created;
  // This refusal comes before rekey_for_send, so an expired key starts no handshake from here; the
  // timer does that.
  if (age >= peer.timers.reject_after_time) {
    return rt::err(std::string("AWG send key expired (reject_after_time exceeded), transmission rejected"));
  }
  // The counter is read for the limit checks and not claimed, so parallel senders may see the same
  // value here.
  const uint64_t counter = keys->send_counter.load(std::memory_order_relaxed);
  if (counter >= peer.timers.reject_after_messages) {
    return rt::err(
        fmt::format("AWG send counter exhausted ({} >= reject_after_messages {}), transmission rejected",
                    counter, peer.timers.reject_after_messages));
  }
  auto rekey = rekey_for_send(peer, counter, age, now);
  return SendKeys{std::move(keys), std::move(rekey)};
}

}  // namespace

rt::Result<std::optional<std::vector<uint8_t>>, std::string> send_ip_packet_in_place(
    AwgPeerState& peer, std::vector<uint8_t>& datagram, SessionClock::time_point now) {
  auto send = keys_for_send(peer, now);
  if (!send) return rt::err(std::move(send).error());
  // The buffer holds kTransportHeaderLen bytes of head-room and then the packet, as send_ip_packet
  // lays it out. If sealing fails, a rekey started above is not returned but stays pending, and
  // the timer retransmits it.
  auto sealed = encapsulate_transport_in_place(*send->keys, peer.framing.transport_type, datagram);
  if (!sealed) return rt::err(std::move(sealed).error());
  peer.last_sent.store(now);
  note_data_sent(peer, now);
  return std::move(send->rekey);
}

rt::Result<SendOutcome, std::string> send_ip_packet(AwgPeerState& peer, std::span<const uint8_t> packet,
                                                    SessionClock::time_point now) {
  // The packet copied once, after head-room, into a buffer with room for
  // the padding and the tag.
  SendOutcome outcome;
  outcome.datagram.reserve(datagram_capacity(*peer.current(), packet.size()));
  // The head-room lets the header be written in front without moving the packet.
  outcome.datagram.resize(kTransportHeaderLen);
  outcome.datagram.insert(outcome.datagram.end(), packet.begin(), packet.end());
  auto rekey = send_ip_packet_in_place(peer, outcome.datagram, now);
  if (!rekey) return rt::err(std::move(rekey).error());
  outcome.rekey = std::move(rekey).value();
  return outcome;
}

rt::Result<std::optional<std::vector<uint8_t>>, std::string> send_ip_packets(
    AwgPeerState& peer, std::span<const std::vector<uint8_t>> packets, TransportBatch& out,
    SessionClock::time_point now) {
  // Cleared first, so that no earlier batch is left in `out` when the call is refused.
  out.clear();
  const uint64_t k = packets.size();
  if (k == 0) return std::optional<std::vector<uint8_t>>();
  const auto keys = peer.current();
  const auto age = now - keys->created;
  if (age >= peer.timers.reject_after_time) {
    return rt::err(std::string("AWG send key expired (reject_after_time exceeded), transmission rejected"));
  }
  const uint64_t limit = peer.timers.reject_after_messages;
  uint64_t base = keys->send_counter.load(std::memory_order_relaxed);
  // Claims k consecutive counters in one step, since a counter must never be used twice under one
  // key. When another sender gets in between, the exchange reloads base and the limit is checked
  // again. Relaxed order is enough because only the uniqueness of the range matters.
  do {
    // Tested in two parts because limit - base would wrap round if base were larger. With a limit
    // of 1000 and base 990, 10 packets take counters 990 to 999, while 11 are refused as a whole.
    if (base > limit || k > limit - base) {
      return rt::err(fmt::format(
          "AWG send counter exhausted ({} + {} > reject_after_messages {}), transmission rejected", base, k,
          limit));
    }
  } while (!keys->send_counter.compare_exchange_weak(base, base + k, std::memory_order_relaxed));
  // Judged by the counter after the batch, so a batch that crosses the rekey threshold brings the
  // initiation with it.
  auto rekey = rekey_for_send(peer, base + k, age, now);
  auto sealed = encapsulate_batch(transport_framing_values(*keys, peer.framing.transport_type), base, packets,
                                  out, transport_work_pool());
  peer.last_sent.store(now);
  if (!sealed) return rt::err(std::move(sealed).error());
  note_data_sent(peer, now);
  return rekey;
}

rt::Result<std::vector<uint8_t>, std::string> build_keepalive_packet(AwgPeerState& peer) {
  // An empty payload is what makes a keepalive. Key age and counter are not checked and last_sent
  // is not updated; both are left to the caller.
  return encapsulate_into_buffer(*peer.current(), peer.framing.transport_type, {});
}

// ---- Timers -----------------------------------------------------------------------

std::optional<std::chrono::nanoseconds> keepalive_interval(const AwgPeerState& peer, bool has_flows,
                                                           uint8_t level) {
  const auto& keepalive = peer.config->persistent_keepalive;
  // No persistent keepalive in the profile: on_timer_tick then follows the passive rule instead.
  if (!keepalive) return std::nullopt;
  const double base = *keepalive;
  double seconds = base;
  if (level == 1) {
    seconds = base * 1.5;
  } else if (level != 0) {
    // With a base of 25 s, level 0 gives 25 s and level 1 gives 37.5 s. Any higher level gives 50
    // s with flows, or 75 s cut to 60 s without.
    seconds = has_flows ? base * 2 : std::min(base * 3, double(kKeepaliveCapWithoutFlows.count()));
  }
  return std::chrono::nanoseconds(std::llround(seconds * 1e9));
}

TickOutcome on_timer_tick(AwgPeerState& peer, bool has_flows, uint8_t level, SessionClock::time_point now) {
  const AwgTimers& t = peer.timers;
  {
    std::unique_lock lock(peer.keypair_mutex);
    // Age counts from the keypair's creation, not from the rotation, the same measure by which
    // receiving_keys refuses it.
    if (peer.previous_keys && now - peer.previous_keys->created >= t.reject_after_time) {
      core::log_debug("AWG session: previous keypair (0x{:08x}) expired after {}",
                      peer.previous_keys->local_index, duration_text(now - peer.previous_keys->created));
      peer.previous_keys.reset();
    }
  }
  {
    std::lock_guard lock(peer.pending_mutex);
    if (peer.pending) {
      // Counts from the first initiation of this attempt, not from the last retransmission, so
      // retransmitting cannot go on without end.
      const auto trying = now - peer.rekey_started.value_or(now);
      if (trying >= t.rekey_attempt_time) {
        core::log_warn(
            fmt::format("AWG session: rekey attempt timed out after {}, dropping pending handshake",
                        duration_text(trying)));
        // The tick carries on below, so a keypair still past its rekey limit starts a new
        // handshake, with a new window, in this same tick.
        peer.pending.reset();
      } else if (now - peer.pending->sent_at >= t.rekey_timeout) {
        // Every retransmission is a new handshake: a peer drops a copy of an
        // initiation it has seen as a replay.
        if (auto initiation = fresh_initiation(peer)) {
          // The new sender index replaces the old one, so an answer to the earlier packet no
          // longer matches. If building fails, the earlier packet is sent again instead.
          peer.pending->initiation = std::move(initiation).value();
        }
        peer.pending->attempts += 1;
        peer.pending->sent_at = now;
        core::log_debug("AWG session: retransmitting rekey initiation (attempt {})", peer.pending->attempts);
        // A tick yields one datagram at most, and a retransmission takes precedence over
        // keepalives.
        return {TickKind::Rekey, peer.pending->initiation.packet};
      }
    }
  }
  const auto keys = peer.current();
  const auto age = now - keys->created;
  const uint64_t counter = keys->send_counter.load(std::memory_order_relaxed);
  // The pending block above has released its mutex, so rekey_pending and initiate_rekey can take
  // it again. A handshake still waiting for its answer is left alone.
  if ((counter >= t.rekey_after_messages || age >= t.rekey_after_time) && !rekey_pending(peer)) {
    if (auto rekey = initiate_rekey(peer, now)) return {TickKind::Rekey, std::move(rekey).value()};
  }
  // Covers a sender that went quiet: without new data no send would notice that the last ones were
  // never answered.
  if (heard_nothing_since_sending(peer, now) && !rekey_pending(peer)) {
    note_stale_session(peer, now);
    if (auto rekey = initiate_rekey(peer, now)) return {TickKind::Rekey, std::move(rekey).value()};
  }
  // No keepalive goes out on a keypair past its limits, nor while a handshake is outstanding,
  // whose completion sends one anyway.
  if (counter >= t.reject_after_messages || age >= t.reject_after_time || rekey_pending(peer)) {
    return {};
  }
  const auto last_sent = peer.last_sent.load();
  const auto idle = now - last_sent;
  // A persistent interval replaces the passive rule altogether: every path in this block returns.
  if (const auto interval = keepalive_interval(peer, has_flows, level)) {
    if (idle < *interval) return {};
    auto keepalive = build_keepalive_packet(peer);
    if (!keepalive) {
      core::log_warn("AWG session: failed to encapsulate keepalive: {}", keepalive.error());
      return {};
    }
    // Set only once the packet exists, so that a failed keepalive is tried again at the next tick.
    peer.last_sent.store(now);
    core::log_debug("AWG session: generated persistent keepalive packet ({} bytes, idle {})",
                    keepalive->size(), duration_text(idle));
    return {TickKind::Keepalive, std::move(keepalive).value()};
  }
  // Owed when something arrived after the last send and nothing has gone out for
  // keepalive_timeout. With a 10 s timeout, a send at 0 s and a packet at 3 s, it is due at 10 s,
  // since the wait counts from the send.
  if (!(last_sent < peer.last_received.load()) || idle < t.keepalive_timeout) return {};
  auto keepalive = build_keepalive_packet(peer);
  if (!keepalive) {
    core::log_warn(
        fmt::format("AWG session: failed to encapsulate passive keepalive: {}", keepalive.error()));
    return {};
  }
  peer.last_sent.store(now);
  core::log_debug_text("AWG session: generated passive keepalive packet");
  return {TickKind::Keepalive, std::move(keepalive).value()};
}

SessionClock::duration next_timer_deadline(AwgPeerState& peer, bool has_flows, uint8_t level,
                                           SessionClock::time_point now) {
  const AwgTimers& t = peer.timers;
  {
    std::lock_guard lock(peer.pending_mutex);
    // While a handshake is pending the retransmission alone sets the pace: with a 5 s timeout and
    // a send 2 s ago, the wait is 3 s.
    if (peer.pending) return std::max(remaining(t.rekey_timeout, now - peer.pending->sent_at), kTickFloor);
  }
  const auto age = now - peer.current()->created;
  // A rekey is due but not yet pending, so the next tick should come as soon as the floor allows.
  if (age >= t.rekey_after_time) return kTickFloor;
  // With rekeying due at 120 s and an age of 30 s, 90 s remain and the wait is cut to 60 s.
  SessionClock::duration d = std::min<SessionClock::duration>(t.rekey_after_time - age, kTickCeiling);
  if (const auto since = peer.unanswered_since.load(); since != kNothingUnanswered && now >= since) {
    // Wakes the timer when the stale-session rule can first fire, even if nothing more is sent.
    d = std::min<SessionClock::duration>(d, remaining(stale_after(t), now - since));
  }
  const auto last_sent = peer.last_sent.load();
  if (const auto interval = keepalive_interval(peer, has_flows, level)) {
    // Must use the same interval as on_timer_tick, hence the same flow state and level; a shorter
    // one here would wake the timer before the keepalive is due.
    d = std::min<SessionClock::duration>(d, remaining(*interval, now - last_sent));
  } else if (last_sent < peer.last_received.load()) {
    d = std::min<SessionClock::duration>(d, remaining(t.keepalive_timeout, now - last_sent));
  }
  // The terms above can be zero for something overdue, so the floor is applied last.
  return std::max(d, kTickFloor);
}

}  // namespace zelpor::awg
