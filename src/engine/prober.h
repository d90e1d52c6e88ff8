// The probes behind the embedding interface's probe calls that need the
// Cloudflare uplinks (their resolver, cooldowns, domain list and balancer,
// the prober's HTTP client) or the AmneziaWG probe initiation; the rest of
// the prober is the network intelligence's (net/*_probe.h, net/ping.h).
// Every probe runs on the engine runtime and returns a value for every
// outcome; none writes a log line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/probe_results.h"
#include "runtime/task.h"

namespace zelpor::engine {

// A Cloudflare host (service domains, the Worker host, the installed proxy
// domains) or one of the built-in proxy domains: resolved through the
// Cloudflare resolver.
bool is_cfproxy_domain(std::string_view host);

// Resolves the host (the Cloudflare resolver for is_cfproxy_domain, else
// the system resolver) and connects to its addresses in turn, each for the
// time-out (at most net::kProbeTimeoutMaxMs), all within
// net::kProbeCallDeadline. A host that is not a probe host
// (net/probe_hosts.h) gives "Host resolution failed" without a lookup.
rt::Task<net::TcpProbeOutcome> probe_tcp_connect(std::string host, uint16_t port, uint64_t timeout_ms);

// One GET ("https://" while transport TLS is on, else "http://") of the
// target with its own scheme and trailing slashes dropped and one "/"
// appended: a path and query stay in the request target. 101 or 200
// ONLINE, 429 RATE_LIMITED_429, anything else ERROR_UNREACHABLE. A host
// part (with an optional port) that is not a probe host, or a target with
// a control character or a space, is ERROR_UNREACHABLE without a request.
rt::Task<net::UrlProbeOutcome> probe_url(std::string target, uint64_t timeout_ms);

// One uplink kind (net::probe_kind_of): the Worker over "/tcp-v2" or
// "/apiws", a WARP endpoint, or the anycast proxy domains. The time-out is
// clamped to 400..8000 ms.
rt::Task<net::UplinkProbeResult> probe_uplink(int32_t kind, std::string host, uint64_t timeout_ms);

// The domains the anycast kind tries, in order, at most three, each a
// plain host name (without a trailing dot) once: the given host's domain
// key, the balancer's active domain of DC 2, the first six entries of the
// installed list (of the cache file in the cache directory while none is
// installed), then the first three built-in proxy domains. Empty when
// there is no proxy domain at all.
std::vector<std::string> anycast_probe_candidates(const std::string& given_domain);

// The endpoint list probe with the WARP probe initiation.
rt::Task<std::vector<net::EndpointProbeResult>> probe_endpoints(std::string list, uint64_t timeout_ms);

// The uplink probe's time-out bounds, the anycast attempts' bounds and the
// WARP port given to a host without one (an empty host probes the WARP
// service's first endpoint address on that port).
inline constexpr uint64_t kUplinkProbeMinMs = 400;
inline constexpr uint64_t kUplinkProbeMaxMs = 8000;
inline constexpr uint64_t kAnycastAttemptMinMs = 600;
inline constexpr uint64_t kAnycastAttemptMaxMs = 1800;
inline constexpr std::string_view kWarpProbePortSuffix = ":2408";

}  // namespace zelpor::engine
