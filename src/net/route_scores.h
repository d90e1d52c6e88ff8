// Per network generation and route key: how dials to a relay host fared by
// address family and by address, and the ordering of the next dial's
// candidates from that record and the rotation counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ws/establishment_stage.h"

namespace zelpor::net {

using ws::EstablishmentStage;

enum class AddressFamily : uint8_t { IPv4 = 0, IPv6 = 1 };

// Engine-wide rotation counters, advanced by recovery actions and zeroed by
// LearnedState::reset_route_state. Lock-free.
struct RotationCounters {
  std::atomic<uint64_t> resolver{0};
  std::atomic<uint64_t> address{0};
  std::atomic<uint64_t> tls_fingerprint{0};
};
RotationCounters& rotation_counters() noexcept;
inline uint64_t resolver_rotation() noexcept {
  return rotation_counters().resolver.load(std::memory_order_relaxed);
}
inline uint64_t address_rotation() noexcept {
  return rotation_counters().address.load(std::memory_order_relaxed);
}
inline uint64_t tls_fingerprint_rotation() noexcept {
  return rotation_counters().tls_fingerprint.load(std::memory_order_relaxed);
}

bool ipv6_only_network() noexcept;
void set_ipv6_only_network(bool value) noexcept;

// A failed stage of one dial attempt to `address`.
void record_route_outcome(uint64_t generation, std::string_view key, const boost::asio::ip::address& address,
                          EstablishmentStage stage);
// The attempt to `address` reached `stage` after elapsed_ms (at least 1).
void record_route_address(uint64_t generation, std::string_view key, const boost::asio::ip::address& address,
                          EstablishmentStage stage, uint64_t elapsed_ms);

// The same candidates in dial order.
std::vector<boost::asio::ip::tcp::endpoint> rank_route_candidates(
    uint64_t generation, std::string_view key, const std::vector<boost::asio::ip::tcp::endpoint>& candidates);

uint32_t route_failure_count(uint64_t generation, std::string_view key, AddressFamily family);
bool address_reached_ready(uint64_t generation, std::string_view key,
                           const boost::asio::ip::address& address);
std::optional<uint64_t> route_last_ready_ms(uint64_t generation, std::string_view key, AddressFamily family);

// Rotated left by resolver_rotation modulo the length (two or more entries).
std::vector<std::string> rotate_by_resolver_rotation(std::vector<std::string> list);

// "chrome", "firefox" or "safari" by tls_fingerprint_rotation modulo 3.
std::string_view current_tls_fingerprint() noexcept;

// Drops the entries of every other network generation: records of an
// earlier network no longer match any key, so a new network generation
// lets them go instead of keeping them for the life of the process.
void keep_route_scores_of(uint64_t network_generation);
// Entries in the table (all generations).
size_t route_score_count();

// ---- The table behind the scores (held by the engine's state) ----

struct RouteScoreKey {
  uint64_t generation;
  std::string route_key;
  friend bool operator==(const RouteScoreKey&, const RouteScoreKey&) = default;
};

struct RouteScoreKeyHash {
  size_t operator()(const RouteScoreKey& k) const noexcept {
    return std::hash<std::string>{}(k.route_key) ^
           (std::hash<uint64_t>{}(k.generation) * 0x9e3779b97f4a7c15ULL);
  }
};

struct RouteScore {
  uint32_t ipv4_failures = 0;
  uint32_t ipv6_failures = 0;
  std::optional<uint64_t> ipv4_last_ready_ms;
  std::optional<uint64_t> ipv6_last_ready_ms;
  std::unordered_map<boost::asio::ip::address, EstablishmentStage> address_stages;

  uint32_t& failures(bool v6) { return v6 ? ipv6_failures : ipv4_failures; }
  std::optional<uint64_t>& last_ready(bool v6) { return v6 ? ipv6_last_ready_ms : ipv4_last_ready_ms; }
};

struct RouteScoreTable {
  std::mutex mutex;
  std::unordered_map<RouteScoreKey, RouteScore, RouteScoreKeyHash> scores;
};

}  // namespace zelpor::net
