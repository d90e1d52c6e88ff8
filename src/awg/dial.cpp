#include "awg/dial.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "awg/camouflage.h"
#include "awg/cookie.h"
#include "awg/framing.h"
#include "awg/handshake.h"
#include "awg/log_forms.h"
#include "awg/random.h"
#include "awg/secret.h"
#include "awg/status.h"
#include "awg/tunnel.h"
#include "awg/udp_socket.h"
#include "awg/warp.h"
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
  return log.text("udp_connect", fmt::format("failed to connect UDP socket to {}: {}",
                                             endpoint_text(remote), error));
}

rt::Result<PendingInitiation, std::string> new_initiation(const AwgConfig& config) {
  return create_initiation_with_cookie(config, static_cast<uint32_t>(random_u64()));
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

}  // namespace

rt::Task<DialResult> dial_peer(rt::CancellationToken cancel, std::optional<std::string> endpoint_override,
                               uint64_t timeout_ms) {
  auto [config, revision] = awg_config().read(
      [](const AwgConfig& c) { return std::pair<AwgConfig, uint64_t>(c, tunnel_generation()); });
  co_return co_await perform_handshake(std::move(config), revision, std::move(cancel),
                                       std::move(endpoint_override), timeout_ms);
}

rt::Task<DialResult> perform_handshake(AwgConfig config, uint64_t revision, rt::CancellationToken cancel,
                                       std::optional<std::string> endpoint_override,
                                       uint64_t timeout_ms) {
  // 1. The profile copy and the log fields.
  if (endpoint_override) config.endpoint = std::move(*endpoint_override);
  const DialLog log(config.profile_name, config.endpoint);
  const AwgObfuscation& o = config.obfuscation;
  AwgStatusCounters& counters = awg_status_counters();

  // 2. Credentials, before anything is looked up or opened.
  if (auto refused = check_credentials(config, config.endpoint)) co_return rt::err(std::move(*refused));

  // 3. Resolution.
  auto resolved = co_await net::resolve_target_address(config.endpoint);
  if (!resolved) {
    co_return rt::err(log.text(
        "dns_lookup", "DNS lookup failed: " + core::escape_log_text(resolved.error().display())));
  }
  const UdpEndpoint remote(resolved->address(), resolved->port());

  // 4. The socket.
  const bool mobile = core::is_mobile();
  const rt::Executor executor = rt::without_strand(co_await rt::current_executor());
  auto opened = UdpSocket::open_connected(executor, remote, mobile ? kMobileReceiveBuffer : kReceiveBuffer,
                                          mobile ? kMobileSendBuffer : kSendBuffer);
  if (!opened) co_return rt::err(open_failure(log, opened.error(), remote));
  std::shared_ptr<UdpSocket> socket = std::move(opened).value();
  const auto local = socket->local_endpoint();
  log.debug("udp_ready", fmt::format("UDP socket bound to local {}, connected to remote {}",
                                     local ? endpoint_text(*local) : std::string(),
                                     endpoint_text(remote)));

  // 5-6. Junk, then the I1 camouflage datagram; send failures are ignored.
  if (o.jc != 0) {
    log.debug("send_junk",
              fmt::format("sending {} junk packets (length {}..={}) to disrupt TSPU DPI signatures", o.jc,
                          o.jmin, o.jmax));
  }
  const auto preamble = handshake_preamble(o);
  for (std::size_t i = 0; i < preamble.size(); ++i) {
    if (i == o.jc && o.i1_packet) {
      log.debug("send_i1", fmt::format("sending {} bytes I1 initial camouflage packet", o.i1_packet->size()));
    }
    (void)co_await socket->send(preamble[i].bytes);
    co_await rt::sleep_for(preamble[i].pause);
  }

  // 7. A WARP peer drops initiations without its client_id bytes.
  if ((is_warp_profile(config) || is_warp_endpoint_host(config.endpoint)) && !o.reserved) {
    core::log_warn(log.text("handshake_initiation",
                            "Cloudflare Anycast peer detected without 3-byte Reserved client_id! "
                            "Handshake may be silently dropped by Cloudflare border routers."));
  }

  // 8. The initiation.
  auto created = new_initiation(config);
  if (!created) {
    co_return rt::err(log.text("create_initiation",
                               fmt::format("failed to create initiation packet: {}", created.error())));
  }
  SentInitiations sent;
  {
    const PendingInitiation& first = created.value();
    log.debug("send_initiation", fmt::format("sending handshake initiation ({} bytes, local index 0x{:08x}, H1={})",
                                             first.packet.size(), first.sender_index, o.h1));
    if (auto failed = co_await socket->send(first.packet); !failed) {
      co_return rt::err(log.text("send_initiation",
                                 fmt::format("failed to send AWG initiation: {}", failed.error().to_string())));
    }
  }

  // 9. The schedule.
  counters.awg_init_sent.fetch_add(1, std::memory_order_relaxed);
  const auto started = Clock::now();
  sent.add(std::move(created).value(), started);
  const auto deadline = started + std::chrono::milliseconds(timeout_ms);
  Clock::duration interval = kFirstRetransmit;
  auto next_retransmit = started + interval;
  uint32_t attempts = 1;
  std::vector<uint8_t> buffer(kReceiveBufferLen);
  const Framing f = framing(config);

  // 10. Waiting for the answer.
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) {
      co_return rt::err(log.text("handshake_timeout", fmt::format("AWG handshake timed out after {}ms ({} attempts)",
                                                                  timeout_ms, attempts)));
    }
    if (now >= next_retransmit && attempts < kAttemptLimit) {
      ++attempts;
      interval = interval * 3 / 2 + std::chrono::milliseconds(random_u64() % 100);
      next_retransmit = now + interval;
      log.debug("retransmit_initiation",
                fmt::format("retransmitting initiation (attempt {}/{})", attempts, kAttemptLimit));
      // Each retransmission is a new handshake: the peer drops a copy of an
      // initiation it has already seen as a replay, so a lost response
      // would otherwise never be answered again. The earlier ones stay
      // pending: a slow peer's answer to them is as good.
      if (auto again = new_initiation(config)) {
        sent.add(std::move(again).value(), now);
      } else {
        sent.newest().sent_at = now;
      }
      (void)co_await socket->send(sent.newest().initiation.packet);
      counters.awg_init_sent.fetch_add(1, std::memory_order_relaxed);
    }
    const auto until = [&](Clock::time_point t) { return t > now ? t - now : Clock::duration::zero(); };
    const auto wait = std::max(std::min(until(next_retransmit), until(deadline)), kShortestWait);
    auto receive = socket->receive(buffer);
    auto raced = co_await rt::run_until_cancelled(cancel, rt::timeout(wait, std::move(receive)));
    if (!raced) co_return rt::err(log.text("handshake_cancelled", "AWG handshake cancelled"));
    if (!raced->ok()) continue;  // the wait ran out
    auto& received = raced->value();
    if (!received) {
      log.debug("recv_response", fmt::format("transient UDP recv error: {}", received.error().to_string()));
      continue;
    }
    const std::size_t n = *received;
    counters.awg_bytes_received.fetch_add(n, std::memory_order_relaxed);
    const std::span<const uint8_t> datagram(buffer.data(), n);

    // 11-12. A cookie reply to any of the initiations: the newest again,
    // with its MAC2 under the cookie (the peer keeps the handshake it takes
    // last, so the newest is the one to complete).
    if (n >= kCookieReplyLen && core::load_le32(datagram.data()) == f.cookie_type) {
      const uint32_t receiver = core::load_le32(datagram.data() + 4);
      const SentInitiations::Sent* named = sent.named(receiver);
      if (named == nullptr) {
        log.debug("cookie_reply_dropped", fmt::format("cookie reply receiver index mismatch: 0x{:08x} vs local 0x{:08x}",
                                                      receiver, sent.newest().initiation.sender_index));
        continue;
      }
      auto cookie = consume_cookie_reply(config.peer_public_key, f.cookie_type, receiver, named->initiation.mac1,
                                         datagram);
      if (!cookie) {
        log.debug("cookie_reply_dropped", fmt::format("invalid cookie reply: {}", cookie.error()));
        continue;
      }
      counters.awg_resp_received.fetch_add(1, std::memory_order_relaxed);
      log.debug("cookie_reply", "received valid cookie challenge, updating MAC2 and retransmitting immediately");
      store_cookie(config.peer_public_key, *cookie);
      SentInitiations::Sent& resent = sent.newest();
      if (auto rewritten = set_initiation_mac2(resent.initiation.packet, f.initiation_prefix, *cookie); !rewritten) {
        core::log_warn(fmt::format("failed to set MAC2 on initiation: {}", rewritten.error()));
        continue;
      }
      resent.sent_at = Clock::now();
      (void)co_await socket->send(resent.initiation.packet);
      counters.awg_init_sent.fetch_add(1, std::memory_order_relaxed);
      next_retransmit = resent.sent_at + interval;
      continue;
    }

    // 13. A response.
    if (n < f.response_prefix + kResponseLen ||
        core::load_le32(datagram.data() + f.response_prefix) != f.response_type) {
      log.debug("filter_stray", fmt::format("filtered stray datagram of {} bytes during handshake", n));
      continue;
    }
    const uint32_t receiver = core::load_le32(datagram.data() + f.response_prefix + 8);
    SentInitiations::Sent* answered = sent.named(receiver);
    if (answered == nullptr) {
      log.debug("response_dropped", fmt::format("response receiver index mismatch: 0x{:08x} vs local 0x{:08x}",
                                                receiver, sent.newest().initiation.sender_index));
      continue;
    }
    auto keys = consume_response(answered->initiation, config, datagram);
    if (!keys) {
      log.debug("response_rejected", fmt::format("response verification failed: {}", keys.error()));
      continue;
    }

    // 14. The session, on the keypair of the initiation that was answered.
    counters.awg_resp_received.fetch_add(1, std::memory_order_relaxed);
    log.debug("response_verified", fmt::format("handshake response verified after {} attempts", attempts));
    auto profile = std::make_shared<const AwgConfig>(std::move(config));
    auto peer = peer_state_from_config(profile, std::shared_ptr<TransportKeys>(std::move(keys).value()));
    // A later initiation may have replaced the answered one at the peer;
    // its answer, still on the way, moves the session onto that keypair.
    if (SentInitiations::Sent* later = sent.sent_after(*answered)) {
      await_later_initiation(*peer, std::move(later->initiation), later->sent_at);
    }
    const auto current = peer->current();
    core::log_line(log.text("handshake_completed",
                            fmt::format("AWG peer session established: local index 0x{:08x}, peer index "
                                        "0x{:08x} on {}",
                                        current->local_index, current->peer_index, endpoint_text(remote))));
    co_return start_peer_session(executor, remote, std::move(socket), std::move(peer), std::move(profile),
                                 revision);
  }
}

}  // namespace zelpor::awg
