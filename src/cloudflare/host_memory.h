// What the Cloudflare uplinks remember about relay hosts between dials: the
// resolution cache (300 s, per network generation), the sticky winners
// (the address that won the last race, 900 s, per network generation), and
// the fixed Cloudflare anycast fallback addresses.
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
#include <boost/asio/ip/tcp.hpp>

#include "cloudflare/cooldowns.h"
#include "core/generations.h"

namespace zelpor::cf {

using IpAddress = boost::asio::ip::address;
using SocketAddress = boost::asio::ip::tcp::endpoint;

inline constexpr std::chrono::seconds kResolveCacheTtl{300};
inline constexpr std::chrono::seconds kStickyWinnerTtl{900};

// Trimmed, trailing dots removed, lower case: the sticky-winner key and the
// resolution-cache key that `forget_cf_host` removes. Empty: no host.
std::string normalize_cf_host(std::string_view host);

// Host text as the caller wrote it (trimmed) -> addresses.
class CfResolveCache {
 public:
  // The addresses while the entry is valid: not expired, stored under this
  // network generation, not empty.
  std::optional<std::vector<IpAddress>> lookup(const std::string& key, uint64_t network_generation,
                                               Clock::time_point now) const;
  void store(const std::string& key, std::vector<IpAddress> addresses, uint64_t network_generation,
             Clock::time_point now);
  void remove(const std::string& key);
  void clear();
  size_t size() const;

 private:
  struct Entry {
    std::vector<IpAddress> addresses;
    Clock::time_point expires;
    uint64_t generation = 0;
  };
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// Normalised host -> the socket address that won its last race.
class StickyWinnerTable {
 public:
  std::optional<SocketAddress> lookup(const std::string& key, uint64_t network_generation,
                                      Clock::time_point now) const;
  void store(const std::string& key, const SocketAddress& address, uint64_t network_generation,
             Clock::time_point now);
  void remove(const std::string& key);
  void clear();
  size_t size() const;

 private:
  struct Entry {
    SocketAddress address;
    uint64_t generation = 0;
    Clock::time_point expires;
  };
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

struct CfHostMemory {
  CfResolveCache resolutions;
  StickyWinnerTable sticky;
};
CfHostMemory& cf_host_memory();

// The six IPv6 then six IPv4 fixed addresses in the order of the IPv6
// setting; `order_by_ip_preference` puts IPv6 first only when asked.
std::vector<IpAddress> order_by_ip_preference(std::vector<IpAddress> v6, std::vector<IpAddress> v4,
                                              bool ipv6_only);
std::vector<IpAddress> cf_fallback_addrs();
bool is_cf_fallback_addr(const IpAddress& address);

// Stores the list only while the engine generations equal the snapshot.
bool cache_cf_resolution(const core::GenerationSnapshot& snapshot, std::string_view host,
                         std::vector<IpAddress> addresses);
std::optional<SocketAddress> sticky_winner(std::string_view host);
void remember_sticky_winner(const core::GenerationSnapshot& snapshot, std::string_view host,
                            const SocketAddress& address);
void forget_sticky_winner(std::string_view host);
// Drops the cache entry keyed by the normalised host and its sticky winner.
void forget_cf_host(std::string_view host);

}  // namespace zelpor::cf
