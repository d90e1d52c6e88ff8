/*
 * Lets later dials reuse what earlier ones learned about a host: its resolved addresses and the
 * address that won the race. Both tables stamp an entry with an expiry and a network generation,
 * and a lookup treats a mismatch as a miss without erasing it, so a network change voids old
 * entries with no sweep. The storing functions run under the generation guard, which keeps the
 * result of a dial begun before a change out of the tables.
 */
#include "cloudflare/host_memory.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "cloudflare/learned_state.h"
#include "core/domain_key.h"
#include "core/settings.h"
#include "core/text.h"

namespace zelpor::cf {

namespace {

// Cloudflare's published anycast front addresses.
constexpr std::array<const char*, 6> kFallbackV6 = {
    "2606:4700::6810:7b60", "2606:4700::6810:7c60",      "2606:4700::6812:1a2e",
    "2606:4700::6812:1b2e", "2606:4700:4400::ac40:9bd1", "2a06:98c1:3120::3",
};
constexpr std::array<const char*, 6> kFallbackV4 = {
    "104.16.123.96", "104.16.124.96", "104.18.26.46", "104.18.27.46", "172.64.155.209", "188.114.96.3",
};

// A literal that does not parse is left out instead of throwing, so the result may be shorter than
// N.
template <size_t N>
std::vector<IpAddress> parse_literals(const std::array<const char*, N>& literals) {
  std::vector<IpAddress> out;
  out.reserve(N);
  for (const char* literal : literals) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(literal, ec);
    if (!ec) out.push_back(address);
  }
  return out;
}

}  // namespace

// White space goes first, since it would hide the trailing dots: " Relay.Example. " becomes
// "relay.example".
std::string normalize_cf_host(std::string_view host) {
  return core::ascii_lower(core::strip_trailing_dots(core::trim_white_space(host)));
}

// ---- CfResolveCache ----

std::optional<std::vector<IpAddress>> CfResolveCache::lookup(const std::string& key,
                                                             uint64_t network_generation,
                                                             Clock::time_point now) const {
  // A shared lock lets lookups run side by side; it also means that a stale entry cannot be erased
  // here and stays until it is overwritten, removed or cleared.
  std::shared_lock lock(mutex_);
  const auto found = entries_.find(key);
  // The expiry itself is already too late: an entry stored at second 0 is valid up to, but not at,
  // second 300. A stored empty list counts as a miss.
  if (found == entries_.end() || !(now < found->second.expires) ||
      found->second.generation != network_generation || found->second.addresses.empty())
    return std::nullopt;
  return found->second.addresses;
}

void CfResolveCache::store(const std::string& key, std::vector<IpAddress> addresses,
                           uint64_t network_generation, Clock::time_point now) {
  std::unique_lock lock(mutex_);
  // Replaces the addresses, expiry and generation together, so storing again restarts the full 300
  // s.
  entries_.insert_or_assign(key, Entry{std::move(addresses), now + kResolveCacheTtl, network_generation});
}

void CfResolveCache::remove(const std::string& key) {
  std::unique_lock lock(mutex_);
  entries_.erase(key);
}

void CfResolveCache::clear() {
  std::unique_lock lock(mutex_);
  entries_.clear();
}

size_t CfResolveCache::size() const {
  std::shared_lock lock(mutex_);
  // Counts expired entries and those of earlier networks too.
  return entries_.size();
}

// ---- StickyWinnerTable ----

std::optional<SocketAddress> StickyWinnerTable::lookup(const std::string& key, uint64_t network_generation,
                                                       Clock::time_point now) const {
  std::shared_lock lock(mutex_);
  const auto found = entries_.find(key);
  if (found == entries_.end() || found->second.generation != network_generation ||
      !(now < found->second.expires))
    return std::nullopt;
  return found->second.address;
}

