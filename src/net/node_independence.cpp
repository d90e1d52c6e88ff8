/*
 * Keeps a record per host and success and failure counts per network path, then uses both to
 * choose candidates that do not share one path. Recording calls turn the host into a key, update
 * its node, and, where an outcome is known, charge the path's group and refresh the correlation
 * scores. Selection and the status report read the same two maps. The tracker itself takes no
 * lock: the free functions at the end wrap the attached instance in a shared mutex, exclusive for
 * recording and shared for reading.
 */
#include "net/node_independence.h"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/byte_order.h"
#include "core/domain_key.h"
#include "core/json_text.h"
#include "core/text.h"
#include "net/learned_state.h"
#include "net/target_address.h"

namespace zelpor::net {

namespace {

using boost::asio::ip::address;

// Smaller transfers, below 524288 bytes, are left out of the rate average.
constexpr uint64_t kMinDownlinkSampleBytes = 512 * 1024;
constexpr auto kDownlinkSampleFreshness = std::chrono::seconds(600);
constexpr std::string_view kWorkersDefaultSuffix = ".workers.dev";
// Must stay identical to the key that build_path_fingerprint gives a 104.21.x.x address with an
// unknown colo; only then do hosts with this assumed path share counters with nodes that really
// resolved there.
constexpr std::string_view kWorkersPathKey = "IPv4|104.21.0.0/16|UNKNOWN|AS13335 (Cloudflare)";

// Cloudflare IPv4 blocks, matched on the first octet and the high bits of
// the second.
struct V4Prefix {
  uint8_t first;
  uint8_t second;
  // in_cloudflare_v4 compares the first octet whole and takes bits - 8 bits of the second, so a
  // length outside 8 to 16 would not work with its mask.
  unsigned bits;  // 12..16
};
constexpr std::array<V4Prefix, 7> kCloudflareIpv4Prefixes{{
    {104, 16, 12},
    {172, 64, 13},
    {162, 158, 15},
    {141, 101, 16},
    {108, 162, 16},
    {188, 114, 16},
    {198, 41, 16},
}};

// Cloudflare IPv6 blocks: 2606:4700::/32 and 2a06:98c0::/26.
struct V6Prefix {
  uint32_t head;
  unsigned bits;
};
constexpr std::array<V6Prefix, 2> kCloudflareIpv6Prefixes{{{0x26064700u, 32}, {0x2a0698c0u, 26}}};

bool in_cloudflare_v4(const boost::asio::ip::address_v4& a) {
  const auto b = a.to_bytes();
  for (const auto& p : kCloudflareIpv4Prefixes) {
    const unsigned second_bits = p.bits - 8;
    const auto mask = static_cast<uint8_t>(0xff << (8 - second_bits));
    if (b[0] == p.first && (b[1] & mask) == (p.second & mask)) return true;
  }
  return false;
}

bool in_cloudflare_v6(const boost::asio::ip::address_v6& a) {
  const auto b = a.to_bytes();
  const uint32_t head = core::load_be32(b.data());
  for (const auto& p : kCloudflareIpv6Prefixes) {
    // A /26 gives 0xffffffc0, so 2a06:98c0 through 2a06:98ff match. The /32 case is separate
    // because shifting a 32-bit value by 32 is undefined.
    const uint32_t mask = p.bits >= 32 ? 0xffffffffu : ~(0xffffffffu >> p.bits);
    if ((head & mask) == (p.head & mask)) return true;
  }
  return false;
}

// Trims and upper-cases, so " fra " and "FRA" give one path key; blank text becomes "UNKNOWN" and
// the key never has an empty colo part.
std::string normalise_colo(std::string_view colo) {
  const std::string_view trimmed = core::trim_white_space(colo);
  if (trimmed.empty()) return "UNKNOWN";
  return core::ascii_upper(trimmed);
}

template <class T>
T saturating_add(T value, T add) {
  // Compares against the remaining room before adding, so the test itself cannot wrap; a full
  // counter stays at its maximum. Meant for unsigned types, as a negative addend would overflow
  // the subtraction.
  return value > std::numeric_limits<T>::max() - add ? std::numeric_limits<T>::max() : value + add;
}

std::string family_text(const address& a) { return a.is_v6() ? "IPv6" : "IPv4"; }

nlohmann::ordered_json optional_text(const std::optional<std::string>& s) {
  return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

// An address literal, bare or in brackets (with or without a port after).
bool is_ip_text(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    const size_t close = s.find(']');
    if (close != std::string_view::npos) s = s.substr(1, close - 1);
  }
  return parse_ip_literal(s).has_value();
}

}  // namespace

std::string domain_key(std::string_view host) {
  std::string_view s = host;
  for (;;) {
    s = core::trim_white_space(s);
    const size_t scheme = s.find("://");
    if (scheme == std::string_view::npos) break;
    s.remove_prefix(scheme + 3);
  }
  if (size_t slash = s.find('/'); slash != std::string_view::npos) s = s.substr(0, slash);
  // The empty key tells the recording methods to ignore the host, so no node is ever stored under
  // an address.
  if (is_ip_text(s)) return {};
  return core::normalize_domain(host);
}

// This text is the identity of a path group: nodes whose four parts agree share one set of
// counters, and changing the format separates them from kWorkersPathKey.
std::string PathFingerprint::key() const { return fmt::format("{}|{}|{}|{}", family, ip_prefix, colo, asn); }

std::string asn_label_for_ip(const address& a) {
  if (a.is_v4()) return in_cloudflare_v4(a.to_v4()) ? "AS13335 (Cloudflare)" : "AS-DIRECT (IPv4)";
  return in_cloudflare_v6(a.to_v6()) ? "AS13335 (Cloudflare IPv6)" : "AS-DIRECT (IPv6)";
}

PathFingerprint build_path_fingerprint(const address& a, std::string_view colo) {
  PathFingerprint f;
  f.family = family_text(a);
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    f.ip_prefix = fmt::format("{}.{}.0.0/16", b[0], b[1]);
  } else {
    const auto b = a.to_v6().to_bytes();
    f.ip_prefix = fmt::format("{:02x}{:02x}:{:02x}{:02x}::/32", b[0], b[1], b[2], b[3]);
  }
  f.colo = normalise_colo(colo);
  f.asn = asn_label_for_ip(a);
  return f;
}

