/*
 * Works out how long a host must be left alone, from two mutex-guarded tables: cooldowns recorded
 * after rate limits and recovery circuits opened for a given duration. Host text is first reduced
 * by cooldown_host, so writers and readers reach the same entry whatever scope prefix, case or
 * per-DC label they pass; cooldown keys then add the scope, circuit keys do not. The engine-wide
 * functions supply the common tables, the clock, the network generation and the configured Worker
 * host to the table methods. A reader gets the longer of the two waits.
 */
#include "cloudflare/cooldowns.h"

#include <charconv>

#include "cloudflare/learned_state.h"
#include "core/settings.h"
#include "core/counters.h"
#include "core/domain_key.h"
#include "core/generations.h"
#include "core/log.h"
#include "core/text.h"

namespace zelpor::cf {

namespace {

constexpr std::string_view kMtprotoPrefix = "mtproto:";
constexpr std::string_view kSocks5Prefix = "socks5:";

// Needs at least one character after "kws": "kws2-1" passes, while "kws" and "kws2a" do not. Only
// lower case matches, so callers lower the text first.
bool is_per_dc_label(std::string_view label) noexcept {
  if (label.size() <= 3 || label.substr(0, 3) != "kws") return false;
  for (char c : label.substr(3))
    if (!((c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// Takes the strike count before the new hit, so 1 gives 90, 2 gives 180 and 3 or more gives the
// cap. The first strike never comes here; record gives it kFirstStrikeSecs.
uint64_t ladder_secs(uint32_t previous_strikes) noexcept {
  if (previous_strikes <= 1) return 90;
  if (previous_strikes == 2) return 180;
  return kMaxCooldownSecs;
}

uint64_t whole_secs(Clock::duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Only worker_host is reduced here, so host must already be a cooldown host. An empty setting
// matches nothing.
bool is_worker_host(const std::string& worker_host, const std::string& host) {
  return !worker_host.empty() && cooldown_host(worker_host) == host;
}

}  // namespace

std::string_view cooldown_scope_text(CooldownScope scope) noexcept {
  switch (scope) {
    case CooldownScope::Mtproto:
      return "mtproto";
    case CooldownScope::Socks5:
      return "socks5";
    case CooldownScope::Global:
      return "global";
  }
  return "global";
}

UpgradeRejection upgrade_rejection_of(const ws::WsHandshakeError& error) {
  UpgradeRejection rejection;
  // A status outside 1 to 65535 becomes 0; a bare cast would wrap and turn 65736 into 200.
  rejection.status_code = error.status_code > 0 && error.status_code <= 0xFFFF
                              ? static_cast<uint16_t>(error.status_code)
                              : uint16_t{0};
  rejection.headers.assign(error.headers.begin(), error.headers.end());
  return rejection;
}

// Takes a plain host or a finished key, so reducing a key gives its host back:
// "mtproto:KWS2-1.Example.com." becomes "example.com". The scope prefix is matched before lowering
// and must itself be in lower case.
std::string cooldown_host(std::string_view text) {
  std::string_view rest = core::trim_white_space(text);
  if (rest.substr(0, kMtprotoPrefix.size()) == kMtprotoPrefix) {
    rest = core::trim_white_space(rest.substr(kMtprotoPrefix.size()));
  } else if (rest.substr(0, kSocks5Prefix.size()) == kSocks5Prefix) {
    rest = core::trim_white_space(rest.substr(kSocks5Prefix.size()));
  }
  std::string host = core::ascii_lower(core::strip_trailing_dots(rest));
  const size_t dot = host.find('.');
  // A name without a dot keeps its label, so "kws2" alone stays "kws2" instead of becoming empty.
  if (dot != std::string::npos && is_per_dc_label(std::string_view(host).substr(0, dot)))
    return host.substr(dot + 1);
  return host;
}

// A prefix already present is replaced, not doubled: "mtproto:host.test" with Socks5 gives
// "socks5:host.test". Global keys are the bare host, so the three scopes count their strikes
// apart.
std::string cooldown_key(std::string_view host, CooldownScope scope) {
  std::string h = cooldown_host(host);
  if (h.empty()) return h;
  switch (scope) {
    case CooldownScope::Mtproto:
      return std::string(kMtprotoPrefix) + h;
    case CooldownScope::Socks5:
      return std::string(kSocks5Prefix) + h;
    case CooldownScope::Global:
      return h;
  }
  return h;
}

// The first "retry-after" header decides; when its value is unusable the answer is 0 and later
// ones are not tried. A 0 makes record fall back to its strike ladder.
uint64_t retry_after_secs(const UpgradeRejection* rejection) noexcept {
  if (rejection == nullptr) return 0;
  for (const auto& [name, value] : rejection->headers) {
    if (name != "retry-after") continue;
    std::string_view text = core::trim_white_space(value);
    // std::from_chars accepts a leading minus but not a plus, so the plus is taken off by hand.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    int64_t seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The number must fill the whole text: "120" gives 120, while "120 s" or a value too large for
    // int64_t gives 0.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
    return seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
  }
  return 0;
}

// ---- CooldownTable ----

RateLimitOutcome CooldownTable::record(const std::string& key, uint64_t retry_after, Clock::time_point now) {
  std::unique_lock lock(mutex_);
  const auto found = entries_.find(key);
  // An ended cooldown counts as absent even while its entry is still stored, so the next hit
  // starts again at strike 1.
  const bool active = found != entries_.end() && now < found->second.until;
  RateLimitOutcome outcome;
  // Retry-After overrides the ladder but still adds a strike: a first hit asking for 10 s is
  // strike 1, and a second within those 10 s without the header gets 90 s.
  if (retry_after > 0) {
    outcome.length_secs = std::min(retry_after, kMaxCooldownSecs);
  } else if (active) {
    outcome.length_secs = ladder_secs(found->second.strikes);
  } else {
    outcome.length_secs = kFirstStrikeSecs;
  }
  // Saturates, since wrapping to 0 would send a long-limited key back down the ladder.
  outcome.strikes =
      active ? (found->second.strikes == UINT32_MAX ? UINT32_MAX : found->second.strikes + 1) : 1;
  Clock::time_point until = now + std::chrono::seconds(outcome.length_secs);
  // With 200 s left, a Retry-After of 10 keeps the 200. The outcome still reports 10, the length
  // computed for this hit, not the time left.
  if (active && found->second.until > until) until = found->second.until;
  entries_.insert_or_assign(key, Entry{until, outcome.strikes});
  return outcome;
}

void CooldownTable::clear(const std::string& key) {
  std::unique_lock lock(mutex_);
  entries_.erase(key);
}

Clock::duration CooldownTable::remaining(const std::string& key, Clock::time_point now) {
  // Exclusive although this is a query, because an ended entry is erased below.
  std::unique_lock lock(mutex_);
  const auto found = entries_.find(key);
  if (found == entries_.end()) return Clock::duration::zero();
  if (now < found->second.until) return found->second.until - now;
  entries_.erase(found);
  return Clock::duration::zero();
}

size_t CooldownTable::size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

// ---- RecoveryCircuitTable ----

void RecoveryCircuitTable::open(const std::string& host, Clock::duration duration, std::string reason,
                                uint64_t network_generation, EstablishmentStage stage,
                                Clock::time_point now) {
  Clock::time_point until = now + duration;
  std::unique_lock lock(mutex_);
  const auto found = entries_.find(host);
  // Only the end time can survive from the old circuit; generation, stage and reason are replaced
  // by those of the latest call.
  if (found != entries_.end() && found->second.until > until) until = found->second.until;
  entries_.insert_or_assign(host, RecoveryCircuit{until, network_generation, stage, std::move(reason)});
}

void RecoveryCircuitTable::close(const std::string& host) {
  std::unique_lock lock(mutex_);
  entries_.erase(host);
}

void RecoveryCircuitTable::clear() {
  std::unique_lock lock(mutex_);
  entries_.clear();
}

Clock::duration RecoveryCircuitTable::remaining(const std::string& host, uint64_t network_generation,
                                                Clock::time_point now) const {
  std::shared_lock lock(mutex_);
  const auto found = entries_.find(host);
  if (found == entries_.end()) return Clock::duration::zero();
  const uint64_t opened_in = found->second.network_generation;
  // A zero on either side matches any generation. A circuit opened in generation 4 holds for
  // callers passing 4 or 0 and gives no wait to one passing 5.
  if (opened_in != 0 && network_generation != 0 && opened_in != network_generation)
    return Clock::duration::zero();
  if (now < found->second.until) return found->second.until - now;
  // The ended circuit stays stored, as a shared lock does not allow erasing; close, clear or a
  // later open disposes of it.
  return Clock::duration::zero();
}

// Returns a copy, usable after the lock is released. Ended circuits are returned too, so a caller
// that cares must compare the end time itself.
std::optional<RecoveryCircuit> RecoveryCircuitTable::find(const std::string& host) const {
  std::shared_lock lock(mutex_);
  const auto found = entries_.find(host);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

size_t RecoveryCircuitTable::size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

// ---- composed question ----

Clock::duration cooldown_remaining_in(CfHoldTables& tables, std::string_view host, CooldownScope scope,
                                      const HoldContext& context) {
  const std::string h = cooldown_host(host);
  if (h.empty()) return Clock::duration::zero();
  Clock::duration circuit = Clock::duration::zero();
  if (!is_worker_host(context.worker_host, h))
    circuit = tables.circuits.remaining(h, context.network_generation, context.now);
  // Only the asked scope counts: a Global cooldown does not hold back an Mtproto caller, whereas
  // the circuit above applies to every scope.
  const Clock::duration cooldown = tables.cooldowns.remaining(cooldown_key(host, scope), context.now);
  return std::max(circuit, cooldown);
}

// ---- engine-wide operations ----

CfHoldTables& cf_hold_tables() { return learned_state().holds; }

void record_rate_limit(std::string_view host, CooldownScope scope, const UpgradeRejection* rejection) {
  const std::string key = cooldown_key(host, scope);
  // Without this, all hosts that reduce to nothing would share one entry.
  if (key.empty()) return;
  const RateLimitOutcome outcome =
      cf_hold_tables().cooldowns.record(key, retry_after_secs(rejection), Clock::now());
  if (scope == CooldownScope::Mtproto) core::engine_counters().increment(core::kMtproto429Hits);
  if (scope == CooldownScope::Socks5) core::engine_counters().increment(core::kSocks5429Hits);
  core::log_debug(" CF cooldown [{}] {}: {}s after 429 (strike {})", cooldown_scope_text(scope),
                  core::escape_log_text(cooldown_host(host)), outcome.length_secs, outcome.strikes);
}

void clear_cooldown(std::string_view host, CooldownScope scope) {
  const std::string key = cooldown_key(host, scope);
  if (key.empty()) return;
  cf_hold_tables().cooldowns.clear(key);
}

Clock::duration cooldown_remaining(std::string_view host, CooldownScope scope) {
  if (cooldown_host(host).empty()) return Clock::duration::zero();
  HoldContext context;
  context.now = Clock::now();
  context.network_generation = core::read_network_generation();
  context.worker_host = core::custom_worker();
  return cooldown_remaining_in(cf_hold_tables(), host, scope, context);
}

void open_recovery_circuit(std::string_view host, Clock::duration duration, std::string_view reason,
                           uint64_t network_generation, EstablishmentStage stage) {
  const std::string h = cooldown_host(host);
  if (h.empty()) return;
  // Nothing is stored for the Worker host. cooldown_remaining_in repeats the test when reading,
  // which also covers a circuit stored before the host was configured as Worker.
  if (is_worker_host(core::custom_worker(), h)) {
    core::log_debug(" Suppressing recovery circuit cooldown for primary custom worker {}",
                    core::escape_log_text(h));
    return;
  }
  cf_hold_tables().circuits.open(h, duration, std::string(reason), network_generation, stage, Clock::now());
  core::log_debug(" CF recovery circuit {}: {}s (stage={}, net={}, {})", core::escape_log_text(h),
                  whole_secs(duration), ws::stage_name(stage), network_generation, reason);
}

void close_recovery_circuit(std::string_view host) {
  const std::string h = cooldown_host(host);
  if (h.empty()) return;
  cf_hold_tables().circuits.close(h);
}

void log_race_failure(std::string_view message, RaceFailureKind kind) {
  switch (kind) {
    case RaceFailureKind::ConnectionReset:
      return;
    case RaceFailureKind::RateLimited:
      core::log_warn(message);
      return;
    case RaceFailureKind::Other:
      core::log_error(message);
      return;
  }
}

}  // namespace zelpor::cf
