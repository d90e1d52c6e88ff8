#include "awg/io/dial.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "awg/io/status.h"
#include "awg/io/tunnel.h"
#include "awg/io/udp_socket.h"
#include "core/random.h"
#include "awg/primitives/secret.h"
#include "awg/profile/camouflage.h"
#include "awg/profile/log_forms.h"
#include "awg/profile/warp.h"
#include "awg/protocol/cookie.h"
#include "awg/protocol/framing.h"
#include "awg/protocol/handshake.h"
#include "core/byte_order.h"
#include "core/log.h"
#include "core/network_profile.h"
#include "net/dns.h"
#include "runtime/strand.h"
#include "runtime/time.h"

namespace zelpor::awg {
namespace {

using namespace std::chrono_literals;
using Clock = rt::Clock;

constexpr int kReceiveBuffer = 8 << 20;
constexpr int kSendBuffer = 4 << 20;
constexpr int kMobileReceiveBuffer = 4 << 20;
constexpr int kMobileSendBuffer = 2 << 20;
constexpr Clock::duration kFirstRetransmit = 250ms;
constexpr uint32_t kAttemptLimit = 4;
constexpr Clock::duration kShortestWait = 10ms;
constexpr std::size_t kReceiveBufferLen = 2048;
// How long past the round trip an answer to the newest initiation is still
// awaited once an earlier one has been answered: half the round trip, and
// never less than this.
constexpr Clock::duration kLeastAnswerMargin = 100ms;
// How long before its caller gives up a dial starts the session it can
// have: the time to start it and hand the caller its flow, which takes no
// wait (the caller's own limit runs on the same loop and expires later).
constexpr Clock::duration kHandOverLead = 25ms;

// The fields every line and text of one dial opens with.
class DialLog {
 public:
  DialLog(std::string profile, std::string endpoint)
      : profile_(std::move(profile)), endpoint_(std::move(endpoint)) {}
  const std::string& endpoint() const { return endpoint_; }
  std::string text(std::string_view stage, std::string_view message) const {
    return stage_text(profile_, stage, endpoint_, message);
  }
  void debug(std::string_view stage, std::string_view message) const {
    if (core::verbose_logging()) core::log_debug_text(text(stage, message));
  }

 private:
  std::string profile_;
  std::string endpoint_;
};

std::string open_failure(const DialLog& log, const UdpOpenError& failed, const UdpEndpoint& remote) {
  const std::string error = failed.error.to_string();
  switch (failed.step) {
    case UdpOpenError::Step::Create:
      return log.text("udp_create", fmt::format("failed to create UDP socket: {}", error));
    case UdpOpenError::Step::Bind:
      return log.text("udp_bind", fmt::format("failed to bind local UDP socket: {}", error));
    case UdpOpenError::Step::Register:
      return log.text("udp_register", fmt::format("failed to convert std socket: {}", error));
    case UdpOpenError::Step::Connect:
      break;
  }
  return log.text("udp_connect",
                  fmt::format("failed to connect UDP socket to {}: {}", endpoint_text(remote), error));
}

rt::Result<PendingInitiation, std::string> new_initiation(const AwgConfig& config) {
  return create_initiation_with_cookie(config, static_cast<uint32_t>(core::random_u64()));
}

// Every initiation one dial has sent, each kept until the dial ends: a slow
// peer answers them late and in order, and the answer to any of them is
// good. Their ephemeral and chaining keys wipe themselves when the dial
// lets them go; the handshake hashes are wiped here.
class SentInitiations {
 public:
  struct Sent {
    PendingInitiation initiation;
    Clock::time_point sent_at;  // its last transmission
  };

  SentInitiations() { sent_.reserve(kAttemptLimit); }
  ~SentInitiations() {
    for (Sent& s : sent_) wipe(s.initiation.hash.data(), s.initiation.hash.size());
  }
  SentInitiations(const SentInitiations&) = delete;
  SentInitiations& operator=(const SentInitiations&) = delete;

  void add(PendingInitiation initiation, Clock::time_point sent_at) {
    sent_.push_back({std::move(initiation), sent_at});
  }
  // The one whose sender index the peer names, or null.
  Sent* named(uint32_t receiver) {
    const auto it = std::find_if(sent_.begin(), sent_.end(),
                                 [&](const Sent& s) { return s.initiation.sender_index == receiver; });
    return it == sent_.end() ? nullptr : &*it;
  }
  Sent& newest() { return sent_.back(); }
  // The initiation sent last after `answered` was, if any: the peer may
  // have taken it in place of the answered one.
  Sent* sent_after(const Sent& answered) {
    Sent* latest = nullptr;
    for (Sent& s : sent_) {
      if (s.sent_at > answered.sent_at && (latest == nullptr || s.sent_at > latest->sent_at)) latest = &s;
    }
    return latest;
  }

