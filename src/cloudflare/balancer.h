// The domain balancer: per DC target (DC number and media flag, within the
// current network generation) it scores the Cloudflare proxy domains by the
// outcomes the front ends report, keeps one active domain (route) per
// target, and answers in which order the domains should be tried.
//
// The engine has one, `domain_balancer()`, behind one reader/writer lock:
// queries under the shared side, changes under the exclusive side, the
// caller takes the lock. Lock order: engine lock, CfProxyState, balancer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/state.h"

namespace zelpor::cf {

struct DcTargetKey {
  uint64_t network_generation = 0;
  int32_t dc_id = 0;
  bool is_media = false;
  friend bool operator==(const DcTargetKey&, const DcTargetKey&) = default;
};

struct DcTargetKeyHash {
  size_t operator()(const DcTargetKey& key) const noexcept;
};

struct DomainStats {
  std::string domain;
  std::optional<uint64_t> probe_rtt_ms;
  uint64_t useful_success_count = 0;
  uint64_t failure_count = 0;
  uint32_t consecutive_failures = 0;
};

// Lower is better: max(R - B, 0) + failures * 20 + streak penalty, with R
// the probe time or 250 and B = min(15 * successes, 60), all saturating.
uint64_t domain_score(const DomainStats& stats) noexcept;

constexpr uint64_t kDefaultProbeRttMs = 250;
constexpr uint64_t kKeepRouteMargin = 60;

struct BalancerHealthSummary {
  std::optional<uint64_t> min_rtt_ms;
  std::optional<uint64_t> median_rtt_ms;
  std::optional<std::string> active_domain;
  uint64_t healthy_domains = 0;
  uint64_t total_domains = 0;
  uint64_t useful_success_count = 0;
  uint64_t failure_count = 0;
};

class DomainBalancer {
 public:
  using TargetStats = std::unordered_map<std::string, DomainStats>;

  DomainBalancer() = default;

  // Empties targets and routes; keeps the domain list and the generation.
  void reset();
  // Moves to `gen` (unless 0 or unchanged), dropping entries of others.
  void set_network_generation(uint64_t gen);
  // Installs the list (normalised, sorted, deduplicated) unless it holds
  // the same texts.
  void set_domains(const std::vector<std::string>& domains);
  void set_active_domain(int32_t dc_id, bool is_media, std::string_view domain);
  void record_success(uint64_t gen, int32_t dc_id, bool is_media, std::string_view domain);
  void record_failure(uint64_t gen, int32_t dc_id, bool is_media, std::string_view domain);

  std::optional<std::string> active_domain(int32_t dc_id, bool is_media) const;
  std::vector<std::string> ranked_domains(int32_t dc_id, bool is_media) const;
  std::string route_status_json() const;
  BalancerHealthSummary health_summary() const;

  uint64_t current_network_generation() const noexcept { return current_network_generation_; }
  const std::vector<std::string>& domains() const noexcept { return domains_; }
  const DomainStats* stats(int32_t dc_id, bool is_media, std::string_view domain) const;
  std::optional<std::string> route(int32_t dc_id, bool is_media) const;

 private:
  DcTargetKey key(int32_t dc_id, bool is_media) const noexcept {
    return DcTargetKey{current_network_generation_, dc_id, is_media};
  }
  // False for an outcome of an older network; rolls over to a newer one.
  bool admit_outcome(uint64_t gen);
  void roll_over_to(uint64_t gen);
  DomainStats& stats_for(const DcTargetKey& key, const std::string& domain);
  void reselect_active(const DcTargetKey& key);

  std::vector<std::string> domains_;
  std::unordered_map<DcTargetKey, TargetStats, DcTargetKeyHash> targets_;
  std::unordered_map<DcTargetKey, std::string, DcTargetKeyHash> routes_;
  uint64_t current_network_generation_ = 1;
};

// The engine's balancer, held by this folder's part of the engine's state
// (cloudflare/learned_state.h).
core::Guarded<DomainBalancer>& domain_balancer();

}  // namespace zelpor::cf
