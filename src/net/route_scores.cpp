/*
 * Keeps dial results per network generation and normalised route key, and turns them into the
 * order in which the next dial tries its addresses. The two record functions write failures,
 * reached stages and ready times into one mutex-guarded table; rank_route_candidates combines its
 * failure counts with the IPv6-only setting and the address rotation counter. The rotation
 * counters also pick the resolver order and the TLS fingerprint, without taking the table lock.
 * The functions that take a key normalise it first, so different spellings of one host share a
 * record.
 */
#include "net/route_scores.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "core/settings.h"
#include "net/learned_state.h"
#include "net/recovery.h"
#include "ws/candidates.h"

namespace zelpor::net {

namespace {

using boost::asio::ip::address;
using boost::asio::ip::tcp;

RouteScoreTable& route_score_table() { return learned_state().route_scores; }

template <class It>
void rotate_left(It first, It last, uint64_t r) {
  // The guard also keeps the modulo below from dividing by zero on an empty range. With three
  // entries and r = 5 the shift is 2, so a b c becomes c a b.
  const auto n = static_cast<uint64_t>(last - first);
  if (r == 0 || n < 2) return;
  std::rotate(first, first + static_cast<std::ptrdiff_t>(r % n), last);
}

// Stops at the maximum, because a wrap to 0 would read as a family without failures and change the
// ranking.
uint32_t saturating_add_one(uint32_t v) { return v == std::numeric_limits<uint32_t>::max() ? v : v + 1; }

}  // namespace

RotationCounters& rotation_counters() noexcept { return learned_state().rotations; }

bool ipv6_only_network() noexcept {
  return core::engine_settings().ipv6_only_network.load(std::memory_order_relaxed);
}
void set_ipv6_only_network(bool value) noexcept {
  core::engine_settings().ipv6_only_network.store(value, std::memory_order_relaxed);
}

// Counts a failure against the address's family and drops the stage recorded for that address, so
// address_reached_ready gives false until it gets to Ready again. The family's last ready time
// stays.
void record_route_outcome(uint64_t generation, std::string_view key, const address& addr,
                          EstablishmentStage) {
  RouteScoreKey k{generation, normalise_route_key(key)};
  auto& table = route_score_table();
  std::lock_guard lock(table.mutex);
  RouteScore& score = table.scores[std::move(k)];
  uint32_t& failures = score.failures(addr.is_v6());
  failures = saturating_add_one(failures);
  score.address_stages.erase(addr);
}

void record_route_address(uint64_t generation, std::string_view key, const address& addr,
                          EstablishmentStage stage, uint64_t elapsed_ms) {
  RouteScoreKey k{generation, normalise_route_key(key)};
  auto& table = route_score_table();
  std::lock_guard lock(table.mutex);
  RouteScore& score = table.scores[std::move(k)];
  auto [it, inserted] = score.address_stages.try_emplace(addr, stage);
  // The stage only moves up in enum order, so a late report of an earlier stage does not undo
  // Ready.
  if (!inserted && stage > it->second) it->second = stage;
  // Ready clears the failures of this family alone; the other family's count still weighs in the
  // ranking.
  if (stage == EstablishmentStage::Ready) {
    score.failures(addr.is_v6()) = 0;
    score.last_ready(addr.is_v6()) = elapsed_ms;
  }
}

// Groups candidates by family, preferred family first, and rotates each group by itself, so
// rotation never mixes the families. With A4 B4 C6 D6, no failures and r = 1 the order is B4 A4 D6
// C6 before the IPv6 sort.
std::vector<tcp::endpoint> rank_route_candidates(uint64_t generation, std::string_view key,
                                                 const std::vector<tcp::endpoint>& candidates) {
  if (candidates.size() < 2) return candidates;
  RouteScoreKey k{generation, normalise_route_key(key)};
  bool prefer_ipv6 = false;
  {
    auto& table = route_score_table();
    std::lock_guard lock(table.mutex);
    // Looks up with find, so ranking adds no empty entry. IPv6 leads only while IPv4 has failed
    // and IPv6 has not: 2 and 0 prefer IPv6, 2 and 1 do not.
    if (auto it = table.scores.find(k); it != table.scores.end())
      prefer_ipv6 = it->second.ipv4_failures > 0 && it->second.ipv6_failures == 0;
  }
  const uint64_t r = address_rotation();
  const bool v6_first = ipv6_only_network() || prefer_ipv6;

  std::vector<tcp::endpoint> out;
  out.reserve(candidates.size());
  auto take_family = [&](bool v6) {
    for (const auto& c : candidates)
      if (c.address().is_v6() == v6) out.push_back(c);
  };
  take_family(v6_first);
  const size_t first_len = out.size();
  take_family(!v6_first);
  const auto first_end = out.begin() + static_cast<std::ptrdiff_t>(first_len);
  rotate_left(out.begin(), first_end, r);
  rotate_left(first_end, out.end(), r);
  // Only a trailing IPv6 group is sorted. The sort is stable, so addresses that compare equal keep
  // their rotated order.
  if (!v6_first && out.end() - first_end >= 2) {
    std::stable_sort(first_end, out.end(), [](const tcp::endpoint& a, const tcp::endpoint& b) {
      return ws::cmp_cloudflare_ipv6(a.address(), b.address());
    });
  }
  return out;
}

uint32_t route_failure_count(uint64_t generation, std::string_view key, AddressFamily family) {
  RouteScoreKey k{generation, normalise_route_key(key)};
  auto& table = route_score_table();
  std::lock_guard lock(table.mutex);
  auto it = table.scores.find(k);
  if (it == table.scores.end()) return 0;
  return family == AddressFamily::IPv6 ? it->second.ipv6_failures : it->second.ipv4_failures;
}

bool address_reached_ready(uint64_t generation, std::string_view key, const address& addr) {
  RouteScoreKey k{generation, normalise_route_key(key)};
  auto& table = route_score_table();
  std::lock_guard lock(table.mutex);
  auto it = table.scores.find(k);
  if (it == table.scores.end()) return false;
  auto st = it->second.address_stages.find(addr);
  return st != it->second.address_stages.end() && st->second == EstablishmentStage::Ready;
}

// None means either no record for the key or no Ready in this family yet; later failures leave an
// earlier time in place.
std::optional<uint64_t> route_last_ready_ms(uint64_t generation, std::string_view key, AddressFamily family) {
  RouteScoreKey k{generation, normalise_route_key(key)};
  auto& table = route_score_table();
  std::lock_guard lock(table.mutex);
  auto it = table.scores.find(k);
  if (it == table.scores.end()) return std::nullopt;
  return family == AddressFamily::IPv6 ? it->second.ipv6_last_ready_ms : it->second.ipv4_last_ready_ms;
}

std::vector<std::string> rotate_by_resolver_rotation(std::vector<std::string> list) {
  rotate_left(list.begin(), list.end(), resolver_rotation());
  return list;
}

std::string_view current_tls_fingerprint() noexcept {
  switch (tls_fingerprint_rotation() % 3) {
    case 0:
      return "chrome";
    case 1:
      return "firefox";
    default:
      return "safari";
  }
}

void keep_route_scores_of(uint64_t network_generation) {
  auto& table = route_score_table();
  std::lock_guard lock(table.mutex);
  std::erase_if(table.scores,
                [&](const auto& entry) { return entry.first.generation != network_generation; });
}

size_t route_score_count() {
  auto& table = route_score_table();
  std::lock_guard lock(table.mutex);
  return table.scores.size();
}

}  // namespace zelpor::net
