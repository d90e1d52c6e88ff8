#include "awg/io/tunnel.h"

#include <fmt/format.h>

#include <atomic>

#include "awg/io/awg_state.h"
#include "awg/io/breaker.h"
#include "awg/io/session.h"
#include "awg/profile/profile.h"
#include "core/log.h"
#include "core/state.h"

namespace zelpor::awg {
namespace {

constexpr uint64_t kRecentSendSecs = 15;
constexpr uint64_t kSilenceSecs = 21;

// The registry, behind a short reader-writer lock (outside the breaker's
// and the profile's locks).
core::Guarded<std::shared_ptr<AwgPeerSession>>& registry() { return awg_state().tunnel; }

}  // namespace

uint64_t tunnel_generation() noexcept {
  return awg_state().tunnel_generation.load(std::memory_order_acquire);
}

void AwgState::advance_tunnel_generation() noexcept {
  std::optional<rt::CancellationToken> ended;
  {
    std::lock_guard lock(generation_token_mutex_);
    tunnel_generation.fetch_add(1, std::memory_order_acq_rel);
    ended = std::exchange(generation_token_, std::nullopt);
  }
  if (ended) ended->cancel();
}

rt::CancellationToken AwgState::generation_token(uint64_t revision) {
  std::lock_guard lock(generation_token_mutex_);
  if (tunnel_generation.load(std::memory_order_acquire) != revision) {
    rt::CancellationToken past;
    past.cancel();
    return past;
  }
  if (!generation_token_) generation_token_.emplace();
  return *generation_token_;
}

void advance_tunnel_generation() noexcept { awg_state().advance_tunnel_generation(); }

std::shared_ptr<AwgPeerSession> active_awg_session() { return registry().get(); }

bool install_awg_session(const std::shared_ptr<AwgPeerSession>& session) {
  std::shared_ptr<AwgPeerSession> displaced;
  const bool installed = registry().write([&](std::shared_ptr<AwgPeerSession>& slot) {
    if (session->revision != tunnel_generation()) return false;
    displaced = std::exchange(slot, session);
    return true;
  });
  if (!installed) {
    cancel_session(*session);
    return false;
  }
  if (displaced && displaced != session) cancel_session(*displaced);
  return true;
}

void AwgState::drop_tunnel() {
  std::shared_ptr<AwgPeerSession> dropped = tunnel.write([this](std::shared_ptr<AwgPeerSession>& slot) {
    advance_tunnel_generation();
    return std::exchange(slot, nullptr);
  });
  if (dropped) cancel_session(*dropped);
}

void drop_tunnel_for_new_profile() {
  auto& state = awg_state();
  state.drop_tunnel();
  state.reset_breaker();
}

void wake_active_session() {
  registry().read([](const std::shared_ptr<AwgPeerSession>& slot) {
    if (slot) slot->wake_timer();
  });
}

bool check_liveness(const AwgPeerSession& session, uint64_t now_unix) {
  if (session.cancel.is_cancelled()) return false;
  if (session.revision != tunnel_generation()) return false;
  const bool same_endpoint =
      awg_config().read([&](const AwgConfig& c) { return c.endpoint == session.config->endpoint; });
  if (!same_endpoint) return false;
  {
    const auto keys = session.peer->current();
    const AwgTimers& t = session.peer->timers;
    if (keys->send_counter.load(std::memory_order_relaxed) >= t.reject_after_messages ||
        session.clock.now() - keys->created >= t.reject_after_time) {
      return false;
    }
  }
  const uint64_t tx = session.last_tx_unix.load(std::memory_order_relaxed);
  const uint64_t rx = session.last_rx_unix.load(std::memory_order_relaxed);
  const uint64_t tx_ago = now_unix > tx ? now_unix - tx : 0;
  const uint64_t rx_ago = rx == 0 ? now_unix : (now_unix > rx ? now_unix - rx : 0);
  if (tx != 0 && tx_ago < kRecentSendSecs && (rx == 0 || (tx > rx && rx_ago >= kSilenceSecs))) {
    core::log_warn(
        "AWG [{}]: liveness check failed (last_rx was {}s ago, last_tx was {}s ago); marking peer "
        "unhealthy for rapid failover",
        core::escape_log_text(session.config->endpoint), rx_ago, tx_ago);
    return false;
  }
  return true;
}

bool check_liveness(const AwgPeerSession& session) { return check_liveness(session, session.unix_now()); }

std::optional<AwgFlow> reuse_active_session(const std::string& target) {
  return registry().read([&](const std::shared_ptr<AwgPeerSession>& slot) -> std::optional<AwgFlow> {
    if (!slot || !check_liveness(*slot)) return std::nullopt;
    return open_flow(slot, target);
  });
}

}  // namespace zelpor::awg