void StickyWinnerTable::store(const std::string& key, const SocketAddress& address,
                              uint64_t network_generation, Clock::time_point now) {
  std::unique_lock lock(mutex_);
  // The entry is filled by position, and its generation stands before the expiry, the other way
  // round from the resolution cache's entry.
  entries_.insert_or_assign(key, Entry{address, network_generation, now + kStickyWinnerTtl});
}

void StickyWinnerTable::remove(const std::string& key) {
  std::unique_lock lock(mutex_);
  entries_.erase(key);
}

void StickyWinnerTable::clear() {
  std::unique_lock lock(mutex_);
  entries_.clear();
}

size_t StickyWinnerTable::size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

// ---- engine-wide operations ----

CfHostMemory& cf_host_memory() { return learned_state().host_memory; }

// Order within a family is kept; with `ipv6_only` false, {a} and {b} give {b, a}. The lists are
// taken by value, so one can be extended in place and moved out; returning the reference without
// the move would copy it.
std::vector<IpAddress> order_by_ip_preference(std::vector<IpAddress> v6, std::vector<IpAddress> v4,
                                              bool ipv6_only) {
  std::vector<IpAddress>& first = ipv6_only ? v6 : v4;
  std::vector<IpAddress>& second = ipv6_only ? v4 : v6;
  first.insert(first.end(), second.begin(), second.end());
  return std::move(first);
}

std::vector<IpAddress> cf_fallback_addrs() {
  return order_by_ip_preference(parse_literals(kFallbackV6), parse_literals(kFallbackV4),
                                core::engine_settings().ipv6_only_network.load(std::memory_order_relaxed));
}

// Membership does not depend on order, so the IPv6 setting is not read and one parsed list serves
// every call.
bool is_cf_fallback_addr(const IpAddress& address) {
  // Never destroyed: dials on the engine runtime may still ask while the
  // process exits.
  static const auto* const all = new std::vector<IpAddress>(
      order_by_ip_preference(parse_literals(kFallbackV6), parse_literals(kFallbackV4), false));
  return std::find(all->begin(), all->end(), address) != all->end();
}

// The key is the host text as passed, not normalised: "Relay.Example" and "relay.example" are
// separate entries, and a lookup must use the same spelling. The result is false when the guard
// refuses the snapshot.
bool cache_cf_resolution(const core::GenerationSnapshot& snapshot, std::string_view host,
                         std::vector<IpAddress> addresses) {
  const std::string key(host);
  return core::engine_generations().run_guarded(snapshot, [&] {
    cf_host_memory().resolutions.store(key, std::move(addresses), snapshot.network, Clock::now());
  });
}

std::optional<SocketAddress> sticky_winner(std::string_view host) {
  const std::string key = normalize_cf_host(host);
  if (key.empty()) return std::nullopt;
  // Compares with the generation of this moment, so a winner from the previous network is not
  // returned even if its 900 s have not run out.
  return cf_host_memory().sticky.lookup(key, core::read_network_generation(), Clock::now());
}

void remember_sticky_winner(const core::GenerationSnapshot& snapshot, std::string_view host,
                            const SocketAddress& address) {
  const std::string key = normalize_cf_host(host);
  if (key.empty()) return;
  // The guard's result is dropped: a winner that comes too late is simply not remembered.
  core::engine_generations().run_guarded(
      snapshot, [&] { cf_host_memory().sticky.store(key, address, snapshot.network, Clock::now()); });
}

void forget_sticky_winner(std::string_view host) {
  const std::string key = normalize_cf_host(host);
  if (key.empty()) return;
  cf_host_memory().sticky.remove(key);
}

void forget_cf_host(std::string_view host) {
  const std::string key = normalize_cf_host(host);
  if (key.empty()) return;
  // The tables are locked one after the other, not together, so another thread may briefly find
  // the winner but no addresses.
  cf_host_memory().resolutions.remove(key);
  cf_host_memory().sticky.remove(key);
}

}  // namespace zelpor::cf
