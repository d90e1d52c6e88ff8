// Reason-aware recovery: a failure that an uplink dial or a relay observed
// becomes at most one corrective action per route key, with a cooldown
// between actions and an escalation that ends in a routing reset.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/generations.h"
#include "core/upcalls.h"
#include "ws/establishment_stage.h"
#include "ws/recovery_cause.h"

namespace zelpor::net {

using ws::EstablishmentStage;
using ws::RecoveryCause;

enum class RecoveryAction : uint8_t {
  RotateResolverAddress = 0,
  TryNextFamilyOrIp = 1,
  TryNextIpDomainFingerprint = 2,
  OpenWorkerCircuit = 3,
  TryNextWorker = 4,
  ReconnectSingleFlow = 5,
  RequestGlobalReset = 6,
};

std::string_view cause_name(RecoveryCause cause) noexcept;
std::string_view action_name(RecoveryAction action) noexcept;
// The action a cause leads to while its key's level is below the maximum.
RecoveryAction caused_action(RecoveryCause cause) noexcept;

struct RecoveryDecision {
  std::string route_key;
  bool suppressed = false;
  std::optional<RecoveryAction> action;  // absent exactly when suppressed
  RecoveryCause cause = RecoveryCause::Unknown;
  uint8_t level = 0;
  friend bool operator==(const RecoveryDecision&, const RecoveryDecision&) = default;
};

struct RecoveryEntry {
  uint64_t last_action_ms = 0;  // 0: no action yet
  uint8_t level = 0;
};

// Trimmed, cut before the first '?' or '#', after the last '@', ASCII lower
// case; "connection" when nothing is left.
std::string normalise_route_key(std::string_view key);

class RecoveryPolicy {
 public:
  // A cooldown below 1 ms counts as 1 ms; a maximum level of 0 as 1.
  RecoveryPolicy(std::chrono::milliseconds cooldown, uint8_t max_level);

  RecoveryDecision decide(std::string_view key, RecoveryCause cause, uint64_t now_ms);
  void forget(std::string_view key);
  void clear();
  std::optional<RecoveryEntry> entry(std::string_view key) const;
  size_t size() const;

  uint64_t cooldown_ms() const noexcept { return cooldown_ms_; }
  uint8_t max_level() const noexcept { return max_level_; }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  uint64_t cooldown_ms_;
  uint8_t max_level_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, RecoveryEntry, Hash, std::equal_to<>> entries_;
};

inline constexpr std::chrono::milliseconds kEngineRecoveryCooldown{15'000};
inline constexpr uint8_t kEngineRecoveryMaxLevel = 3;
inline constexpr std::string_view kGlobalResetReason = "reason-aware recovery exhausted";

RecoveryDecision decide_recovery(RecoveryPolicy& policy, std::string_view key, RecoveryCause cause,
                                 uint64_t now_ms);
void forget_recovery_key(RecoveryPolicy& policy, std::string_view key);
void clear_recovery_policy(RecoveryPolicy& policy);

// The engine's policy: cooldown 15 s, maximum level 3.
RecoveryPolicy& engine_recovery_policy();

// Whole milliseconds since a process-wide monotonic origin, plus 1 (never 0).
uint64_t recovery_clock_ms();
// Replaces the clock that the engine policy is judged by (tests); an empty
// function restores the monotonic clock.
void set_recovery_clock(std::function<uint64_t()> clock);

// What recovery does outside the network intelligence: on the Cloudflare
// uplinks' hosts, and the engine's routing reset for an exhausted key. Both
// lie above this layer: one table, filled by the engine's wiring when the
// engine is loaded (core/upcalls.h).
struct RecoveryEffects {
  // Forgets the host's cached Cloudflare resolution.
  void (*forget_cf_host)(std::string_view host);
  void (*open_recovery_circuit)(std::string_view host, std::chrono::milliseconds duration,
                                std::string_view reason, EstablishmentStage stage,
                                uint64_t network_generation);
  void (*close_recovery_circuit)(std::string_view host);
  // ResetNetworkRouting with the captured generations under the
  // active-session lock. Recovery runs on runtime workers, which never wait
  // for that lock: the reset runs apart from the caller, which does not
  // wait for it.
  void (*reset_network_routing)(const core::GenerationSnapshot& captured, std::string_view reason);
};
core::UpcallSlot<RecoveryEffects>& recovery_effects_slot() noexcept;
inline const RecoveryEffects& recovery_effects() noexcept { return recovery_effects_slot().get(); }

// The effect of one action on one host under a network generation.
void apply_recovery_action(std::string_view host, RecoveryAction action, uint64_t network_generation);

// Decides and applies under the engine lock (shared) while the captured
// generations are current; none when they are not.
std::optional<RecoveryDecision> apply_recovery_decision(const core::GenerationSnapshot& captured,
                                                        std::string_view key, RecoveryCause cause);

// apply_recovery_decision, then the routing reset for an exhausted key, then
// the log line. Never blocks on the active-session lock.
std::optional<RecoveryDecision> run_recovery(const core::GenerationSnapshot& captured, std::string_view key,
                                             RecoveryCause cause);

// run_recovery under the current generations; a stale run gives a
// suppressed level-0 decision.
RecoveryDecision recover_with_generation(std::string_view key, RecoveryCause cause);

// A success: forgets the key's policy state and closes the host's circuit.
void clear_recovery_for_key(std::string_view key);

}  // namespace zelpor::net
