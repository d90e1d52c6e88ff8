#include "awg/io/acquire.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "awg/io/awg_state.h"
#include "awg/io/breaker.h"
#include "awg/io/dial.h"
#include "awg/io/session.h"
#include "awg/io/tunnel.h"
#include "core/random.h"
#include "awg/profile/log_forms.h"
#include "awg/profile/profile.h"
#include "awg/profile/warp.h"
#include "core/generations.h"
#include "core/log.h"
#include "runtime/spawn.h"
#include "runtime/strand.h"
#include "runtime/sync.h"
#include "runtime/time.h"

namespace zelpor::awg {
namespace {

using namespace std::chrono_literals;
using Clock = rt::Clock;

constexpr Clock::duration kDialLockWait = 2500ms;
constexpr Clock::duration kOverallDeadline = 10s;
constexpr uint64_t kPrimaryTimeoutMs = 2500;
constexpr uint64_t kProbeTimeoutMs = 2000;
constexpr uint64_t kProbeFloorMs = 500;

// The only task that holds it dials the peer.
rt::AsyncMutex& awg_dial_mutex() { return awg_state().dial_mutex; }

// What the lines of one acquisition name, copied when its dial is allowed,
// with the tunnel generation of that profile and the network generation the
// dial runs under.
struct DialSnapshot {
  std::string profile_name;
  std::string endpoint;
  std::vector<std::string> fallback_endpoints;
  bool warp = false;
  uint64_t revision = 0;
  uint64_t network = 0;
};

DialSnapshot take_snapshot() {
  const uint64_t network = core::read_network_generation();
  return awg_config().read([&](const AwgConfig& c) {
    return DialSnapshot{c.profile_name,     c.endpoint,          c.fallback_endpoints,
                        is_warp_profile(c), tunnel_generation(), network};
  });
}

void log_breaker_open(const AwgConfig& c) {
  core::log_debug_text(stage_text(c.profile_name, "circuit_breaker_open", c.endpoint,
                                  "circuit breaker is open; failing fast without dial storm"));
}

// The fast check before the dial lock: an open breaker refuses at once,
// with its line.
bool breaker_refuses_fast() {
  return awg_circuit_breaker().read([](const AwgCircuitBreaker& b) {
    if (!breaker_is_open(b)) return false;
    awg_config().read(log_breaker_open);
    return true;
  });
}

// The gate under the dial lock: may move an expired breaker to HalfOpen.
bool breaker_refuses_dial() {
  return awg_circuit_breaker().write([](AwgCircuitBreaker& b) {
    if (breaker_allows_dial(b)) return false;
    awg_config().read(log_breaker_open);
    return true;
  });
}

// One more failure of the profile the snapshot was taken of; none when a
// profile written since closed the breaker for the new one.
void record_failure_of(uint64_t revision) {
  awg_circuit_breaker().write([&](AwgCircuitBreaker& b) {
    if (tunnel_generation() == revision) breaker_record_failure(b);
  });
}

// A flow for `target` on a session just dialled and registered.
std::optional<AwgFlow> open_on(const std::shared_ptr<AwgPeerSession>& session, const std::string& target,
                               const DialSnapshot& snap) {
  auto flow = open_flow(session, target);
  if (!flow) {
    core::log_warn(stage_text(snap.profile_name, "open_flow", session->config->endpoint,
                              "no free local port for another flow on the tunnel"));
  }
  return flow;
}

// Registers the new session; false when the profile changed while the
// session was being dialled.
bool install_dialled(const std::shared_ptr<AwgPeerSession>& session, const DialSnapshot& snap) {
  if (!install_awg_session(session)) {
    core::log_debug_text(stage_text(snap.profile_name, "profile_changed", session->config->endpoint,
                                    "profile changed during the dial; session discarded"));
    return false;
  }
  reset_awg_circuit_breaker();
  return true;
}

// Makes a successful fallback the profile's endpoint, unless the profile
// changed while it was dialled.
bool switch_endpoint(const std::shared_ptr<AwgPeerSession>& session) {
  return awg_config().write([&](AwgConfig& c) {
    if (session->revision != tunnel_generation()) return false;
    c.endpoint = session->config->endpoint;
    return true;
  });
}

// The fallback where a failover of this tunnel generation, under this
// network, stopped with fallbacks left: at its overall deadline, or when its
// task ended in the middle of a probe. A new network starts again at the
// primary. The failover's place is touched only under the dial lock.
std::optional<std::size_t> failover_resume_point(const AwgState& state, const DialSnapshot& snap) {
  const AwgState::FailoverProgress& progress = state.failover_progress;
  if (progress.revision != snap.revision || progress.network != snap.network) return std::nullopt;
  return progress.next;
}

void note_failover_at(AwgState& state, const DialSnapshot& snap, std::optional<std::size_t> next) {
  state.failover_progress = AwgState::FailoverProgress{snap.revision, snap.network, next};
}

// Probes the fallbacks in list order from `first`. A session it finds
// becomes the registered one. When its overall deadline passes with
// fallbacks left it stops where it is, counting no failure: the next
// acquisition goes on from there. A failure is recorded once the list is
// exhausted. It ends early when `cancel`, the token of its tunnel
// generation, fires (a new profile, a tunnel reset).
rt::Task<std::shared_ptr<AwgPeerSession>> failover(const std::string& target, rt::LimitClock session_clock,
                                                   const DialSnapshot& snap, rt::CancellationToken cancel,
                                                   Clock::time_point deadline, std::size_t first) {
  AwgState& state = awg_state();
  const auto line = [&](std::string_view stage, std::string_view endpoint, std::string_view message) {
    return stage_text(snap.profile_name, stage, endpoint, message);
  };
  if (snap.fallback_endpoints.empty()) {
    core::log_warn(line("no_viable_fallbacks", snap.endpoint,
                        "primary endpoint failed; no fallback endpoints configured for profile"));
    record_failure_of(snap.revision);
    co_return nullptr;
  }
  if (cancel.is_cancelled() || Clock::now() >= deadline) {
    record_failure_of(snap.revision);
    co_return nullptr;
  }
  core::log_warn(
      line("probing_fallbacks", snap.endpoint,
           fmt::format("primary endpoint failed; probing {} fallback candidates (overall deadline 7s)...",
                       snap.fallback_endpoints.size())));
  for (std::size_t index = first; index < snap.fallback_endpoints.size(); ++index) {
    const std::string& entry = snap.fallback_endpoints[index];
    if (cancel.is_cancelled()) co_return nullptr;  // the profile or the tunnel was reset
    if (entry == snap.endpoint) continue;
    const auto now = Clock::now();
    if (now >= deadline) {
      // Stopped with fallbacks left: no failure, the next acquisition goes
      // on here.
      core::log_warn(line("failover_overall_timeout", snap.endpoint, "failover overall deadline reached"));
      note_failover_at(state, snap, index);
      co_return nullptr;
    }
    // A custom peer is never a WARP border host: those names are not even
    // looked up.
    if (!snap.warp && is_warp_endpoint_host(entry)) {
      core::log_warn(line("probe_candidate_filtered", entry,
                          "skipping alien Cloudflare Anycast endpoint for custom profile"));
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    const uint64_t timeout_ms = std::max<uint64_t>(
        kProbeFloorMs,
        std::min<uint64_t>(kProbeTimeoutMs + core::random_u64() % 150, static_cast<uint64_t>(left)));
    core::log_debug_text(
        line("probe_candidate", entry, fmt::format("probing failover candidate (timeout {}ms)", timeout_ms)));
    // Should this task end during the probe, the failover goes on here.
    note_failover_at(state, snap, index);
    auto dialled = co_await dial_peer(cancel, entry, timeout_ms, session_clock);
    if (cancel.is_cancelled()) {  // the profile or the tunnel was reset meanwhile
      if (dialled) cancel_session(*dialled.value());
      co_return nullptr;
    }
    if (!dialled) {
      core::log_debug_text(line("probe_failed", entry, "failover candidate unreachable: " + dialled.error()));
      note_failover_at(state, snap, index + 1);
      continue;
    }
    core::log_line(line("failover_success", entry, "active endpoint switched successfully"));
    note_failover_at(state, snap, std::nullopt);
    const auto& session = dialled.value();
    if (!switch_endpoint(session) || !install_awg_session(session)) {
      cancel_session(*session);
      core::log_debug_text(
          line("profile_changed", entry, "profile changed during the dial; session discarded"));
      co_return nullptr;
    }
    reset_awg_circuit_breaker();
    co_return session;
  }
  if (cancel.is_cancelled()) co_return nullptr;
  // Run to its end: the next acquisition starts again at the primary.
  note_failover_at(state, snap, std::nullopt);
  core::log_warn(line("all_fallbacks_exhausted", snap.endpoint,
                      fmt::format("AWG tunnel acquire error for {}: all fallback endpoints exhausted; "
                                  "circuit breaker tripped",
                                  core::escape_log_text(target))));
  record_failure_of(snap.revision);
  co_return nullptr;
}

// The dial of one acquisition, holding the dial lock: the primary endpoint,
// then the failover once the primary failed; or, when a failover of this
// profile and network stopped with fallbacks left, that failover again
// from where it stopped (the primary failed then). It runs in a task of its
// own and to its end even when the acquisition that started it is dropped,
// so that what it finds serves the next acquisition: a caller that gives up
// is never the peer's failure. It ends early when the tunnel generation
// moves on (a new profile, a tunnel reset), and is aborted by a stop and by
// a new network. The session it registered is handed back without a hold on
// it: a task nobody joins keeps its result.
rt::Task<std::weak_ptr<AwgPeerSession>> dial_holding_lock(rt::AsyncMutex::Guard dial_lock, std::string target,
                                                          rt::LimitClock session_clock, DialSnapshot snap,
                                                          Clock::time_point deadline,
                                                          std::optional<Clock::time_point> caller_deadline) {
  AwgState& state = awg_state();
  const rt::CancellationToken cancel = state.generation_token(snap.revision);
  if (const auto resume = failover_resume_point(state, snap)) {
    core::log_debug_text(stage_text(snap.profile_name, "failover_resumed", snap.endpoint,
                                    fmt::format("resuming the failover at fallback candidate {} of {}",
                                                *resume + 1, snap.fallback_endpoints.size())));
    auto found = co_await failover(target, session_clock, snap, cancel, deadline, *resume);
    co_return found;
  }
  // 7. The primary endpoint.
  const uint64_t timeout_ms = kPrimaryTimeoutMs + core::random_u64() % 100;
  core::log_debug_text(
      stage_text(snap.profile_name, "primary_dial", snap.endpoint,
                 fmt::format("single-flight dial to primary endpoint (timeout {}ms)", timeout_ms)));
  auto dialled = co_await dial_peer(cancel, std::nullopt, timeout_ms, session_clock, caller_deadline);
  if (dialled) {
    core::log_line(stage_text(snap.profile_name, "primary_success", snap.endpoint,
                              "single-flight dial established primary peer session"));
    if (!install_dialled(dialled.value(), snap)) co_return std::weak_ptr<AwgPeerSession>();
    co_return dialled.value();
  }
  core::log_debug_text(stage_text(snap.profile_name, "primary_failed", snap.endpoint,
                                  "primary dial failed: " + dialled.error()));
  if (cancel.is_cancelled())
    co_return std::weak_ptr<AwgPeerSession>();  // the profile or the tunnel was reset
  // 8. The fallbacks.
  auto found = co_await failover(target, session_clock, snap, cancel, deadline, 0);
  co_return found;
}

// Hands the dial, with the dial lock, to a task of its own and waits for its
// session; dropped meanwhile, the dial goes on without it.
rt::Task<std::optional<AwgFlow>> dial_in_own_task(rt::AsyncMutex::Guard dial_lock, const std::string& target,
                                                  const rt::CancellationToken& cancel,
                                                  rt::LimitClock session_clock, const DialSnapshot& snap,
                                                  Clock::time_point deadline,
                                                  std::optional<Clock::time_point> caller_deadline) {
  const rt::Executor executor = rt::without_strand(co_await rt::current_executor());
  auto running = rt::spawn(executor, dial_holding_lock(std::move(dial_lock), target, session_clock, snap,
                                                       deadline, caller_deadline));
  awg_state().keep_dial_task({running, snap.profile_name, snap.endpoint});
  // A new network, or a stop (whose end of the listener has cancelled the
  // caller before it ends the dial), that came since the checks under the
  // dial lock found no task to end.
  if (core::read_network_generation() != snap.network || cancel.is_cancelled()) running.abort();
  auto joined = co_await running.join();
  const std::shared_ptr<AwgPeerSession> session = joined ? joined->lock() : nullptr;
  if (!session) co_return std::nullopt;
  co_return open_on(session, target, snap);
}

}  // namespace

void AwgState::keep_dial_task(RunningDial dial) {
  std::lock_guard lock(dial_task_mutex_);
  dial_task_ = std::move(dial);
}

AwgState::RunningDial AwgState::end_dial_task() {
  RunningDial dial;
  {
    std::lock_guard lock(dial_task_mutex_);
    dial = std::exchange(dial_task_, RunningDial());
  }
  dial.task.abort();
  return dial;
}

rt::Task<std::optional<AwgFlow>> awg_acquire_tunnel(std::string target, rt::CancellationToken cancel,
                                                    rt::LimitClock session_clock,
                                                    std::optional<Clock::time_point> caller_deadline) {
  // 1. A live session serves at once, whatever the breaker and the dial lock.
  if (auto flow = reuse_active_session(target)) co_return std::move(flow);
  const uint64_t network = core::read_network_generation();
  // 2. An open breaker refuses without waiting for the dial lock.
  if (breaker_refuses_fast()) co_return std::nullopt;
  // 3. One dial at a time; a caller with a time limit waits for the lock as
  // long as that allows, since the dial that holds it may be about to hand
  // over its session.
  const Clock::duration lock_wait =
      caller_deadline ? std::max(*caller_deadline - Clock::now(), Clock::duration::zero()) : kDialLockWait;
  auto locked = co_await rt::timeout(lock_wait, awg_dial_mutex().lock());
  if (!locked) {
    core::log_debug_text("awg_acquire_tunnel: timed out waiting for AWG_DIAL_MUTEX");
    co_return std::nullopt;
  }
  rt::AsyncMutex::Guard guard = std::move(locked).value();
  // 4. Another task may have dialled meanwhile.
  if (auto flow = reuse_active_session(target)) {
    reset_awg_circuit_breaker();
    co_return std::move(flow);
  }
  // 5. The breaker's gate. A caller that has given up, or that began under
  // a network that has changed since, starts no dial.
  if (breaker_refuses_dial() || cancel.is_cancelled() || core::read_network_generation() != network)
    co_return std::nullopt;
  // 6. The deadline and the snapshot the lines name.
  const auto deadline = Clock::now() + kOverallDeadline;
  const DialSnapshot snap = take_snapshot();
  // 7 and 8, in a task of their own.
  co_return co_await dial_in_own_task(std::move(guard), target, cancel, session_clock, snap, deadline,
                                      caller_deadline);
}

}  // namespace zelpor::awg