std::string colo_from_header_values(std::optional<std::string_view> cf_ray,
                                    std::optional<std::string_view> cf_colo,
                                    std::optional<std::string_view> x_colo) {
  if (cf_ray) {
    // The colo is what follows the last dash, so "8f1a2b-fra" gives "FRA". A missing dash, or a
    // piece that is empty or longer than 6 characters, falls through to the next header.
    if (size_t dash = cf_ray->rfind('-'); dash != std::string_view::npos) {
      const std::string_view piece = core::trim_white_space(cf_ray->substr(dash + 1));
      if (!piece.empty() && piece.size() <= 6) return normalise_colo(piece);
    }
  }
  // A header that is present decides even when blank: it then yields "UNKNOWN" and x_colo is not
  // consulted.
  if (cf_colo) return normalise_colo(*cf_colo);
  if (x_colo) return normalise_colo(*x_colo);
  return "UNKNOWN";
}

NodeTelemetry& NodeIndependenceTracker::node_for(const std::string& key) {
  auto [it, inserted] = nodes_.try_emplace(key);
  if (inserted) it->second.domain = key;
  return it->second;
}

void NodeIndependenceTracker::count_group_failure(const NodeTelemetry& node) {
  // Without a known path there is no group to blame; the failure then counts for the node alone.
  if (!node.path_fingerprint) return;
  auto& g = group_counters_[node.path_fingerprint->key()];
  g.failures = saturating_add<uint64_t>(g.failures, 1);
}

// Gives each node the failure share of its whole path group, so 3 successes and 1 failure give
// 0.25 to every node on that path. It visits all nodes, because one outcome changes the score of
// everything sharing the path, which makes each recorded outcome cost time proportional to the
// node count.
void NodeIndependenceTracker::update_failure_correlation() {
  for (auto& [key, node] : nodes_) {
    if (!node.path_fingerprint) {
      node.failure_correlation_score = 0;
      continue;
    }
    auto it = group_counters_.find(node.path_fingerprint->key());
    // No outcome is recorded for this path yet, so the node keeps its earlier score.
    if (it == group_counters_.end()) continue;
    const auto& g = it->second;
    const double total = static_cast<double>(g.successes) + static_cast<double>(g.failures);
    node.failure_correlation_score = total == 0 ? 0.0 : static_cast<double>(g.failures) / total;
  }
}

