/*
 * Turns a relay host into an ordered address list, trying the cheapest source first: a literal
 * address, the cached resolution, then a lookup shared by concurrent callers. The first caller for
 * a key leads the lookup, adds fallback addresses, caches the list and publishes it to the
 * followers. The family order is applied only on return, so the cache and the shared flight hold
 * the list in lookup order.
 */
#include "cloudflare/resolve.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include <fmt/format.h>

#include "cloudflare/host_class.h"
#include "cloudflare/learned_state.h"
#include "core/network_profile.h"
#include "core/settings.h"
#include "core/state.h"
#include "core/text.h"
#include "runtime/time.h"

namespace zelpor::cf {
namespace {

net::SystemLookup& cf_lookup() {
  net::SystemLookup* lookup = learned_state().lookup.load(std::memory_order_acquire);
  return lookup ? *lookup : net::os_system_lookup();
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && core::ascii_lower(a) == core::ascii_lower(b);
}

// Cloudflare hosts, the Worker host and the last good upstream host get the
// fallback addresses behind their own.
bool takes_fallback_addrs(const std::string& host) {
  // The host's own class is tested first, so the two settings are copied out of their locks only
  // for other hosts.
  if (is_cloudflare_host(host)) return true;
  const std::string worker =
      core::cf_proxy_state().read([](const core::CfProxyState& state) { return state.custom_worker; });
  if (equals_ignoring_ascii_case(host, worker)) return true;
  const std::string last_good = core::last_good_upstream_host().read([](const std::string& s) { return s; });
  return equals_ignoring_ascii_case(host, last_good);
}

// Keeps what is there in front and adds only the fallbacks not yet present: [A, B] with fallbacks
// [B, C] becomes [A, B, C].
void append_fallback_addrs(std::vector<IpAddress>& addresses) {
  for (const IpAddress& fallback : cf_fallback_addrs()) {
    if (std::find(addresses.begin(), addresses.end(), fallback) == addresses.end())
      addresses.push_back(fallback);
  }
}

// The system lookup under the 1.5 s deadline: the answer's addresses in
// order, each once; empty on failure or time-out.
rt::Task<std::vector<IpAddress>> look_up_host(const std::string& host) {
  const uint16_t port = core::tls_enabled() ? 443 : 80;
  auto answer = co_await rt::timeout(kCfLookupDeadline, cf_lookup().lookup(fmt::format("{}:{}", host, port)));
  std::vector<IpAddress> addresses;
  // The outer result fails on the deadline, the inner one when the lookup itself fails; both give
  // the empty list.
  if (!answer.ok() || !answer.value()) co_return addresses;
  for (const auto& endpoint : *answer.value()) {
    const IpAddress address = endpoint.address();
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
      addresses.push_back(address);
  }
  co_return addresses;
}

rt::Task<std::vector<IpAddress>> lead_lookup(std::string host, core::GenerationSnapshot snapshot,
                                             net::ResolutionLeader leader) {
  std::vector<IpAddress> addresses = co_await look_up_host(host);
  if (!addresses.empty() && takes_fallback_addrs(host)) append_fallback_addrs(addresses);
  // With no answer at all, any host gets the fallbacks, whatever its class, and that list is
  // cached and published like a real one.
  if (addresses.empty()) addresses = cf_fallback_addrs();
  // Cached before it is published, so the entry is offered to the cache before any follower
  // resumes.
  cache_cf_resolution(snapshot, host, addresses);
  leader.publish(addresses);
  co_return addresses;
}

// One shared lookup per flight key: lead it, or follow it until it has a
// value; a flight whose leader went away is joined afresh.
rt::Task<std::vector<IpAddress>> shared_lookup(std::string host) {
  const core::GenerationSnapshot snapshot = core::snapshot_generations();
  // Network 3, routing 1, configuration 7 and host h give the key "3:1:7:h"; a caller with a newer
  // snapshot starts its own flight instead of taking an answer from the old network.
  const std::string key =
      fmt::format("{}:{}:{}:{}", snapshot.network, snapshot.routing, snapshot.configuration, host);
  for (;;) {
    net::InflightRegistry::Joined joined = net::inflight_registry().join(key);
    if (joined.leader) co_return co_await lead_lookup(host, snapshot, std::move(joined.leader));
    for (;;) {
      // The wait is obtained before the state is read, so a change between the two is not missed.
      auto change = joined.pending->changed();
      const net::PendingResolution::State state = joined.pending->read();
      if (state.value) co_return *state.value;
      if (state.closed) break;
      co_await std::move(change);
    }
  }
}

}  // namespace

void set_cf_system_lookup(net::SystemLookup* lookup) noexcept {
  learned_state().lookup.store(lookup, std::memory_order_release);
}

rt::Task<std::vector<IpAddress>> resolve_cf_domain(std::string host) {
  const std::string trimmed(core::trim_ascii_space(host));
  if (trimmed.empty()) co_return std::vector<IpAddress>{};
  boost::system::error_code parse_error;
  const IpAddress literal = boost::asio::ip::make_address(trimmed, parse_error);
  if (!parse_error) co_return core::order_addresses_by_family({literal});
  if (auto cached =
          cf_host_memory().resolutions.lookup(trimmed, core::read_network_generation(), Clock::now())) {
    // Ordered on each hit, since the cached list is stored without the family order.
    co_return core::order_addresses_by_family(std::move(*cached));
  }
  co_return core::order_addresses_by_family(co_await shared_lookup(trimmed));
}

}  // namespace zelpor::cf