 private:
  std::vector<Sent> sent_;
};

// One dial: the profile copy, its socket, the initiations sent and the
// retransmission schedule, from opening the handshake to the session.
class HandshakeDial {
 public:
  HandshakeDial(AwgConfig config, uint64_t revision, uint64_t timeout_ms, rt::LimitClock session_clock,
                std::optional<Clock::time_point> caller_deadline)
      : config_(std::move(config)),
        revision_(revision),
        timeout_ms_(timeout_ms),
        session_clock_(session_clock),
        caller_deadline_(caller_deadline),
        log_(config_.profile_name, config_.endpoint),
        framing_(framing(config_)),
        counters_(awg_status_counters()) {}

  // Checks the credentials, resolves the endpoint, opens the socket, sends
  // the camouflage preamble and the first initiation. A dial whose `cancel`
  // has fired by then opens no socket.
  rt::Task<rt::Status<std::string>> open_handshake(const rt::CancellationToken& cancel) {
    if (auto refused = check_credentials(config_, config_.endpoint)) co_return rt::err(std::move(*refused));
    if (auto resolved = co_await resolve_peer(); !resolved) co_return resolved;
    if (cancel.is_cancelled()) co_return rt::err(cancelled());
    if (auto opened = co_await open_socket(); !opened) co_return opened;
    co_await send_preamble();
    warn_of_missing_client_id();
    co_return co_await send_first_initiation();
  }

  // Retransmits on schedule until an answer makes the session, the time
  // runs out or `cancel` fires (no retransmission goes out once it has).
  // Once an earlier initiation is answered no initiation goes out any more:
  // the answer to the newest is awaited, and when it does not come in time
  // (or would come after the caller has given up) the session starts on the
  // earlier one.
  rt::Task<DialResult> await_answer(rt::CancellationToken cancel) {
    std::vector<uint8_t> buffer(kReceiveBufferLen);
    for (;;) {
      const auto now = Clock::now();
      Clock::time_point wake;
      if (earlier_) {
        wake = newest_answer_given_up_at();
        if (now >= wake) co_return start_on_earlier_answer();
      } else {
        if (now >= deadline_) {
          co_return rt::err(log_.text(
              "handshake_timeout",
              fmt::format("AWG handshake timed out after {}ms ({} attempts)", timeout_ms_, attempts_)));
        }
        if (now >= next_retransmit_ && attempts_ < kAttemptLimit) {
          if (cancel.is_cancelled()) co_return rt::err(cancelled());
          co_await retransmit_initiation(now);
        }
        wake = std::min(next_retransmit_, deadline_);
      }
      const auto wait = std::max(wake > now ? wake - now : Clock::duration::zero(), kShortestWait);
      auto raced = co_await rt::run_until_cancelled(cancel, rt::timeout(wait, socket_->receive(buffer)));
      if (!raced) co_return rt::err(cancelled());
      if (!raced->ok()) continue;  // the wait ran out
      auto& received = raced->value();
      if (!received) {
        log_.debug("recv_response",
                   fmt::format("transient UDP recv error: {}", received.error().to_string()));
        continue;
      }
      counters_.awg_bytes_received.fetch_add(*received, std::memory_order_relaxed);
      const std::span<const uint8_t> datagram(buffer.data(), *received);
      switch (classify(datagram)) {
        case Received::CookieReply:
          co_await on_cookie_reply(datagram);
          break;
        case Received::Response:
          if (auto session = on_response(datagram)) co_return std::move(*session);
          break;
        case Received::Stray:
          log_.debug("filter_stray",
                     fmt::format("filtered stray datagram of {} bytes during handshake", datagram.size()));
          break;
      }
    }
  }

 private:
  enum class Received { CookieReply, Response, Stray };

  std::string cancelled() const { return log_.text("handshake_cancelled", "AWG handshake cancelled"); }

  rt::Task<rt::Status<std::string>> resolve_peer() {
    auto resolved = co_await net::resolve_target_address(config_.endpoint);
    if (!resolved) {
      co_return rt::err(
          log_.text("dns_lookup", "DNS lookup failed: " + core::escape_log_text(resolved.error().display())));
    }
    remote_ = UdpEndpoint(resolved->address(), resolved->port());
    co_return rt::ok_status;
  }