void NodeIndependenceTracker::record_node_success(std::string_view domain, const address& addr,
                                                  std::string_view colo) {
  const std::string key = domain_key(domain);
  if (key.empty()) return;
  PathFingerprint f = build_path_fingerprint(addr, colo);
  // The success goes to the path used now. If the node was on another path before, that group's
  // counts stay where they were earned.
  auto& g = group_counters_[f.key()];
  g.successes = saturating_add<uint64_t>(g.successes, 1);
  NodeTelemetry& node = node_for(key);
  node.resolved_ip = addr.to_string();
  node.family = family_text(addr);
  node.colo = f.colo;
  node.asn = f.asn;
  node.path_fingerprint = std::move(f);
  node.success_count = saturating_add<uint64_t>(node.success_count, 1);
  // Ends the failure streak, which makes the node's rate visible again in recent_downlink_bps and
  // the node eligible again as a deferred candidate.
  node.consecutive_failures = 0;
  update_failure_correlation();
}

void NodeIndependenceTracker::record_node_failure(std::string_view domain, const std::optional<address>& addr,
                                                  std::optional<std::string_view> colo) {
  const std::string key = domain_key(domain);
  if (key.empty()) return;
  NodeTelemetry& node = node_for(key);
  // Without an address the node keeps its last known path, and count_group_failure below charges
  // the failure to that one. A passed colo is used only for the fingerprint; the node's own colo
  // field does not change.
  if (addr) {
    node.resolved_ip = addr->to_string();
    node.family = family_text(*addr);
    node.asn = asn_label_for_ip(*addr);
    node.path_fingerprint = build_path_fingerprint(*addr, colo ? *colo : std::string_view(node.colo));
  }
  // Zero marks a failure that was not a stall; record_node_stall writes the byte count instead.
  node.bytes_before_stall = 0;
  node.failure_count = saturating_add<uint64_t>(node.failure_count, 1);
  node.consecutive_failures = saturating_add<uint32_t>(node.consecutive_failures, 1);
  // Must follow the fingerprint update, so that the failure is charged to the path just tried, and
  // precede the score refresh, which reads the group counts.
  count_group_failure(node);
  update_failure_correlation();
}

void NodeIndependenceTracker::record_node_stall(std::string_view domain, uint64_t bytes) {
  const std::string key = domain_key(domain);
  if (key.empty()) return;
  NodeTelemetry& node = node_for(key);
  node.bytes_before_stall = bytes;
  // The stalled bytes enter the total here, so a caller that also reports them through
  // record_node_transfer counts them twice.
  node.total_bytes_transferred = saturating_add(node.total_bytes_transferred, bytes);
  node.failure_count = saturating_add<uint64_t>(node.failure_count, 1);
  node.consecutive_failures = saturating_add<uint32_t>(node.consecutive_failures, 1);
  count_group_failure(node);
  update_failure_correlation();
}

void NodeIndependenceTracker::record_node_transfer(std::string_view domain, uint64_t bytes) {
  const std::string key = domain_key(domain);
  if (key.empty()) return;
  NodeTelemetry& node = node_for(key);
  node.total_bytes_transferred = saturating_add(node.total_bytes_transferred, bytes);
}

void NodeIndependenceTracker::record_downlink_sample(std::string_view domain, uint64_t bytes,
                                                     std::chrono::nanoseconds duration,
                                                     Clock::time_point now) {
  if (bytes < kMinDownlinkSampleBytes) return;
  const std::string key = domain_key(domain);
  if (key.empty()) return;
  NodeTelemetry& node = node_for(key);
  const double seconds = std::chrono::duration<double>(duration).count();
  // Bytes per second. The floor of one millisecond keeps a zero or negative duration from dividing
  // by zero or giving a negative rate.
  const double rate = static_cast<double>(bytes) / std::max(seconds, 0.001);
  // The first sample is taken as it is, since averaging with the initial value would distort it.
  // After that a new sample weighs 30%: an average of 1000 and a new rate of 2000 give 0.3 * 2000
  // + 0.7 * 1000 = 1300.
  node.downlink_ewma_bps = node.downlink_samples == 0 ? rate : 0.3 * rate + 0.7 * node.downlink_ewma_bps;
  node.downlink_samples = saturating_add<uint32_t>(node.downlink_samples, 1);
  node.last_downlink_sample = now;
}

