/*
 * Decides what to do after a connection failure and carries it out, escalating per route key. A
 * failure enters through run_recovery or recover_with_generation, the policy picks an action under
 * its mutex, and the action then moves rotation counters or calls the registered effects. The
 * decision and its local action run inside one generation guard, while a global reset follows
 * after that guard has returned. The policy, the clock override and the counters are shared by the
 * whole engine. A key climbs one level per action until it is forgotten or cleared.
 */
#include "net/recovery.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "core/log.h"
#include "core/text.h"
#include "net/learned_state.h"
#include "net/route_scores.h"
#include "net/target_address.h"

namespace zelpor::net {

std::string_view cause_name(RecoveryCause cause) noexcept {
  switch (cause) {
    case RecoveryCause::DnsFailure:
      return "DnsFailure";
    case RecoveryCause::FallbackIpFailed:
      return "FallbackIpFailed";
    case RecoveryCause::TcpTimeout:
      return "TcpTimeout";
    case RecoveryCause::TlsReset:
      return "TlsReset";
    case RecoveryCause::HttpUpgradeRejected:
      return "HttpUpgradeRejected";
    case RecoveryCause::RateLimited429:
      return "RateLimited429";
    case RecoveryCause::RelayAckFailure:
      return "RelayAckFailure";
    case RecoveryCause::EstablishedStall:
      return "EstablishedStall";
    case RecoveryCause::Ipv4LiteralUnreachableIpv6Only:
      return "Ipv4LiteralUnreachableIpv6Only";
    case RecoveryCause::Unknown:
      return "Unknown";
  }
  // Reached only by a number cast to the enum that matches no enumerator. The switch has no
  // default, so a compiler can warn when a new cause is left out.
  return "Unknown";
}

std::string_view action_name(RecoveryAction action) noexcept {
  switch (action) {
    case RecoveryAction::RotateResolverAddress:
      return "RotateResolverAddress";
    case RecoveryAction::TryNextFamilyOrIp:
      return "TryNextFamilyOrIp";
    case RecoveryAction::TryNextIpDomainFingerprint:
      return "TryNextIpDomainFingerprint";
    case RecoveryAction::OpenWorkerCircuit:
      return "OpenWorkerCircuit";
    case RecoveryAction::TryNextWorker:
      return "TryNextWorker";
    case RecoveryAction::ReconnectSingleFlow:
      return "ReconnectSingleFlow";
    case RecoveryAction::RequestGlobalReset:
      return "RequestGlobalReset";
  }
  return "RequestGlobalReset";
}

// Gives the local remedy for a cause. decide calls it only below the level limit and never for
// Unknown, which it answers with the global reset itself.
RecoveryAction caused_action(RecoveryCause cause) noexcept {
  switch (cause) {
    case RecoveryCause::DnsFailure:
      return RecoveryAction::RotateResolverAddress;
    case RecoveryCause::FallbackIpFailed:
      return RecoveryAction::TryNextWorker;
    case RecoveryCause::TcpTimeout:
      return RecoveryAction::TryNextFamilyOrIp;
    case RecoveryCause::TlsReset:
      return RecoveryAction::TryNextIpDomainFingerprint;
    case RecoveryCause::HttpUpgradeRejected:
      return RecoveryAction::OpenWorkerCircuit;
    case RecoveryCause::RateLimited429:
      return RecoveryAction::OpenWorkerCircuit;
    case RecoveryCause::RelayAckFailure:
      return RecoveryAction::TryNextWorker;
    case RecoveryCause::EstablishedStall:
      return RecoveryAction::ReconnectSingleFlow;
    case RecoveryCause::Ipv4LiteralUnreachableIpv6Only:
      return RecoveryAction::TryNextFamilyOrIp;
    case RecoveryCause::Unknown:
      return RecoveryAction::RequestGlobalReset;
  }
  return RecoveryAction::RequestGlobalReset;
}

std::string normalise_route_key(std::string_view key) {
  std::string_view k = core::trim_white_space(key);
  // The query is cut before the '@' search: "host/p?m=a@b" gives "host/p", while the reverse order
  // would leave "b".
  if (size_t cut = k.find_first_of("?#"); cut != std::string_view::npos) k = k.substr(0, cut);
  if (size_t at = k.rfind('@'); at != std::string_view::npos) k = k.substr(at + 1);
  // Empty texts all share this one key, and so one level and one cooldown.
  if (k.empty()) return "connection";
  return core::ascii_lower(k);
}

// A cooldown below 1 ms is raised to 1, since a negative count would become a huge unsigned one. A
// limit of 0 is raised to 1, because otherwise no key could get a local action before the global
// reset.
RecoveryPolicy::RecoveryPolicy(std::chrono::milliseconds cooldown, uint8_t max_level)
    : cooldown_ms_(static_cast<uint64_t>(std::max<int64_t>(cooldown.count(), 1))),
      max_level_(max_level == 0 ? 1 : max_level) {}

// With a cooldown of 1000 ms and a limit of 2, TcpTimeout at 5000 gives TryNextFamilyOrIp at level
// 1, at 5400 it is suppressed, at 6000 it gives the same action at level 2, and at 7000 it gives
// RequestGlobalReset. The mutex covers the whole step, so two threads failing on one key cannot
// both act within one cooldown.
RecoveryDecision RecoveryPolicy::decide(std::string_view key, RecoveryCause cause, uint64_t now_ms) {
  std::string k = normalise_route_key(key);
  std::lock_guard lock(mutex_);
  RecoveryEntry& e = entries_.try_emplace(k).first->second;
  if (e.last_action_ms != 0) {
    // A reading older than the stored one counts as no time passed; plain unsigned subtraction
    // would wrap to a huge gap and end the cooldown.
    const uint64_t since = now_ms > e.last_action_ms ? now_ms - e.last_action_ms : 0;
    // Returns without touching the stored time, so a stream of failures cannot prolong the
    // cooldown.
    if (since < cooldown_ms_) return {std::move(k), true, std::nullopt, cause, e.level};
  }
  // 0 marks an entry that has not acted yet, so a reading of 0 is stored as 1; otherwise the next
  // call would skip the cooldown.
  e.last_action_ms = now_ms == 0 ? 1 : now_ms;
  RecoveryAction action;
  // A reset leaves the level as it is: a key at the limit asks for a reset after each cooldown
  // until it is forgotten, and Unknown does not use up a step.
  if (cause == RecoveryCause::Unknown || e.level >= max_level_) {
    action = RecoveryAction::RequestGlobalReset;
  } else {
    ++e.level;
    action = caused_action(cause);
  }
  return {std::move(k), false, action, cause, e.level};
}

// Removing the entry drops both level and cooldown, so the next failure of this key is judged as
// its first.
void RecoveryPolicy::forget(std::string_view key) {
  const std::string k = normalise_route_key(key);
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(k); it != entries_.end()) entries_.erase(it);
}

