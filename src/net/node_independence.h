// Per relay host ("node") telemetry: outcome counters, the address and colo
// it was last reached at, and a path fingerprint (family, address block,
// colo, autonomous system) that pools outcomes of nodes sharing a path.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace zelpor::net {

// The node key of a host text: the engine's domain key, and empty for an
// address literal in any form (bare or bracketed, with or without a port),
// so that nodes are never keyed by (a piece of) an address.
std::string domain_key(std::string_view host);

struct PathFingerprint {
  std::string family;     // "IPv4" or "IPv6"
  std::string ip_prefix;  // "a.b.0.0/16" or "xxxx:xxxx::/32"
  std::string colo;       // upper case, "UNKNOWN" when none
  std::string asn;
  std::string key() const;  // "{family}|{ip_prefix}|{colo}|{asn}"
  friend bool operator==(const PathFingerprint&, const PathFingerprint&) = default;
};

struct NodeTelemetry {
  std::string domain;
  std::optional<std::string> resolved_ip;
  std::optional<std::string> family;
  std::string colo = "UNKNOWN";
  std::string asn = "UNKNOWN";
  uint64_t bytes_before_stall = 0;
  uint64_t total_bytes_transferred = 0;
  double downlink_ewma_bps = 0;
  uint32_t downlink_samples = 0;
  uint64_t success_count = 0;
  uint64_t failure_count = 0;
  uint32_t consecutive_failures = 0;
  std::optional<PathFingerprint> path_fingerprint;
  double failure_correlation_score = 0;
  std::optional<std::chrono::steady_clock::time_point> last_downlink_sample;  // not serialised
};

struct PathGroupStats {
  std::string fingerprint_key;
  std::string family;
  std::string ip_prefix;
  std::string colo;
  std::string asn;
  uint64_t node_count = 0;
  uint64_t total_successes = 0;
  uint64_t total_failures = 0;
  double failure_rate = 0;
  bool is_blocked = false;
};

struct NodeIndependenceStatus {
  uint64_t total_nodes = 0;
  std::vector<NodeTelemetry> nodes;
  std::vector<PathGroupStats> path_groups;
  double diversity_ratio = 1.0;
};

// "AS13335 (Cloudflare)", "AS13335 (Cloudflare IPv6)", "AS-DIRECT (IPv4)"
// or "AS-DIRECT (IPv6)".
std::string asn_label_for_ip(const boost::asio::ip::address& address);
PathFingerprint build_path_fingerprint(const boost::asio::ip::address& address, std::string_view colo);

// The colo of a WebSocket upgrade answer from its cf-ray, cf-colo or
// x-colo header; "UNKNOWN" when none gives one.
std::string colo_from_header_values(std::optional<std::string_view> cf_ray,
                                    std::optional<std::string_view> cf_colo,
                                    std::optional<std::string_view> x_colo);
// Any map from lower-case header names to values.
template <class Map>
std::string colo_from_headers(const Map& headers) {
  auto get = [&](const char* name) -> std::optional<std::string_view> {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return std::string_view(it->second);
  };
  return colo_from_header_values(get("cf-ray"), get("cf-colo"), get("x-colo"));
}

// The telemetry itself; it does no locking (the engine's instance below is
// behind one reader/writer lock). Every domain argument is any host text;
// an empty domain key (an empty text or an address literal) changes nothing.
class NodeIndependenceTracker {
 public:
  using Clock = std::chrono::steady_clock;

  void record_node_success(std::string_view domain, const boost::asio::ip::address& address,
                           std::string_view colo);
  void record_node_failure(std::string_view domain, const std::optional<boost::asio::ip::address>& address,
                           std::optional<std::string_view> colo = std::nullopt);
  void record_node_stall(std::string_view domain, uint64_t bytes);
  void record_node_transfer(std::string_view domain, uint64_t bytes);
  void record_downlink_sample(std::string_view domain, uint64_t bytes, std::chrono::nanoseconds duration,
                              Clock::time_point now = Clock::now());
  std::optional<double> recent_downlink_bps(std::string_view domain,
                                            Clock::time_point now = Clock::now()) const;
  std::optional<NodeTelemetry> node_telemetry_for(std::string_view domain) const;
  void record_node_address(std::string_view domain, const boost::asio::ip::address& address);

  // Up to `max` candidates on different, unblocked paths in their order,
  // then the others to fill up.
  std::vector<std::string> path_fingerprint_for(const std::vector<std::string>& candidates, size_t max) const;

  NodeIndependenceStatus status() const;
  std::string status_json() const;  // "{}" when it cannot be written
  void reset_node_telemetry();

 private:
  struct GroupCounters {
    uint64_t successes = 0;
    uint64_t failures = 0;
  };
  NodeTelemetry& node_for(const std::string& key);
  void count_group_failure(const NodeTelemetry& node);
  void update_failure_correlation();
  std::string path_key_for(const std::string& key) const;

  std::unordered_map<std::string, NodeTelemetry> nodes_;
  std::unordered_map<std::string, GroupCounters> group_counters_;
};

// The engine's tracker, each call under its lock (writes for updates and
// the reset, reads for queries).
void record_node_success(std::string_view domain, const boost::asio::ip::address& address,
                         std::string_view colo);
void record_node_failure(std::string_view domain, const std::optional<boost::asio::ip::address>& address,
                         std::optional<std::string_view> colo = std::nullopt);
void record_node_stall(std::string_view domain, uint64_t bytes);
void record_node_transfer(std::string_view domain, uint64_t bytes);
void record_downlink_sample(std::string_view domain, uint64_t bytes, std::chrono::nanoseconds duration);
std::optional<double> recent_downlink_bps(std::string_view domain);
std::optional<NodeTelemetry> node_telemetry_for(std::string_view domain);
void record_node_address(std::string_view domain, const boost::asio::ip::address& address);
std::vector<std::string> path_fingerprint_for(const std::vector<std::string>& candidates, size_t max);
std::string node_independence_status();

// The engine's tracker behind its reader-writer lock (held by the
// engine's state).
struct SharedNodeTracker {
  std::shared_mutex mutex;
  NodeIndependenceTracker tracker;
};

}  // namespace zelpor::net