std::optional<double> NodeIndependenceTracker::recent_downlink_bps(std::string_view domain,
                                                                   Clock::time_point now) const {
  // An address literal has an empty key, under which no node is stored, so the lookup simply
  // misses.
  auto it = nodes_.find(domain_key(domain));
  if (it == nodes_.end()) return std::nullopt;
  const NodeTelemetry& node = it->second;
  // One failure since the last success hides the rate, however fresh it is; the average itself is
  // kept and returns after the next success.
  if (node.downlink_samples == 0 || node.consecutive_failures != 0 || !node.last_downlink_sample)
    return std::nullopt;
  // Truncated to whole seconds: 599.9 s counts as 599 and is still fresh, while exactly 600 s is
  // too old.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *node.last_downlink_sample);
  if (age >= kDownlinkSampleFreshness) return std::nullopt;
  return node.downlink_ewma_bps;
}

std::optional<NodeTelemetry> NodeIndependenceTracker::node_telemetry_for(std::string_view domain) const {
  const std::string key = domain_key(domain);
  if (key.empty()) return std::nullopt;
  auto it = nodes_.find(key);
  if (it == nodes_.end()) return std::nullopt;
  return it->second;
}

// Notes where a host resolved without judging it: no success, failure or group count changes, and
// the correlation score stays until the next recorded outcome. The new path already takes part in
// path_fingerprint_for.
void NodeIndependenceTracker::record_node_address(std::string_view domain, const address& addr) {
  const std::string key = domain_key(domain);
  if (key.empty()) return;
  NodeTelemetry& node = node_for(key);
  node.resolved_ip = addr.to_string();
  node.family = family_text(addr);
  node.asn = asn_label_for_ip(addr);
  node.path_fingerprint = build_path_fingerprint(addr, node.colo);
}

std::string NodeIndependenceTracker::path_key_for(const std::string& key) const {
  if (auto it = nodes_.find(key); it != nodes_.end() && it->second.path_fingerprint)
    return it->second.path_fingerprint->key();
  if (key.ends_with(kWorkersDefaultSuffix)) return std::string(kWorkersPathKey);
  // The key is part of the text, so two unknown hosts never appear to share a path. Address
  // literals all have an empty key and therefore do share one.
  return fmt::format("UNKNOWN|{}|UNKNOWN|UNKNOWN", key);
}

// Picks up to max candidates in two passes, keeping the caller's order within each: first one per
// distinct path, then the ones put aside. If A and B share a path and C has another, max 2 gives
// A, C and max 3 gives A, C, B.
std::vector<std::string> NodeIndependenceTracker::path_fingerprint_for(
    const std::vector<std::string>& candidates, size_t max) const {
  std::vector<std::string> result;
  if (candidates.empty() || max == 0) return result;
  std::unordered_set<std::string> chosen;
  // Pointers into the caller's list, which is not changed during the call.
  std::vector<const std::string*> deferred;
  for (const std::string& candidate : candidates) {
    std::string path = path_key_for(domain_key(candidate));
    auto g = group_counters_.find(path);
    // At least two failures and no success at all; a single success lifts the block for good,
    // until the telemetry is reset. status applies the same rule to is_blocked, so both must
    // change together.
    const bool blocked = g != group_counters_.end() && g->second.failures >= 2 && g->second.successes == 0;
    if (blocked || chosen.contains(path)) {
      deferred.push_back(&candidate);
      continue;
    }
    chosen.insert(std::move(path));
    result.push_back(candidate);
    if (result.size() >= max) return result;
  }
  for (const std::string* candidate : deferred) {
    if (result.size() >= max) break;
    auto node = nodes_.find(domain_key(*candidate));
    // Sharing a path or being on a blocked one only delays a candidate, but three failures in a
    // row drop it from this pass. The first pass does not look at the streak.
    if (node != nodes_.end() && node->second.consecutive_failures > 2) continue;
    // A repeated host has the same path as its first copy and so lands here; the exact text
    // comparison keeps it from being returned twice.
    if (std::find(result.begin(), result.end(), *candidate) != result.end()) continue;
    result.push_back(*candidate);
  }
  // The caller gets at least one host for a non-empty list and a non-zero max, even if every
  // candidate was rejected.
  if (result.empty()) result.push_back(candidates.front());
  return result;
}