void RecoveryPolicy::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();  // keeps its buckets
}

// Returns a copy, since the entry itself may change or vanish once the mutex is released.
std::optional<RecoveryEntry> RecoveryPolicy::entry(std::string_view key) const {
  const std::string k = normalise_route_key(key);
  std::lock_guard lock(mutex_);
  auto it = entries_.find(k);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

size_t RecoveryPolicy::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

RecoveryDecision decide_recovery(RecoveryPolicy& policy, std::string_view key, RecoveryCause cause,
                                 uint64_t now_ms) {
  return policy.decide(key, cause, now_ms);
}
void forget_recovery_key(RecoveryPolicy& policy, std::string_view key) { policy.forget(key); }
void clear_recovery_policy(RecoveryPolicy& policy) { policy.clear(); }

core::UpcallSlot<RecoveryEffects>& recovery_effects_slot() noexcept {
  // constinit makes the slot ready before any dynamic initialisation, so other static objects may
  // use it while they are being set up.
  static constinit core::UpcallSlot<RecoveryEffects> slot{"the recovery policy's effects"};
  return slot;
}

RecoveryPolicy& engine_recovery_policy() { return learned_state().recovery; }

namespace {

// The pointer is copied under the lock and the clock called after it is released. The function
// stays alive if another thread replaces it meanwhile, and it may call set_recovery_clock itself
// without a deadlock.
uint64_t engine_policy_now() {
  std::shared_ptr<const std::function<uint64_t()>> clock;
  {
    auto& override_clock = learned_state().recovery_clock;
    std::lock_guard lock(override_clock.mutex);
    clock = override_clock.clock;
  }
  return clock ? (*clock)() : recovery_clock_ms();
}

}  // namespace

uint64_t recovery_clock_ms() {
  static const auto origin = std::chrono::steady_clock::now();
  const auto elapsed = std::chrono::steady_clock::now() - origin;
  // The added 1 makes the first reading 1, clear of the 0 that decide keeps for entries that have
  // not acted.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) + 1;
}

void set_recovery_clock(std::function<uint64_t()> clock) {
  auto& override_clock = learned_state().recovery_clock;
  std::lock_guard lock(override_clock.mutex);
  // An empty function is stored as null, which sends engine_policy_now back to recovery_clock_ms.
  override_clock.clock =
      clock ? std::make_shared<const std::function<uint64_t()>>(std::move(clock)) : nullptr;
}

// Carries out the local part of a decision; `host` is the normalised route key when called from
// apply_recovery_decision. The counters use relaxed order because they only count: a reader that
// sees a new value may not rely on other writes being visible.
void apply_recovery_action(std::string_view host, RecoveryAction action, uint64_t network_generation) {
  auto& rot = rotation_counters();
  switch (action) {
    case RecoveryAction::RotateResolverAddress:
      recovery_effects().forget_cf_host(host);
      rot.resolver.fetch_add(1, std::memory_order_relaxed);
      rot.address.fetch_add(1, std::memory_order_relaxed);
      break;
    case RecoveryAction::TryNextFamilyOrIp:
      rot.address.fetch_add(1, std::memory_order_relaxed);
      break;
    case RecoveryAction::TryNextIpDomainFingerprint:
      rot.address.fetch_add(1, std::memory_order_relaxed);
      rot.tls_fingerprint.fetch_add(1, std::memory_order_relaxed);
      break;
    case RecoveryAction::OpenWorkerCircuit:
      // The reason text belongs to the action, not the cause, so RateLimited429 is passed on with
      // these words too.
      recovery_effects().open_recovery_circuit(host, std::chrono::seconds(30), "HTTP upgrade rejected",
                                               EstablishmentStage::Wss, network_generation);
      break;
    case RecoveryAction::TryNextWorker:
      // FallbackIpFailed takes this path as well as RelayAckFailure, with the same 20 seconds and
      // reason.
      recovery_effects().open_recovery_circuit(host, std::chrono::seconds(20), "relay ACK failed",
                                               EstablishmentStage::Ready, network_generation);
      break;
    case RecoveryAction::ReconnectSingleFlow:
    // Neither moves anything here: a single-flow reconnect is left to the reader of the decision,
    // and the global reset is done by run_recovery.
    case RecoveryAction::RequestGlobalReset:
      break;
  }
}

std::optional<RecoveryDecision> apply_recovery_decision(const core::GenerationSnapshot& captured,
                                                        std::string_view key, RecoveryCause cause) {
  // Stays empty when the guard does not run the lambda; the policy is then untouched, so a stale
  // failure costs the key no level.
  std::optional<RecoveryDecision> decision;
  core::engine_generations().run_guarded(captured, [&] {
    decision = decide_recovery(engine_recovery_policy(), key, cause, engine_policy_now());
    // A suppressed decision has no action, hence the test before the dereference.
    if (decision->action && *decision->action != RecoveryAction::RequestGlobalReset)
      apply_recovery_action(decision->route_key, *decision->action, captured.network);
  });
  return decision;
}

namespace {

// The routing reset of an exhausted key, then every rotation counter moves
// (also when the reset finds the generations changed and does nothing).
void request_global_reset(const core::GenerationSnapshot& captured) {
  recovery_effects().reset_network_routing(captured, kGlobalResetReason);
  auto& rot = rotation_counters();
  rot.resolver.fetch_add(1, std::memory_order_relaxed);
  rot.address.fetch_add(1, std::memory_order_relaxed);
  rot.tls_fingerprint.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

std::optional<RecoveryDecision> run_recovery(const core::GenerationSnapshot& captured, std::string_view key,
                                             RecoveryCause cause) {
  auto d = apply_recovery_decision(captured, key, cause);
  if (!d) return d;
  if (d->action == RecoveryAction::RequestGlobalReset) request_global_reset(captured);
  if (d->suppressed) {
    core::log_debug("Recovery {} suppressed by cooldown scope={}", cause_name(d->cause),
                    core::escape_log_text(d->route_key));
  } else {
    // Dereferencing the action is valid here because decide fills it in whenever it does not
    // suppress.
    core::log_line("Recovery {} -> {} scope={} level={}", cause_name(d->cause), action_name(*d->action),
                   core::escape_log_text(d->route_key), d->level);
  }
  return d;
}

// The snapshot is taken at this call, so a generation change between the failure and the call goes
// unnoticed. Code that captured a snapshot when it began connecting should pass that one to
// run_recovery.
RecoveryDecision recover_with_generation(std::string_view key, RecoveryCause cause) {
  if (auto d = run_recovery(core::snapshot_generations(), key, cause)) return std::move(*d);
  // A decision the guard did not allow is reported as suppressed at level 0, so callers always get
  // a value and find no action in it.
  return {normalise_route_key(key), true, std::nullopt, cause, 0};
}

// Drops the policy entry, so the next failure starts the escalation afresh, and then asks the
// effects to close the circuit for the key.
void clear_recovery_for_key(std::string_view key) {
  forget_recovery_key(engine_recovery_policy(), key);
  recovery_effects().close_recovery_circuit(key);
}

}  // namespace zelpor::net
