// Holding back Cloudflare relay hosts: the 429 cooldowns that follow a
// rate-limited WebSocket upgrade, the recovery circuits that the recovery
// policy opens after failures a quick retry cannot mend, and the one
// question every uplink path asks before it dials: how long to wait still.
//
// Every key is built from a cooldown host (`cooldown_host`), so the per-DC
// hosts of one proxy domain (kws2.x, kws2-1.x) share one cooldown.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ws/connection_error.h"
#include "ws/establishment_stage.h"

namespace zelpor::cf {

using Clock = std::chrono::steady_clock;

enum class CooldownScope : uint8_t { Mtproto = 0, Socks5 = 1, Global = 2 };

// "mtproto", "socks5", "global".
std::string_view cooldown_scope_text(CooldownScope scope) noexcept;

using ws::EstablishmentStage;

// What the cooldowns read of a rejected WebSocket upgrade: the HTTP status
// and the response headers (names in lower case).
struct UpgradeRejection {
  uint16_t status_code = 0;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The status and headers of a refused tunnel upgrade.
UpgradeRejection upgrade_rejection_of(const ws::WsHandshakeError& error);

// The cooldown host of a host name or of a cooldown key; may be empty.
std::string cooldown_host(std::string_view text);
// Scope prefix + cooldown host ("mtproto:host.test"); empty when the
// cooldown host is empty.
std::string cooldown_key(std::string_view host, CooldownScope scope);

// Seconds asked for by the response's "retry-after" header; 0 when there is
// no usable positive decimal value (HTTP dates included).
uint64_t retry_after_secs(const UpgradeRejection* rejection) noexcept;

// Length of a new cooldown, seconds: Retry-After capped at 300, else the
// strike ladder 45 / 90 / 180 / 300.
constexpr uint64_t kMaxCooldownSecs = 300;
constexpr uint64_t kFirstStrikeSecs = 45;

struct RateLimitOutcome {
  uint64_t length_secs = 0;
  uint32_t strikes = 0;
};

// The 429 cooldowns: cooldown key -> {until, strikes}.
class CooldownTable {
 public:
  // Starts or extends the cooldown of `key`; a cooldown never shortens.
  RateLimitOutcome record(const std::string& key, uint64_t retry_after, Clock::time_point now);
  void clear(const std::string& key);
  // Time left; an ended entry is removed (ending its strike history).
  Clock::duration remaining(const std::string& key, Clock::time_point now);
  size_t size() const;

 private:
  struct Entry {
    Clock::time_point until;
    uint32_t strikes = 0;
  };
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

struct RecoveryCircuit {
  Clock::time_point until;
  uint64_t network_generation = 0;  // 0 means "any"
  EstablishmentStage stage = EstablishmentStage::Dns;
  std::string reason;
};

// The recovery circuits: cooldown host -> circuit.
class RecoveryCircuitTable {
 public:
  // Stores the circuit; an existing later end time stays.
  void open(const std::string& host, Clock::duration duration, std::string reason,
            uint64_t network_generation, EstablishmentStage stage, Clock::time_point now);
  void close(const std::string& host);
  void clear();
  // Time left, 0 when none, ended, or opened under another non-zero network
  // generation than `network_generation` (the entry stays).
  Clock::duration remaining(const std::string& host, uint64_t network_generation,
                            Clock::time_point now) const;
  std::optional<RecoveryCircuit> find(const std::string& host) const;
  size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, RecoveryCircuit> entries_;
};

// Both tables; the engine has one (`cf_hold_tables`), tests their own.
struct CfHoldTables {
  CooldownTable cooldowns;
  RecoveryCircuitTable circuits;
};
CfHoldTables& cf_hold_tables();

// What `cooldown_remaining` reads of the engine besides the tables.
struct HoldContext {
  Clock::time_point now;
  uint64_t network_generation = 0;
  std::string worker_host;  // configured Worker host, trimmed
};

// The longer of the circuit (never for the Worker host) and the cooldown.
Clock::duration cooldown_remaining_in(CfHoldTables& tables, std::string_view host, CooldownScope scope,
                                      const HoldContext& context);

// The engine-wide operations (tables of `cf_hold_tables`, the steady clock,
// the engine generations and the configured Worker host).
void record_rate_limit(std::string_view host, CooldownScope scope, const UpgradeRejection* rejection);
void clear_cooldown(std::string_view host, CooldownScope scope);
Clock::duration cooldown_remaining(std::string_view host, CooldownScope scope);
void open_recovery_circuit(std::string_view host, Clock::duration duration, std::string_view reason,
                           uint64_t network_generation, EstablishmentStage stage);
void close_recovery_circuit(std::string_view host);

// How a failed race attempt is written: a reset connection not at all, a
// 429 rejection as a warning, anything else as an error.
enum class RaceFailureKind { ConnectionReset, RateLimited, Other };
void log_race_failure(std::string_view message, RaceFailureKind kind);

}  // namespace zelpor::cf