// Builds groups from the paths nodes are on now, so a group that has counters but no remaining
// node is not reported. Both lists are sorted, which makes the result independent of map order.
NodeIndependenceStatus NodeIndependenceTracker::status() const {
  NodeIndependenceStatus s;
  s.nodes.reserve(nodes_.size());
  for (const auto& [key, node] : nodes_) s.nodes.push_back(node);
  std::sort(s.nodes.begin(), s.nodes.end(),
            [](const NodeTelemetry& a, const NodeTelemetry& b) { return a.domain < b.domain; });
  // Maps a path key to its position in path_groups; the positions hold only until that list is
  // sorted below.
  std::unordered_map<std::string, size_t> group_index;
  for (const NodeTelemetry& node : s.nodes) {
    if (!node.path_fingerprint) continue;
    const PathFingerprint& f = *node.path_fingerprint;
    std::string key = f.key();
    auto [it, inserted] = group_index.try_emplace(key, s.path_groups.size());
    if (!inserted) {
      ++s.path_groups[it->second].node_count;
      continue;
    }
    PathGroupStats g{key, f.family, f.ip_prefix, f.colo, f.asn, 1, 0, 0, 0.0, false};
    if (auto c = group_counters_.find(key); c != group_counters_.end()) {
      g.total_successes = c->second.successes;
      g.total_failures = c->second.failures;
    }
    const double total = static_cast<double>(g.total_successes) + static_cast<double>(g.total_failures);
    g.failure_rate = total == 0 ? 0.0 : static_cast<double>(g.total_failures) / total;
    g.is_blocked = g.total_successes == 0 && g.total_failures >= 2;
    s.path_groups.push_back(std::move(g));
  }
  std::sort(s.path_groups.begin(), s.path_groups.end(), [](const PathGroupStats& a, const PathGroupStats& b) {
    return a.fingerprint_key < b.fingerprint_key;
  });
  s.total_nodes = s.nodes.size();
  // Four nodes on two paths give 0.5. Nodes without a known path count in the divisor but form no
  // group, so they lower the ratio.
  s.diversity_ratio =
      s.nodes.empty() ? 1.0 : static_cast<double>(s.path_groups.size()) / static_cast<double>(s.nodes.size());
  return s;
}