  rt::Task<rt::Status<std::string>> open_socket() {
    const bool mobile = core::is_mobile();
    executor_ = rt::without_strand(co_await rt::current_executor());
    auto opened =
        UdpSocket::open_connected(executor_, remote_, mobile ? kMobileReceiveBuffer : kReceiveBuffer,
                                  mobile ? kMobileSendBuffer : kSendBuffer);
    if (!opened) co_return rt::err(open_failure(log_, opened.error(), remote_));
    socket_ = std::move(opened).value();
    const auto local = socket_->local_endpoint();
    log_.debug("udp_ready",
               fmt::format("UDP socket bound to local {}, connected to remote {}",
                           local ? endpoint_text(*local) : std::string(), endpoint_text(remote_)));
    co_return rt::ok_status;
  }

  // Junk, then the I1 camouflage datagram; send failures are ignored.
  rt::Task<void> send_preamble() {
    const AwgObfuscation& o = config_.obfuscation;
    if (o.jc != 0) {
      log_.debug("send_junk",
                 fmt::format("sending {} junk packets (length {}..={}) to disrupt TSPU DPI signatures", o.jc,
                             o.jmin, o.jmax));
    }
    const auto preamble = handshake_preamble(o);
    for (std::size_t i = 0; i < preamble.size(); ++i) {
      if (i == o.jc && o.i1_packet) {
        log_.debug("send_i1",
                   fmt::format("sending {} bytes I1 initial camouflage packet", o.i1_packet->size()));
      }
      (void)co_await socket_->send(preamble[i].bytes);
      co_await rt::sleep_for(preamble[i].pause);
    }
  }

  // A WARP peer drops initiations without its client_id bytes.
  void warn_of_missing_client_id() const {
    if ((is_warp_profile(config_) || is_warp_endpoint_host(config_.endpoint)) &&
        !config_.obfuscation.reserved) {
      core::log_warn(log_.text("handshake_initiation",
                               "Cloudflare Anycast peer detected without 3-byte Reserved client_id! "
                               "Handshake may be silently dropped by Cloudflare border routers."));
    }
  }

  // The first initiation; the time-out and the schedule run from it.
  rt::Task<rt::Status<std::string>> send_first_initiation() {
    auto created = new_initiation(config_);
    if (!created) {
      co_return rt::err(log_.text("create_initiation",
                                  fmt::format("failed to create initiation packet: {}", created.error())));
    }
    const PendingInitiation& first = created.value();
    log_.debug("send_initiation",
               fmt::format("sending handshake initiation ({} bytes, local index 0x{:08x}, H1={})",
                           first.packet.size(), first.sender_index, config_.obfuscation.h1));
    if (auto failed = co_await socket_->send(first.packet); !failed) {
      co_return rt::err(log_.text(
          "send_initiation", fmt::format("failed to send AWG initiation: {}", failed.error().to_string())));
    }
    counters_.awg_init_sent.fetch_add(1, std::memory_order_relaxed);
    const auto started = Clock::now();
    sent_.add(std::move(created).value(), started);
    deadline_ = started + std::chrono::milliseconds(timeout_ms_);
    next_retransmit_ = started + interval_;
    co_return rt::ok_status;
  }

  // Each retransmission is a new handshake: the peer drops a copy of an
  // initiation it has already seen as a replay, so a lost response would
  // otherwise never be answered again. The earlier ones stay pending: a
  // slow peer's answer to them is as good.
  rt::Task<void> retransmit_initiation(Clock::time_point now) {
    ++attempts_;
    interval_ = interval_ * 3 / 2 + std::chrono::milliseconds(core::random_u64() % 100);
    next_retransmit_ = now + interval_;
    log_.debug("retransmit_initiation",
               fmt::format("retransmitting initiation (attempt {}/{})", attempts_, kAttemptLimit));
    if (auto again = new_initiation(config_)) {
      sent_.add(std::move(again).value(), now);
    } else {
      sent_.newest().sent_at = now;
    }
    (void)co_await socket_->send(sent_.newest().initiation.packet);
    counters_.awg_init_sent.fetch_add(1, std::memory_order_relaxed);
  }

  Received classify(std::span<const uint8_t> datagram) const {
    const std::size_t n = datagram.size();
    if (n >= kCookieReplyLen && core::load_le32(datagram.data()) == framing_.cookie_type)
      return Received::CookieReply;
    if (n >= framing_.response_prefix + kResponseLen &&
        core::load_le32(datagram.data() + framing_.response_prefix) == framing_.response_type) {
      return Received::Response;
    }
    return Received::Stray;
  }

