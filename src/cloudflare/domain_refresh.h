// Refreshing the Cloudflare proxy domain list over HTTPS: the gate that
// skips the download while transport TLS is off or the cache file is
// younger than 12 hours, and the background task that downloads, merges,
// installs and caches the list in at most three attempts 10 s apart.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace zelpor::cf {

// The published list (a placeholder name until the real one is configured).
inline constexpr std::string_view kDomainListUrl =
    "https://domains.cdn.example/vorandel/anycast-cdn/main/cfproxy-domains.txt";
inline constexpr std::string_view kDomainListUserAgent = "Mozilla/5.0 kestrune-android";

struct DomainRefreshPlan {
  std::string url = std::string(kDomainListUrl);
  int attempts = 3;
  std::chrono::steady_clock::duration pause = std::chrono::seconds(10);
};

// Test-only: downloads go to `url` instead of the published list.
void set_domain_list_url_for_tests(std::string url);
std::string domain_list_url();

// One download attempt; true when a list was installed.
boost::asio::awaitable<bool> refresh_domain_list_attempt(const std::string& url);
boost::asio::awaitable<void> refresh_domain_list_task(DomainRefreshPlan plan);

// Spawns the refresh task on `executor` unless TLS is off or the cache is
// fresh; returns at once.
void maybe_refresh_domain_list(const boost::asio::any_io_executor& executor);
// The same on the engine runtime (the MTProto listener calls it once).
void maybe_refresh_domain_list();

}  // namespace zelpor::cf
