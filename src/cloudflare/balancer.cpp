#include "cloudflare/balancer.h"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "cloudflare/learned_state.h"
#include "core/domain_key.h"
#include "core/json_text.h"
#include "core/random.h"

namespace zelpor::cf {

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) noexcept { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint64_t saturating_mul(uint64_t a, uint64_t b) noexcept {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

uint64_t streak_penalty(uint32_t consecutive_failures) noexcept {
  switch (consecutive_failures) {
    case 0:
      return 0;
    case 1:
      return 100;
    case 2:
      return 250;
    default:
      return 1000;
  }
}

struct Scored {
  uint64_t score;
  const DomainStats* stats;
};

// The target's statistics in ascending score order, ties in table order.
std::vector<Scored> scored_in_order(const DomainBalancer::TargetStats& target) {
  std::vector<Scored> scored;
  scored.reserve(target.size());
  for (const auto& [domain, stats] : target) scored.push_back({domain_score(stats), &stats});
  std::stable_sort(scored.begin(), scored.end(),
                   [](const Scored& a, const Scored& b) { return a.score < b.score; });
  return scored;
}

std::vector<std::string> normalized_sorted_unique(const std::vector<std::string>& domains) {
  std::vector<std::string> out;
  out.reserve(domains.size());
  for (const auto& entry : domains) {
    std::string domain = core::normalize_domain(entry);
    if (!domain.empty()) out.push_back(std::move(domain));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

size_t DcTargetKeyHash::operator()(const DcTargetKey& key) const noexcept {
  uint64_t h = key.network_generation * 0x9E3779B97F4A7C15ULL;
  h ^= static_cast<uint64_t>(static_cast<uint32_t>(key.dc_id)) + 0x632BE59BD9B4E019ULL + (h << 6) + (h >> 2);
  h ^= key.is_media ? 0xA0761D6478BD642FULL : 0;
  return h;
}

uint64_t domain_score(const DomainStats& stats) noexcept {
  const uint64_t rtt = stats.probe_rtt_ms.value_or(kDefaultProbeRttMs);
  const uint64_t bonus = std::min<uint64_t>(saturating_mul(stats.useful_success_count, 15), 60);
  const uint64_t base = rtt > bonus ? rtt - bonus : 0;
  const uint64_t penalty =
      saturating_add(saturating_mul(stats.failure_count, 20), streak_penalty(stats.consecutive_failures));
  return saturating_add(base, penalty);
}

// ---- changes ----

void DomainBalancer::reset() {
  targets_.clear();
  routes_.clear();
}

void DomainBalancer::roll_over_to(uint64_t gen) {
  current_network_generation_ = gen;
  std::erase_if(targets_, [gen](const auto& entry) { return entry.first.network_generation != gen; });
  std::erase_if(routes_, [gen](const auto& entry) { return entry.first.network_generation != gen; });
}

void DomainBalancer::set_network_generation(uint64_t gen) {
  if (gen == 0 || gen == current_network_generation_) return;
  roll_over_to(gen);
}

void DomainBalancer::set_domains(const std::vector<std::string>& domains) {
  std::vector<std::string> incoming = normalized_sorted_unique(domains);
  if (incoming == domains_) return;
  domains_ = std::move(incoming);
}

void DomainBalancer::set_active_domain(int32_t dc_id, bool is_media, std::string_view domain) {
  std::string normalized = core::normalize_domain(domain);
  if (normalized.empty()) return;
  const DcTargetKey target = key(dc_id, is_media);
  const auto route = routes_.find(target);
  if (route != routes_.end() && route->second == normalized) return;
  stats_for(target, normalized);
  routes_.insert_or_assign(target, std::move(normalized));
}

bool DomainBalancer::admit_outcome(uint64_t gen) {
  if (gen != 0 && gen < current_network_generation_) return false;
  if (gen > current_network_generation_) roll_over_to(gen);
  return true;
}

DomainStats& DomainBalancer::stats_for(const DcTargetKey& target, const std::string& domain) {
  TargetStats& stats = targets_[target];
  auto [entry, created] = stats.try_emplace(domain);
  if (created) entry->second.domain = domain;
  return entry->second;
}

void DomainBalancer::record_success(uint64_t gen, int32_t dc_id, bool is_media, std::string_view domain) {
  const std::string normalized = core::normalize_domain(domain);
  if (normalized.empty() || !admit_outcome(gen)) return;
  const DcTargetKey target = key(dc_id, is_media);
  DomainStats& stats = stats_for(target, normalized);
  stats.useful_success_count = saturating_add(stats.useful_success_count, 1);
  stats.consecutive_failures = 0;
  reselect_active(target);
}

void DomainBalancer::record_failure(uint64_t gen, int32_t dc_id, bool is_media, std::string_view domain) {
  const std::string normalized = core::normalize_domain(domain);
  if (normalized.empty() || !admit_outcome(gen)) return;
  const DcTargetKey target = key(dc_id, is_media);
  DomainStats& stats = stats_for(target, normalized);
  stats.failure_count = saturating_add(stats.failure_count, 1);
  if (stats.consecutive_failures != UINT32_MAX) ++stats.consecutive_failures;
  reselect_active(target);
}

void DomainBalancer::reselect_active(const DcTargetKey& target) {
  const auto found = targets_.find(target);
  if (found == targets_.end() || found->second.empty()) return;
  const std::vector<Scored> scored = scored_in_order(found->second);
  const Scored& best = scored.front();

  const auto route = routes_.find(target);
  if (route != routes_.end() && !route->second.empty()) {
    const auto routed = found->second.find(route->second);
    if (routed != found->second.end() && routed->second.consecutive_failures == 0 &&
        domain_score(routed->second) <= saturating_add(best.score, kKeepRouteMargin)) {
      return;  // keep the route
    }
  }
  routes_.insert_or_assign(target, best.stats->domain);
}

// ---- queries ----

std::optional<std::string> DomainBalancer::route(int32_t dc_id, bool is_media) const {
  const auto found = routes_.find(key(dc_id, is_media));
  if (found == routes_.end() || found->second.empty()) return std::nullopt;
  return found->second;
}

const DomainStats* DomainBalancer::stats(int32_t dc_id, bool is_media, std::string_view domain) const {
  const auto target = targets_.find(key(dc_id, is_media));
  if (target == targets_.end()) return nullptr;
  const auto found = target->second.find(core::normalize_domain(domain));
  return found == target->second.end() ? nullptr : &found->second;
}

std::optional<std::string> DomainBalancer::active_domain(int32_t dc_id, bool is_media) const {
  if (auto routed = route(dc_id, is_media)) return routed;
  const auto target = targets_.find(key(dc_id, is_media));
  if (target == targets_.end() || target->second.empty()) return std::nullopt;
  return scored_in_order(target->second).front().stats->domain;
}

std::vector<std::string> DomainBalancer::ranked_domains(int32_t dc_id, bool is_media) const {
  std::vector<std::string> ranked;
  std::unordered_set<std::string_view> taken;
  ranked.reserve(domains_.size() + 1);

  const DcTargetKey target = key(dc_id, is_media);
  const auto route = routes_.find(target);
  if (route != routes_.end() && !route->second.empty()) {
    ranked.push_back(route->second);
    taken.insert(route->second);
  }
  if (const auto stats = targets_.find(target); stats != targets_.end()) {
    for (const Scored& s : scored_in_order(stats->second)) {
      if (taken.insert(s.stats->domain).second) ranked.push_back(s.stats->domain);
    }
  }

  std::vector<std::string> rest;
  rest.reserve(domains_.size());
  for (const auto& entry : domains_) {
    std::string domain = core::normalize_domain(entry);
    if (!domain.empty() && !taken.contains(domain)) rest.push_back(std::move(domain));
  }
  std::sort(rest.begin(), rest.end());
  rest.erase(std::unique(rest.begin(), rest.end()), rest.end());
  std::shuffle(rest.begin(), rest.end(), core::ThreadRandom{});
  for (auto& domain : rest) ranked.push_back(std::move(domain));
  return ranked;
}

std::string DomainBalancer::route_status_json() const {
  std::set<std::pair<int32_t, bool>> pairs;
  for (const auto& [target, stats] : targets_)
    if (target.network_generation == current_network_generation_)
      pairs.emplace(target.dc_id, target.is_media);
  for (const auto& [target, domain] : routes_)
    if (target.network_generation == current_network_generation_)
      pairs.emplace(target.dc_id, target.is_media);

  nlohmann::ordered_json routes = nlohmann::ordered_json::array();
  for (const auto& [dc_id, is_media] : pairs) {
    nlohmann::ordered_json entry;
    entry["dc_id"] = dc_id;
    entry["is_media"] = is_media;
    const auto routed = route(dc_id, is_media);
    entry["active_domain"] = routed ? nlohmann::ordered_json(*routed) : nlohmann::ordered_json();
    nlohmann::ordered_json rankings = nlohmann::ordered_json::array();
    if (const auto stats = targets_.find(key(dc_id, is_media)); stats != targets_.end()) {
      for (const Scored& s : scored_in_order(stats->second)) {
        nlohmann::ordered_json ranked;
        ranked["domain"] = s.stats->domain;
        ranked["probe_rtt_ms"] =
            s.stats->probe_rtt_ms ? nlohmann::ordered_json(*s.stats->probe_rtt_ms) : nlohmann::ordered_json();
        ranked["useful_success_count"] = s.stats->useful_success_count;
        ranked["failure_count"] = s.stats->failure_count;
        ranked["consecutive_failures"] = s.stats->consecutive_failures;
        ranked["score"] = s.score;
        rankings.push_back(std::move(ranked));
      }
    }
    entry["rankings"] = std::move(rankings);
    routes.push_back(std::move(entry));
  }

  nlohmann::ordered_json document;
  document["current_network_generation"] = current_network_generation_;
  document["routes"] = std::move(routes);
  return core::compact_json_text(document);
}

BalancerHealthSummary DomainBalancer::health_summary() const {
  BalancerHealthSummary summary;
  if (auto routed = route(2, false)) {
    summary.active_domain = std::move(routed);
  } else {
    for (const auto& [target, domain] : routes_) {
      if (target.network_generation == current_network_generation_ && !domain.empty()) {
        summary.active_domain = domain;
        break;
      }
    }
  }

  struct Folded {
    std::optional<uint64_t> min_probe;
    uint64_t successes = 0;
    uint64_t failures = 0;
    uint32_t max_streak = 0;
  };
  std::unordered_map<std::string_view, Folded> folded;
  for (const auto& [target, stats] : targets_) {
    if (target.network_generation != current_network_generation_) continue;
    for (const auto& [domain, s] : stats) {
      Folded& f = folded[domain];
      if (s.probe_rtt_ms)
        f.min_probe = f.min_probe ? std::min(*f.min_probe, *s.probe_rtt_ms) : *s.probe_rtt_ms;
      f.successes = saturating_add(f.successes, s.useful_success_count);
      f.failures = saturating_add(f.failures, s.failure_count);
      f.max_streak = std::max(f.max_streak, s.consecutive_failures);
    }
  }

  std::vector<uint64_t> rtts;
  for (const auto& [domain, f] : folded) {
    summary.useful_success_count = saturating_add(summary.useful_success_count, f.successes);
    summary.failure_count = saturating_add(summary.failure_count, f.failures);
    if (f.max_streak == 0 && (f.min_probe || f.successes > 0)) {
      ++summary.healthy_domains;
      if (f.min_probe && *f.min_probe != 0) rtts.push_back(*f.min_probe);
    }
  }
  std::sort(rtts.begin(), rtts.end());
  if (!rtts.empty()) {
    summary.min_rtt_ms = rtts.front();
    summary.median_rtt_ms = rtts[rtts.size() / 2];
  }
  summary.total_domains = std::max<uint64_t>(domains_.size(), folded.size());
  return summary;
}

core::Guarded<DomainBalancer>& domain_balancer() { return learned_state().balancer; }

}  // namespace zelpor::cf