  // A cookie reply to any of the initiations: the newest again, with its
  // MAC2 under the cookie (the peer keeps the handshake it takes last, so
  // the newest is the one to complete).
  rt::Task<void> on_cookie_reply(std::span<const uint8_t> datagram) {
    const uint32_t receiver = core::load_le32(datagram.data() + 4);
    const SentInitiations::Sent* named = sent_.named(receiver);
    if (named == nullptr) {
      log_.debug("cookie_reply_dropped",
                 fmt::format("cookie reply receiver index mismatch: 0x{:08x} vs local 0x{:08x}", receiver,
                             sent_.newest().initiation.sender_index));
      co_return;
    }
    auto cookie = consume_cookie_reply(config_.peer_public_key, framing_.cookie_type, receiver,
                                       named->initiation.mac1, datagram);
    if (!cookie) {
      log_.debug("cookie_reply_dropped", fmt::format("invalid cookie reply: {}", cookie.error()));
      co_return;
    }
    counters_.awg_resp_received.fetch_add(1, std::memory_order_relaxed);
    log_.debug("cookie_reply",
               "received valid cookie challenge, updating MAC2 and retransmitting immediately");
    store_cookie(config_.peer_public_key, *cookie);
    SentInitiations::Sent& resent = sent_.newest();
    if (auto rewritten = set_initiation_mac2(resent.initiation.packet, framing_.initiation_prefix, *cookie);
        !rewritten) {
      core::log_warn("failed to set MAC2 on initiation: {}", rewritten.error());
      co_return;
    }
    resent.sent_at = Clock::now();
    (void)co_await socket_->send(resent.initiation.packet);
    counters_.awg_init_sent.fetch_add(1, std::memory_order_relaxed);
    // The schedule restarts from the resend. Were it left as it was, the
    // next retransmission could follow at once with a fresh initiation that
    // the peer takes in place of this one; that costs an initiation and a
    // round trip, never the session, since the dial waits for the answer to
    // the newest initiation whichever that is.
    next_retransmit_ = resent.sent_at + interval_;
  }

  // A response naming one of the initiations. The peer keeps only the
  // handshake it took last, so an answer to the newest initiation makes the
  // session at once; an answer to an earlier one is kept (the latest sent
  // of them) while the newest's answer is awaited. Nothing when it is not
  // good.
  std::optional<DialResult> on_response(std::span<const uint8_t> datagram) {
    const uint32_t receiver = core::load_le32(datagram.data() + framing_.response_prefix + 8);
    const SentInitiations::Sent* answered = sent_.named(receiver);
    if (answered == nullptr) {
      log_.debug("response_dropped",
                 fmt::format("response receiver index mismatch: 0x{:08x} vs local 0x{:08x}", receiver,
                             sent_.newest().initiation.sender_index));
      return std::nullopt;
    }
    auto keys = consume_response(answered->initiation, config_, datagram);
    if (!keys) {
      log_.debug("response_rejected", fmt::format("response verification failed: {}", keys.error()));
      return std::nullopt;
    }
    counters_.awg_resp_received.fetch_add(1, std::memory_order_relaxed);
    log_.debug("response_verified", fmt::format("handshake response verified after {} attempts", attempts_));
    if (answered == &sent_.newest()) return start_session(std::move(keys).value(), receiver);
    if (!earlier_) {
      round_trip_ = Clock::now() - answered->sent_at;
    } else if (sent_.named(earlier_->sender_index)->sent_at > answered->sent_at) {
      return std::nullopt;  // a later initiation was answered already
    }
    earlier_ = EarlierAnswer{std::move(keys).value(), receiver};
    const auto now = Clock::now();
    const auto due = newest_answer_given_up_at();
    log_.debug("await_newest_response",
               fmt::format("an earlier initiation was answered; awaiting the newest one's answer for {}",
                           duration_text(due > now ? due - now : Clock::duration::zero())));
    return std::nullopt;
  }

  // When the answer to the newest initiation is due at the latest: its last
  // send, the round trip the first good answer took, and a margin.
  Clock::time_point newest_answer_due() {
    return sent_.newest().sent_at + round_trip_ +
           std::max<Clock::duration>(round_trip_ / 2, kLeastAnswerMargin);
  }