std::string NodeIndependenceTracker::status_json() const {
  try {
    const NodeIndependenceStatus s = status();
    using nlohmann::ordered_json;
    // ordered_json keeps insertion order, so the order of these assignments is the field order of
    // the text.
    ordered_json nodes = ordered_json::array();
    for (const NodeTelemetry& n : s.nodes) {
      ordered_json fp = nullptr;
      if (n.path_fingerprint) {
        fp = ordered_json::object();
        fp["family"] = n.path_fingerprint->family;
        fp["ip_prefix"] = n.path_fingerprint->ip_prefix;
        fp["colo"] = n.path_fingerprint->colo;
        fp["asn"] = n.path_fingerprint->asn;
      }
      ordered_json j = ordered_json::object();
      j["domain"] = n.domain;
      j["resolved_ip"] = optional_text(n.resolved_ip);
      j["family"] = optional_text(n.family);
      j["colo"] = n.colo;
      j["asn"] = n.asn;
      j["bytes_before_stall"] = n.bytes_before_stall;
      j["total_bytes_transferred"] = n.total_bytes_transferred;
      j["downlink_ewma_bps"] = n.downlink_ewma_bps;
      j["downlink_samples"] = n.downlink_samples;
      j["success_count"] = n.success_count;
      j["failure_count"] = n.failure_count;
      j["consecutive_failures"] = n.consecutive_failures;
      j["path_fingerprint"] = std::move(fp);
      j["failure_correlation_score"] = n.failure_correlation_score;
      nodes.push_back(std::move(j));
    }
    ordered_json groups = ordered_json::array();
    for (const PathGroupStats& g : s.path_groups) {
      ordered_json j = ordered_json::object();
      j["fingerprint_key"] = g.fingerprint_key;
      j["family"] = g.family;
      j["ip_prefix"] = g.ip_prefix;
      j["colo"] = g.colo;
      j["asn"] = g.asn;
      j["node_count"] = g.node_count;
      j["total_successes"] = g.total_successes;
      j["total_failures"] = g.total_failures;
      j["failure_rate"] = g.failure_rate;
      j["is_blocked"] = g.is_blocked;
      groups.push_back(std::move(j));
    }
    ordered_json doc = ordered_json::object();
    doc["total_nodes"] = s.total_nodes;
    doc["nodes"] = std::move(nodes);
    doc["path_groups"] = std::move(groups);
    doc["diversity_ratio"] = s.diversity_ratio;
    return core::compact_json_text(doc);
  } catch (...) {
    // Any exception, including a failed allocation, ends as an empty object, so readers of the
    // status must accept missing fields.
    return "{}";
  }
}

void NodeIndependenceTracker::reset_node_telemetry() {
  // Both maps go together: group counts left behind would keep paths blocked for nodes that are no
  // longer known.
  nodes_.clear();
  group_counters_.clear();
}

namespace {

SharedNodeTracker& node_independence_tracker() { return learned_state().node_telemetry; }

template <class F>
decltype(auto) write_tracker(F&& f) {
  auto& s = node_independence_tracker();
  std::unique_lock lock(s.mutex);
  return std::forward<F>(f)(s.tracker);
}

template <class F>
decltype(auto) read_tracker(F&& f) {
  auto& s = node_independence_tracker();
  std::shared_lock lock(s.mutex);
  // The const cast lets f call only const methods, which is what makes sharing the lock between
  // readers sound.
  return std::forward<F>(f)(static_cast<const NodeIndependenceTracker&>(s.tracker));
}

}  // namespace

void record_node_success(std::string_view domain, const address& addr, std::string_view colo) {
  write_tracker([&](auto& t) { t.record_node_success(domain, addr, colo); });
}
void record_node_failure(std::string_view domain, const std::optional<address>& addr,
                         std::optional<std::string_view> colo) {
  write_tracker([&](auto& t) { t.record_node_failure(domain, addr, colo); });
}
void record_node_stall(std::string_view domain, uint64_t bytes) {
  write_tracker([&](auto& t) { t.record_node_stall(domain, bytes); });
}
void record_node_transfer(std::string_view domain, uint64_t bytes) {
  write_tracker([&](auto& t) { t.record_node_transfer(domain, bytes); });
}
void record_downlink_sample(std::string_view domain, uint64_t bytes, std::chrono::nanoseconds duration) {
  write_tracker([&](auto& t) { t.record_downlink_sample(domain, bytes, duration); });
}
std::optional<double> recent_downlink_bps(std::string_view domain) {
  return read_tracker([&](const auto& t) { return t.recent_downlink_bps(domain); });
}
std::optional<NodeTelemetry> node_telemetry_for(std::string_view domain) {
  // Returns a copy, so the caller can read it after the lock is released.
  return read_tracker([&](const auto& t) { return t.node_telemetry_for(domain); });
}
void record_node_address(std::string_view domain, const address& addr) {
  write_tracker([&](auto& t) { t.record_node_address(domain, addr); });
}
std::vector<std::string> path_fingerprint_for(const std::vector<std::string>& candidates, size_t max) {
  return read_tracker([&](const auto& t) { return t.path_fingerprint_for(candidates, max); });
}
std::string node_independence_status() {
  // The text is built under the shared lock, so recording waits for it while other readers
  // continue.
  return read_tracker([](const auto& t) { return t.status_json(); });
}

}  // namespace zelpor::net