  // The session is handed over a little before the caller gives up.
  std::optional<Clock::time_point> hand_over_by() const {
    if (!caller_deadline_) return std::nullopt;
    return *caller_deadline_ - kHandOverLead;
  }

  // When the wait for the newest initiation's answer ends: when it is due,
  // or when the session must be handed over to the caller, if sooner.
  Clock::time_point newest_answer_given_up_at() {
    const auto due = newest_answer_due();
    const auto by = hand_over_by();
    return by && *by < due ? *by : due;
  }

  // The newest initiation's answer did not come in time: the session starts
  // on the latest initiation answered, and the newest waits as its rekey.
  DialResult start_on_earlier_answer() {
    const bool for_the_caller = hand_over_by() && *hand_over_by() < newest_answer_due();
    log_.debug("start_on_answered",
               fmt::format("the newest initiation was not answered {}; starting on the latest answered one "
                           "(local index 0x{:08x}), the newest waits as its rekey",
                           for_the_caller ? "before the caller's deadline" : "within the round trip's margin",
                           earlier_->sender_index));
    return start_session(std::move(earlier_->keys), earlier_->sender_index);
  }

  // The session on the keypair of the initiation with `sender_index`. An
  // initiation sent after it, unanswered, waits as the session's pending
  // rekey: its answer may still come and move the session onto it, and
  // unanswered it is retransmitted like any rekey.
  DialResult start_session(std::unique_ptr<TransportKeys> keys, uint32_t sender_index) {
    auto profile = std::make_shared<const AwgConfig>(std::move(config_));
    auto peer = peer_state_from_config(profile, std::shared_ptr<TransportKeys>(std::move(keys)));
    if (SentInitiations::Sent* later = sent_.sent_after(*sent_.named(sender_index))) {
      await_later_initiation(*peer, std::move(later->initiation), later->sent_at);
    }
    const auto current = peer->current();
    core::log_line(log_.text("handshake_completed",
                             fmt::format("AWG peer session established: local index 0x{:08x}, peer index "
                                         "0x{:08x} on {}",
                                         current->local_index, current->peer_index, endpoint_text(remote_))));
    return DialResult(start_peer_session(executor_, remote_, std::move(socket_), std::move(peer),
                                         std::move(profile), revision_, session_clock_));
  }

  // A good answer to an initiation that was not the newest.
  struct EarlierAnswer {
    std::unique_ptr<TransportKeys> keys;
    uint32_t sender_index = 0;
  };

  AwgConfig config_;
  const uint64_t revision_;
  const uint64_t timeout_ms_;
  const rt::LimitClock session_clock_;
  const std::optional<Clock::time_point> caller_deadline_;
  const DialLog log_;
  const Framing framing_;
  AwgStatusCounters& counters_;
  rt::Executor executor_;
  UdpEndpoint remote_;
  std::shared_ptr<UdpSocket> socket_;
  SentInitiations sent_;
  Clock::time_point deadline_;
  Clock::duration interval_ = kFirstRetransmit;
  Clock::time_point next_retransmit_;
  uint32_t attempts_ = 1;
  std::optional<EarlierAnswer> earlier_;
  Clock::duration round_trip_{};
};

}  // namespace

rt::Task<DialResult> dial_peer(rt::CancellationToken cancel, std::optional<std::string> endpoint_override,
                               uint64_t timeout_ms, rt::LimitClock session_clock,
                               std::optional<rt::Clock::time_point> caller_deadline) {
  auto [config, revision] = awg_config().read(
      [](const AwgConfig& c) { return std::pair<AwgConfig, uint64_t>(c, tunnel_generation()); });
  co_return co_await perform_handshake(std::move(config), revision, std::move(cancel),
                                       std::move(endpoint_override), timeout_ms, session_clock,
                                       caller_deadline);
}

rt::Task<DialResult> perform_handshake(AwgConfig config, uint64_t revision, rt::CancellationToken cancel,
                                       std::optional<std::string> endpoint_override, uint64_t timeout_ms,
                                       rt::LimitClock session_clock,
                                       std::optional<rt::Clock::time_point> caller_deadline) {
  if (endpoint_override) config.endpoint = std::move(*endpoint_override);
  HandshakeDial dial(std::move(config), revision, timeout_ms, session_clock, caller_deadline);
  if (auto opened = co_await dial.open_handshake(cancel); !opened)
    co_return rt::err(std::move(opened).error());
  co_return co_await dial.await_answer(std::move(cancel));
}

}  // namespace zelpor::awg
